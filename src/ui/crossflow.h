#pragma once
// The animated isometric drawing of the crossflow unit. Paints onto any
// QPainter for a given size, so pages, the PNG renderer and benchmarks share it.

#include "model/plant.h"

#include <QSizeF>

class QPainter;

namespace talvero {

class CrossflowPainter {
public:
    // `phase` is in turns of the turbine shaft; only its fractional part matters.
    CrossflowPainter(PlantSnapshot snapshot, double phase);
    virtual ~CrossflowPainter() = default;

    void paint(QPainter& painter, const QSizeF& size);

    const PlantSnapshot& snapshot() const { return snapshot_; }
    double phase() const { return phase_; }

private:
    PlantSnapshot snapshot_;
    double phase_;
};

// The class the mechanical page instantiates.
class MechanicalPainter : public CrossflowPainter {
public:
    using CrossflowPainter::CrossflowPainter;
};

} // namespace talvero
