// The crossflow turbine: housing, runner, the two gated channels with their
// water, the guide gates and their hydraulic actuators.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"

#include <QPainter>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace talvero {

namespace {

constexpr int kBlades = 28;
// Spans the raster engine blends in place; from about 96 on it hands them out.
constexpr double kBandSpans = 80;

// Housing profile (u, v) in the x-z plane: floor, right side, slanted roof, top.
const std::array<QPointF, 5> kHousing{{{45, 0}, {450, 0}, {450, 60}, {255, 255}, {45, 255}}};
constexpr QPointF kRunnerCentre{200, 120};

} // namespace

void CrossflowPainter::turbine(double turns, double phase) {
    const auto profileAt = [this](double y) {
        QPolygonF face;
        for (const QPointF& point : kHousing)
            face << p(point.x(), y, point.y());
        return face;
    };
    const GateLinkage l1(snapshot_.channel1OpenPct);
    const GateLinkage l2(snapshot_.channel2OpenPct);
    const double cu = kRunnerCentre.x();
    const double cv = kRunnerCentre.y();

    still({}, [this, profileAt] { polygon(profileAt(290), rgb(0x5A7C8B, 0.18), rgb(0x7295A5)); });
    // The gate follows its reading after the plate and the housing, the
    // largest still parts to draw: over their pixels, it alone is drawn again.
    continueRun();
    still({l2.opening()}, [this, l2] {
        gate(l2, 145, 290);
        actuator(l2, 292);
        channelBed(145, 290);
    });
    water(l2, 145, 290, phase, snapshot_.channel2OpenPct, snapshot_.channel2Flow);

    still({}, [this, cu, cv] { circlePlane(rgb(0x244653, 0.6), rgb(0x7096A6), cu, 280, cv, 96); });
    // Axial blades, each on its own: they are translucent and some overlap.
    std::array<QLineF, kBlades> axial;
    for (int i = 0; i < kBlades; ++i) {
        const double theta = kTau * i / kBlades + kTau * turns;
        const double u = cu + 94 * std::cos(theta);
        const double v = cv + 94 * std::sin(theta);
        axial[i] = QLineF(p(u, 280, v), p(u, 0, v));
    }
    // Blades of radius 94 and width 2 between the runner's discs.
    const double runnerX = kTurbineX + cu;
    const double runnerZ = kTurbineZ + cv;
    // The runner looks the same again after one blade pitch.
    constexpr double pitch = 1.0 / kBlades;
    moving(turningZone(runnerX, kTurbineY, kTurbineY + 280, runnerZ, 96), pitch, kTau * 94 * pitch,
           {}, [this, axial] { bandedLines(axial.data(), kBlades, rgb(0x78A7B6, 0.45), 2); });

    still({}, [this, profileAt, cu, cv] {
        for (int i = 1; i <= 3; ++i) {
            const QPointF a = kHousing[i];
            const QPointF b = kHousing[i + 1];
            polygon({p(a.x(), 0, a.y()), p(b.x(), 0, b.y()), p(b.x(), 290, b.y()),
                     p(a.x(), 290, a.y())},
                    rgb(0x688A9A, 0.23), rgb(0x87AAB8));
        }
        polygon(profileAt(0), rgb(0x476779, 0.27), rgb(0xAAC1C9));
        circlePlane(rgb(0x173543, 0.75), rgb(0xA2C7CE), cu, 0, cv, 96, 3);
        circlePlane(rgb(0x16303D), rgb(0x688E9C), cu, 0, cv, 61);
    });
    // The curved blades are opaque and apart: one path strokes them all.
    QPainterPath blades;
    const auto polar = [&](double r, double angle) {
        return p(cu + r * std::cos(angle), 0, cv + r * std::sin(angle));
    };
    for (int i = 0; i < kBlades; ++i) {
        const double theta = kTau * i / kBlades + kTau * turns;
        blades.moveTo(polar(61, theta + 0.21));
        blades.quadTo(polar(85, theta + 0.18), polar(94, theta));
    }
    // Out to radius 94, stroked 3 wide.
    moving(turningZone(runnerX, kTurbineY, kTurbineY, runnerZ, 97), pitch, kTau * 94 * pitch, {},
           [this, blades] {
               canvas_->setPen(QPen(rgb(0x8AC7D6), 3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
               canvas_->setBrush(Qt::NoBrush);
               canvas_->drawPath(blades);
           });

    still({}, [this, cu, cv] {
        circlePlane(rgb(0x66828E), rgb(0xAFC8CE), cu, 0, cv, 18);
        channelBed(0, 145);
    });
    water(l1, 0, 145, phase, snapshot_.channel1OpenPct, snapshot_.channel1Flow);
    still({l1.opening()}, [this, l1] {
        gate(l1, 0, 145);
        actuator(l1, -10);
        text(QStringLiteral("D1"), p(80, -12, 285), 17, rgb(0xFFD78C));
        text(QStringLiteral("D2"), p(80, 292, 285), 17, rgb(0xFFD78C));
    });
    // When the gate begins a run of its own (after the water's streaks), the
    // bearings and shafts that follow, which a new opening would otherwise
    // draw again with it, go apart: they paint no pixel of its run.
    if (pending_.size() == 1)
        flush();
}

void CrossflowPainter::bandedLines(const QLineF* lines, int count, QColor color, double width) {
    // The raster engine hands a translucent fill of many spans to worker threads
    // in pieces and waits for them; on a small, busy machine the waking costs
    // far more than the blending. Under a clip to a band of a few device rows a
    // stroke yields few spans at a time and is blended in place. Each pixel is
    // still blended once per line, with the coverage it has in the whole stroke,
    // and the lines still reach it in their order, since each band draws them in
    // that order; the clipped blend rounds some edge pixels differently, by at
    // most 4 of 255. The lines must be parallel (the bands suit their slope).
    // Without a device-exact frame the lines are drawn whole.
    if (!layering_) {
        for (int i = 0; i < count; ++i)
            line(lines[i].p1(), lines[i].p2(), color, width);
        return;
    }
    if (count == 0)
        return;
    const QTransform world = canvas_->worldTransform();
    const QTransform device = canvas_->deviceTransform();
    const double reach = width * std::sqrt(std::abs(device.determinant())) / 2 + 2;
    struct Extent {
        QRectF box;        // the stroke, caps included, in device pixels
        QRectF capA, capB; // where the round caps may reach
    };
    std::vector<Extent> extents(count);
    QRectF all;
    for (int i = 0; i < count; ++i) {
        const QPointF da = device.map(lines[i].p1());
        const QPointF db = device.map(lines[i].p2());
        const QPointF r(reach, reach);
        extents[i] = {QRectF(da, db).normalized().adjusted(-reach, -reach, reach, reach),
                      QRectF(da - r, da + r), QRectF(db - r, db + r)};
        all |= extents[i].box;
    }
    // An antialiased row of a stroke is about as many spans as pixels wide.
    const QLineF first = device.map(lines[0]);
    const double rise = std::max(std::abs(first.dy()), 1.0);
    const double rowWidth = std::abs(first.dx()) / rise + 2 * reach;
    const int rows = std::max(1, static_cast<int>(kBandSpans / rowWidth));
    const QRect area = all.toAlignedRect();
    const QPen flat(color, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    for (int y = area.top(); y <= area.bottom(); y += rows) {
        const QRectF band(area.left(), y, area.width(), rows);
        canvas_->save();
        canvas_->setWorldTransform(toDevice_);
        canvas_->setClipRect(band.toRect(), Qt::IntersectClip);
        canvas_->setWorldTransform(world);
        for (int i = 0; i < count; ++i) {
            const Extent& extent = extents[i];
            if (!extent.box.intersects(band))
                continue;
            // Between its caps a line shows only its straight stroke.
            if (extent.capA.intersects(band) || extent.capB.intersects(band)) {
                line(lines[i].p1(), lines[i].p2(), color, width);
            } else {
                canvas_->setPen(flat);
                canvas_->drawLine(lines[i]);
            }
        }
        canvas_->restore();
    }
}

void CrossflowPainter::gate(const GateLinkage& linkage, double y0, double y1) {
    const double phi = linkage.angle();
    const QPointF h = GateLinkage::hinge();
    const QPointF t = linkage.tip();
    const QPointF n = 4 * QPointF(-std::sin(phi), std::cos(phi));
    const QPointF hp = h + n;
    const QPointF hm = h - n;
    const auto at = [this](QPointF q, double y) { return p(q.x(), y, q.y()); };
    polygon({at(hp, y0), at(hp, y1), at(t, y1), at(t, y0)}, rgb(0xCDA559), rgb(0xFFDC8D));
    polygon({at(hm, y0), at(hm, y1), at(t, y1), at(t, y0)}, rgb(0x8C703E));
    polygon({at(hp, y0), at(t, y0), at(hm, y0)}, rgb(0xF4D494), rgb(0xFFE6AD));
    line(at(h, y0), at(h, y1), rgb(0xCBDCE0), 5);
}

void CrossflowPainter::actuator(const GateLinkage& linkage, double y) {
    const auto at = [this, y](QPointF q) { return p(q.x(), y, q.y()); };
    const QPointF a = GateLinkage::anchor();
    const QPointF end = linkage.barrelEnd();
    const QPointF pin = linkage.pin();
    const QPointF h = GateLinkage::hinge();
    cuboid(rgb(0x567985), 8, y - 12, 0, 25, 24, 15);
    line(at(a), at(end), rgb(0x142C38), 20);
    line(at(a), at(end), rgb(0x68A4B7), 14);
    line(at(a + QPointF(-3, 3)), at(end + QPointF(-3, 3)), rgb(0xB2D4DF), 2);
    line(at(end), at(pin), rgb(0xE2EDF0), 6);
    line(at(h), at(pin), rgb(0xE5B969), 9);
    line(at(h), at(pin), rgb(0xFFE1A6), 2);
    for (const QPointF& joint : {a, pin, h}) {
        const QPointF c = at(joint);
        canvas_->setPen(Qt::NoPen);
        canvas_->setBrush(rgb(0xD5E2E4));
        canvas_->drawEllipse(c, 6, 6);
        canvas_->setBrush(rgb(0x294956));
        canvas_->drawEllipse(c, 2.5, 2.5);
    }
}

void CrossflowPainter::channelBed(double y0, double y1) {
    polygon({p(-45, y0, 235), p(100, y0, 235), p(100, y1, 235), p(-45, y1, 235)}, rgb(0x294C5E),
            rgb(0x8EB4C4));
    for (double y : {y0, y1})
        polygon({p(-45, y, 235), p(100, y, 235), p(100, y, 267), p(-45, y, 273)},
                rgb(0x547888, 0.35), rgb(0xA3C4CE));
}

void CrossflowPainter::water(const GateLinkage& linkage, double y0, double y1, double phase,
                             double opening, double flow) {
    const double g = std::clamp(flow / 0.4, 0.0, 1.0);
    if (!snapshot_.running || !std::isfinite(opening) || !std::isfinite(flow) || !(g > 0))
        return;
    const double gap = linkage.gap();
    const std::array<QPointF, 6> centres = waterCentres(linkage);
    const std::array<double, 6> thickness{24, 24, gap, 0.7 * gap, 0.5 * gap, 0.7 * gap};
    const auto top = [&](int i) { return centres[i] + QPointF(0, thickness[i] / 2); };
    const auto bottom = [&](int i) { return centres[i] - QPointF(0, thickness[i] / 2); };
    const auto at = [this](QPointF q, double y) { return p(q.x(), y, q.y()); };
    const QColor surface = rgb(0x58BDED, 0.35 * g + 0.16);
    const QColor side = rgb(0x58BDED, 0.25 * g + 0.2);
    for (int i = 0; i < 5; ++i) {
        // The water body of a segment follows the reading only; its streaks move.
        const QPolygonF face{at(top(i), y0), at(top(i), y1), at(top(i + 1), y1),
                             at(top(i + 1), y0)};
        const QPolygonF front{at(bottom(i), y0), at(top(i), y0), at(top(i + 1), y0),
                              at(bottom(i + 1), y0)};
        still({double(i), y0, y1, linkage.opening(), flow}, [this, face, front, surface, side] {
            polygon(face, surface, rgb(0x58BDED, 0.5));
            polygon(front, side);
        });
        const QPointF from = centres[i];
        const QPointF span = centres[i + 1] - from;
        std::array<QLineF, 12> streaks;
        for (int j = 0; j < 3; ++j) {
            double m = std::fmod(j / 3.0 + phase, 1.0);
            if (m < 0)
                m += 1;
            const QPointF q = from + m * span;
            const QPointF q2 = q + 0.06 * span;
            for (int k = 0; k < 4; ++k) {
                const double y = y0 + (k + 0.5) * (y1 - y0) / 4;
                streaks[j * 4 + k] = QLineF(at(q, y), at(q2, y));
            }
        }
        // Streaks of one segment never touch each other, so one call strokes them.
        // A third of a turn on, each stands where the next one stood.
        const double travel = QLineF(at(centres[i], y0), at(centres[i + 1], y0)).length() / 3;
        // Known by the centres they run between: the opening moves only those
        // at the gate, and the others' images serve on through a new reading.
        const QPointF to = centres[i + 1];
        moving(streakZone(centres[i], to, y0, y1), 1.0 / 3, travel,
               {double(i), y0, y1, from.x(), from.y(), to.x(), to.y()}, [this, streaks] {
                   roundLines(streaks.data(), static_cast<int>(streaks.size()), rgb(0xB8EEFF, 0.8),
                              1.8);
               });
    }
}

std::array<QPointF, 6> waterCentres(const GateLinkage& linkage) {
    const double gap = linkage.gap();
    return {{{-45, 250},
             {78, 246},
             {linkage.tip().x() + 3, GateLinkage::throatBottom() + gap / 2},
             {258, 155},
             {170, 76},
             {228, -7}}};
}

} // namespace talvero
