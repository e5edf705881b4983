#pragma once
// Which source feeds the plant screens and how a snapshot is assembled from
// the telemetry link's values. Pure functions: no widgets, no link object.

#include "model/plant.h"
#include "model/source_mode.h"

#include <QString>
#include <string_view>

namespace talvero {

// A configured demo topic always wins over the local-demo flag.
SourceMode sourceMode(bool localDemo, bool networkDemo);

// The header label, the status strip's line and its tooltip for a mode.
struct ModeTexts {
    QString headerLabel;
    QString statusLine;
    QString statusTooltip;
};

ModeTexts modeTexts(SourceMode mode, const QString& statusText, const QString& demoSummary);

// The current number of a tag key, NaN when the tag has no current value
// (unbound, never received, too old, or read while the demo stream is stale).
class TagValues {
public:
    virtual ~TagValues() = default;
    virtual double value(std::string_view key) const = 0;
};

// A snapshot made only of tag values, for the two remote modes: nothing is
// taken from the simulation, every quantity is present (possibly NaN) so that
// no derived default applies, and a switch is known exactly when its value is
// finite and closed exactly when it equals 1.
PlantSnapshot assembleSnapshot(const TagValues& values, bool networkDemo);

} // namespace talvero
