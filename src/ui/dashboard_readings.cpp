#include "ui/dashboard_readings.h"

#include "services/preferences.h"

#include <limits>

namespace talvero {

OfflineReadings::OfflineReadings() : localDemo_(Preferences().localDemo()) {}

double OfflineReadings::value(std::string_view) const {
    return std::numeric_limits<double>::quiet_NaN();
}

// The link's own text for a connection that was never started.
QString OfflineReadings::statusText() const {
    return QStringLiteral("Не подключён");
}

} // namespace talvero
