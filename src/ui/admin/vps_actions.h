#pragma once
// The three actions of the VPN card that prove and use the path station → VPS
// → client: preparing and verifying the VPS test, and moving the station API
// client to the station's management address inside the VPN. The VPN card
// only places their buttons and runs them through run().

#include <qcoro/qcorotask.h>

namespace talvero {

class Administration;

QCoro::Task<> prepareVpsTest(Administration& page);
QCoro::Task<> verifyVpsTest(Administration& page);
QCoro::Task<> connectVpsManagement(Administration& page);

} // namespace talvero
