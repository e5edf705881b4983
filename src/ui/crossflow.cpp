/*
 * Keeps its own plant snapshot and shaft phase for the accessors; painting draws nothing.
 */
#include "ui/crossflow.h"

#include <QPainter>
#include <utility>

namespace talvero {

CrossflowPainter::CrossflowPainter(PlantSnapshot snapshot, double phase)
    : snapshot_(std::move(snapshot)), phase_(phase) {}

void CrossflowPainter::paint(QPainter&, const QSizeF&) {}

} // namespace talvero
