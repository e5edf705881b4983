#pragma once
// The three actions of the VPN card that prove and use the path station → VPS
// → client: preparing and verifying the VPS test, and moving the station API
// client to the station's management address inside the VPN. The VPN card
// only places their buttons and runs them through run().

#include "common/json.h"

#include <qcoro/qcorotask.h>

namespace talvero {

class Administration;

// A condition of the verification is tested every 200 ms, 60 times at most
// (about 12 s) before the step counts as unconfirmed.
inline constexpr int kUntilTries = 60;
inline constexpr int kUntilPauseMs = 200;
// The archive is asked 20 times, 300 ms apart, for the test message's row.
inline constexpr int kArchiveTries = 20;
inline constexpr int kArchivePauseMs = 300;
// The station's HTTPS management listener inside the VPN.
inline constexpr int kVpsManagementPort = 8788;

// The local plan shown before the preparation; it cannot be confirmed while
// the station runs.
Json vpsTestPlan(bool stationRuns);

QCoro::Task<> prepareVpsTest(Administration& page);
QCoro::Task<> verifyVpsTest(Administration& page);
QCoro::Task<> connectVpsManagement(Administration& page);

} // namespace talvero
