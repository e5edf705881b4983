/*
 * Converts each UTF-8 tag key to a QString and asks the link.
 */
#include "ui/shell/dashboard_readings.h"

#include "services/dashboard_link.h"

namespace talvero {

double LinkTagValues::value(std::string_view key) const {
    return link_.value(QString::fromUtf8(key.data(), qsizetype(key.size())));
}

} // namespace talvero
