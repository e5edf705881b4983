// The VPS test and VPS management arrive with a later version of the client;
// until then their buttons say so in the message line.

#include "ui/admin/vps_actions.h"

#include "common/failures.h"
#include "ui/admin/administration.h"

namespace talvero {

namespace {

QCoro::Task<> notAvailable() {
    throw Failure(QString::fromUtf8(Administration::kNotAvailable));
    co_return;
}

} // namespace

QCoro::Task<> prepareVpsTest(Administration&) {
    return notAvailable();
}

QCoro::Task<> verifyVpsTest(Administration&) {
    return notAvailable();
}

QCoro::Task<> connectVpsManagement(Administration&) {
    return notAvailable();
}

} // namespace talvero
