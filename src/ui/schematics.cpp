/*
 * Keeps the plant snapshot and phase it is given and hands them back unchanged.
 */
#include "ui/schematics.h"

#include <QPainter>
#include <utility>

namespace talvero {

ElectricalPainter::ElectricalPainter(PlantSnapshot snapshot, double phase)
    : snapshot_(std::move(snapshot)), phase_(phase) {}

void ElectricalPainter::paint(QPainter&, const QSizeF&) {}

} // namespace talvero
