#pragma once
// The local VPN service's answer, apart from the socket that brought it: a plain
// function of the received bytes, so that it can be fuzzed.

#include "common/json.h"

#include <QByteArray>

namespace talvero {

// Where the first line of `received` ends ("\n", "\r\n" or "\r"), or -1.
qsizetype vpnLineEnd(const QByteArray& received);

// The answer in `received`: its first line, or all of it when the service closed
// without a line end. It must be one JSON object in strict UTF-8 whose "ok" is true;
// otherwise throws Failure with the service's "error" (or a text of our own).
Json decodeVpnAnswer(const QByteArray& received);

} // namespace talvero
