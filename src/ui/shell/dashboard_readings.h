#pragma once
// The telemetry link's tag values as the snapshot assembly and the render audit
// read them. Kept on the UI side so that the link itself stays free of the
// page host's interfaces.

#include "ui/shell/dashboard_sources.h"

#include <QDateTime>
#include <optional>

namespace talvero {

class DashboardLink;

// Reads through to the link on every call; holds no values of its own. The
// link must outlive the adapter.
class LinkTagValues : public TagValues {
public:
    explicit LinkTagValues(const DashboardLink& link) : link_(link) {}
    double value(std::string_view key) const override;

    // Judges every reading as of `instant` until released (nullopt): one
    // picture's readings are all fresh or all missing.
    void holdAt(std::optional<QDateTime> instant) { instant_ = std::move(instant); }

private:
    const DashboardLink& link_;
    std::optional<QDateTime> instant_;
};

} // namespace talvero
