#pragma once
// The plant snapshot a drawing is rendered from, described by tag values as
// they would arrive from the station, or by changes to the local simulation.

#include "model/plant.h"

#include <QString>
#include <map>
#include <string>

namespace talvero::render {

struct SnapshotRequest {
    // Measured: assembled like live data, every tag not given is missing.
    // Otherwise: the local simulation's snapshot with the given tags changed.
    bool measured = false;
    std::map<std::string, double> values; // tag key → value; NaN = missing
};

// A reading: a number, or "nan" / "missing" / "-" for a missing value.
// Throws Failure naming `what` otherwise.
double parseReading(const QString& text, const QString& what);

// "KEY=VALUE" for a tag key of the demo vocabulary. Throws Failure on an unknown key.
void addValue(SnapshotRequest& request, const QString& assignment);

// "ID=closed|open|unknown" for a switch id. Throws Failure.
void addSwitch(SnapshotRequest& request, const QString& assignment);

// "A,B,C" voltages of one bus into the three keys. Throws Failure.
void addVoltages(SnapshotRequest& request, const std::array<const char*, 3>& keys,
                 const QString& list, const QString& option);

PlantSnapshot buildSnapshot(const SnapshotRequest& request);

} // namespace talvero::render
