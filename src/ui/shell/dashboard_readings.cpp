/*
 * Forwards tag lookups to the link, passing any held instant.
 */
#include "ui/shell/dashboard_readings.h"

#include "services/dashboard_link.h"

namespace talvero {

// `key` need not be null-terminated, so its size is passed explicitly.
double LinkTagValues::value(std::string_view key) const {
    const QString name = QString::fromUtf8(key.data(), qsizetype(key.size()));
    return instant_ ? link_.value(name, *instant_) : link_.value(name);
}

} // namespace talvero
