#pragma once
// The three-phase one-line diagram of the unit's electrical path. Paints onto
// any QPainter for a given size.

#include "model/plant.h"

#include <QSizeF>

class QPainter;

namespace talvero {

class ElectricalPainter {
public:
    ElectricalPainter(PlantSnapshot snapshot, double phase);

    void paint(QPainter& painter, const QSizeF& size);

    const PlantSnapshot& snapshot() const { return snapshot_; }
    double phase() const { return phase_; }

private:
    PlantSnapshot snapshot_;
    double phase_;
};

} // namespace talvero
