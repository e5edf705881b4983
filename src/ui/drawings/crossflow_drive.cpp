// Drive train and alternator: shafts, pillow blocks, couplings, pulleys, belts.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"

#include <QPainter>
#include <cmath>
#include <numbers>

namespace talvero {

namespace {

// Interpolates each channel on its own and rounds it, so t = 0 gives `from` and t = 1 gives `to`:
// red 0x19 to 0x4B (25 to 75) at t = 0.5 is 50. Callers keep t within 0 ... 1, since a channel
// outside 0 ... 255 makes the QColor invalid.
QColor mix(unsigned from, unsigned to, double t) {
    const QColor a = QColor::fromRgb(from);
    const QColor b = QColor::fromRgb(to);
    const auto channel = [t](int x, int y) { return qRound(x + (y - x) * t); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()),
                  channel(a.blue(), b.blue()));
}

} // namespace

// In this projection the outline of a cylinder along y runs at 135 and -45 degrees of its circle,
// so the body is one flat quad through x -/+ d, z +/- d, with d = 8 / sqrt(2), about 5.66. The
// disc at y0, the end towards the viewer, goes last to cover the quad's cut edge.
void CrossflowPainter::shaft(double x, double y0, double y1) {
    const double d = 8 / std::sqrt(2.0);
    polygon({p(x - d, y0, kAxisZ + d), p(x - d, y1, kAxisZ + d), p(x + d, y1, kAxisZ - d),
             p(x + d, y0, kAxisZ - d)},
            rgb(0x91A9B5), rgb(0x304B5C));
    line(p(x - 0.45 * d, y0, kAxisZ + 0.45 * d), p(x - 0.45 * d, y1, kAxisZ + 0.45 * d),
         rgb(0xE0EDF0), 2);
    circlePlane(rgb(0x718B98), rgb(0xC1D0D5), x, y0, kAxisZ, 8, 1);
}

void CrossflowPainter::supportedShaft(const std::vector<double>& supports, double x, double y0,
                                      double y1) {
    // Plain runs are painted directly; a run in a bearing is painted under a clip that save and
    // restore confine to that run, so the next plain run is whole again.
    for (const ShaftRun& run : shaftRuns(supports, y0, y1)) {
        if (!run.inBearing) {
            shaft(x, run.y0, run.y1);
            continue;
        }
        // Inside a bearing only the two bore openings show the shaft.
        QPainterPath bores = ring(x, run.support - 29, kAxisZ, 10);
        bores.addPath(ring(x, run.support + 26, kAxisZ, 10));
        bores.setFillRule(Qt::WindingFill);
        canvas_->save();
        canvas_->setClipPath(bores, Qt::IntersectClip);
        shaft(x, run.y0, run.y1);
        canvas_->restore();
    }
}

void CrossflowPainter::pillowBlock(double x, double y) {
    // The key has to name everything the picture depends on: two blocks sharing a key would share
    // one cached picture, drawn at the first one's place.
    const QString key = QStringLiteral("bearing/%1/%2/%3")
                            .arg(QString::number(x), QString::number(y), QString::number(kAxisZ));
    cached(key, [this, x, y] { _pillowBlock(x, y); });
}

void CrossflowPainter::_pillowBlock(double x, double y) {
    cuboid(rgb(0x355565), x - 47, y - 34, -70, 94, 68, 193);
    cuboid(rgb(0x466E78), x - 47, y - 34, 123, 94, 68, 15);

    // The housing's front outline, standing on z = 138, where the plate from 123 with height 15
    // ends. It has 35 points: three for the foot, 31 on the arc and one to close the left
    // shoulder.
    QPolygonF front;
    const double yf = y - 26;
    front << p(x - 37, yf, 138) << p(x + 37, yf, 138) << p(x + 37, yf, 162);
    for (int i = 0; i <= 30; ++i) {
        const double t = std::numbers::pi * i / 30;
        front << p(x + 30 * std::cos(t), yf, kAxisZ + 30 * std::sin(t));
    }
    front << p(x - 37, yf, 162);
    // The projection is affine, so a step of 52 along y is the same screen offset for every point,
    // and the back face is the front one shifted.
    const QPointF depth = p(0, 52, 0) - p(0, 0, 0);
    const QPolygonF back = front.translated(depth);

    // The same two openings, y - 29 and y + 26 with radius 10, that supportedShaft clips to;
    // change them together. This dark fill would hide a shaft painted earlier, so the block
    // belongs before its shaft.
    QPainterPath bore = ring(x, y - 29, kAxisZ, 10);
    bore.addPath(ring(x, y + 26, kAxisZ, 10));
    bore.setFillRule(Qt::WindingFill);
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0x102735));
    canvas_->drawPath(bore);

    QPainterPath outside;
    outside.addRect(QRectF(-3000, -3000, 9000, 9000));
    canvas_->save();
    // Until the restore, the housing can paint anywhere except in the bores, which keep their dark
    // fill.
    canvas_->setClipPath(outside.subtracted(bore), Qt::IntersectClip);
    polygon(back, rgb(0x274F5C), rgb(0x8AABB2));
    // Joins front and back edge by edge; i + 1 ends at 34, the last point. The closing edge, the
    // left side at x - 37, gets no quad because it faces away from the viewer. The shade stops at
    // 33 / 35, about 0.94.
    for (int i = 0; i <= 33; ++i)
        polygon({front[i], front[i + 1], back[i + 1], back[i]}, mix(0x294E5C, 0x4D8490, i / 35.0));
    polygon(front, rgb(0x397180), rgb(0xA0BDC3));
    canvas_->restore();

    line(p(x - 36, y - 27, 167), p(x + 36, y - 27, 167), rgb(0x173A46), 2);
    for (double sx : {-32.0, 32.0}) {
        cuboid(rgb(0x416570), x + sx - 5, y - 30, 166, 10, 60, 9);
        for (double by : {y - 20, y + 20}) {
            const QPointF c = p(x + sx, by, 178);
            canvas_->setPen(Qt::NoPen);
            canvas_->setBrush(rgb(0xD1D9D6));
            canvas_->drawEllipse(c, 3.1, 3.1);
            line(c - QPointF(2, 0), c + QPointF(2, 0), rgb(0x36505A), 1);
        }
    }
    for (double sy : {y + 26, y - 29}) {
        QPainterPath seal = ring(x, sy, kAxisZ, 18);
        seal.addPath(ring(x, sy, kAxisZ, 10));
        // Odd-even filling turns the inner ring into a hole, so the seal leaves the bore and the
        // shaft in it visible.
        seal.setFillRule(Qt::OddEvenFill);
        canvas_->setPen(Qt::NoPen);
        canvas_->setBrush(rgb(0x94AFB9));
        canvas_->drawPath(seal);
        canvas_->setPen(QPen(rgb(0xD0DFE3), 2));
        canvas_->setBrush(Qt::NoBrush);
        canvas_->drawPath(ring(x, sy, kAxisZ, 18));
    }
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0xBDC9CB));
    for (const auto& [dx, dy] : {std::pair{-37, -24}, {-37, 24}, {37, -24}, {37, 24}})
        canvas_->drawEllipse(p(x + dx, y + dy, 17), 3, 3);
}

// Layers go from far to near: rear disc, rim with bars, front disc, bolts, hub. The still and
// moving calls have to keep this order, as each layer partly covers the one before.
void CrossflowPainter::coupling(double x, double y, double angle, double speed) {
    const auto at = [&](double r, double theta, double yy) {
        return p(x + r * std::cos(theta), yy, kAxisZ + r * std::sin(theta));
    };
    // The discs and the hub stand still; only the rim, bars and bolts turn.
    still({x, y},
          [this, x, y] { circlePlane(rgb(0x45616F), rgb(0xB6C7CB), x, y + 15, kAxisZ, 52); });
    std::array<QPolygonF, 24> facets;
    for (int i = 0; i < 24; ++i) {
        const double t0 = kTau * i / 24 + angle;
        const double t1 = kTau * (i + 1) / 24 + angle;
        facets[i] = QPolygonF{at(50, t0, y + 14), at(50, t1, y + 14), at(50, t1, y - 14),
                              at(50, t0, y - 14)};
    }
    std::array<QLineF, 6> bars;
    // Only the first barCount entries are filled and drawn. At angle 0 the bars at 0, 60 and 120
    // degrees pass the test and those at 180, 240 and 300 fail, which gives 3.
    int barCount = 0;
    for (int i = 0; i < 6; ++i) {
        const double theta = i * std::numbers::pi / 3 + angle;
        // Only the bars on the side facing the viewer show.
        if (std::cos(theta) + std::sin(theta) > 0)
            bars[barCount++] = QLineF(at(51, theta, y - 14), at(51, theta, y + 14));
    }
    // The rim (radius 50) and its bars (radius 51, 4 wide, round caps). Its
    // facets alternate in colour and its bars stand 60 degrees apart: a sixth
    // of its turn on, it looks the same.
    const double period = 1 / (6 * speed);
    // The zone has to hold the bars with their caps: 51 + 2 = 53 in radius, 14 + 2 = 16 along y.
    // changedBetween repeats the 54 and the 16, so a larger rim needs both places changed or it
    // leaves old pixels behind. The third argument is the arc covered in a sixth of a turn, about
    // 53.4 units.
    moving(turningZone(x, y - 16, y + 16, kAxisZ, 54), period, kTau * 51 / 6, {x, y},
           [this, facets, bars, barCount] {
               canvas_->setPen(Qt::NoPen);
               for (int i = 0; i < 24; ++i) {
                   canvas_->setBrush(rgb(i % 2 == 0 ? 0x7C949E : 0x3F5967));
                   canvas_->drawPolygon(facets[i]);
               }
               roundLines(bars.data(), barCount, rgb(0xFFD78C), 4);
           });
    still({x, y},
          [this, x, y] { circlePlane(rgb(0x718D99), rgb(0xD0DCDD), x, y - 15, kAxisZ, 52); });
    std::array<QLineF, 6> bolts;
    for (int i = 0; i < 6; ++i) {
        const QPointF c = at(39, i * std::numbers::pi / 3 + angle, y - 16);
        // A line of no length: the pen's round caps alone make the dot.
        bolts[i] = QLineF(c, c);
    }
    // Discs of radius 2.7 on radius 39.
    moving(turningZone(x, y - 16, y - 16, kAxisZ, 42), period, kTau * 39 / 6, {x, y},
           [this, bolts] { roundLines(bolts.data(), 6, rgb(0xDCE3DC), 5.4); });
    still({x, y},
          [this, x, y] { circlePlane(rgb(0xA5BAC1), rgb(0xD1DDDF), x, y - 16, kAxisZ, 10); });
}

void CrossflowPainter::pulleyBody(double x, double r) {
    const auto at = [&](double radius, double theta, double yy) {
        return p(x + radius * std::cos(theta), yy, kAxisZ + radius * std::sin(theta));
    };
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0x445D65));
    for (int i = 0; i < 24; ++i) {
        const double t0 = kTau * i / 24;
        const double t1 = kTau * (i + 1) / 24;
        canvas_->drawPolygon(QPolygonF{at(r, t0, 90), at(r, t1, 90), at(r, t1, 50), at(r, t0, 50)});
    }
    canvas_->setBrush(Qt::NoBrush);
    for (int j = 0; j < 5; ++j) {
        // The grooves at y = 58, 64, 70, 76 and 82 are the planes in which drawBelts lays its
        // belts and changedBetween expects the marks.
        const double yj = 58 + 6 * j;
        canvas_->setPen(QPen(rgb(0x142C37), 4.2));
        canvas_->drawPath(ring(x, yj, kAxisZ, r));
        canvas_->setPen(QPen(rgb(0xA2B3B4), 1.5));
        canvas_->drawPath(ring(x, yj - 2.7, kAxisZ, r + 1));
    }
    // Smaller y is nearer the viewer: this face at 48, the recess at 47, the spokes at 46 and the
    // hub at 45 are painted in that order.
    circlePlane(rgb(0x284550), rgb(0xBBC9C6), x, 48, kAxisZ, r + 2, 3);
    circlePlane(rgb(0x112B38), rgb(0x637F89), x, 47, kAxisZ, 0.72 * r, 1.5);
}

void CrossflowPainter::pulleySpokes(double x, double r, double angle) {
    std::array<QLineF, 6> spokes;
    for (int j = 0; j < 6; ++j) {
        const double theta = j * std::numbers::pi / 3 + angle;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        spokes[j] =
            QLineF(p(x + 8 * c, 46, kAxisZ + 8 * s), p(x + 0.7 * r * c, 46, kAxisZ + 0.7 * r * s));
    }
    // spokeReach repeats the 0.7 r, the limit of 40 and half of these widths. For r = 96 the
    // spokes end at 67.2 and their caps at 71.7, within its 72.7.
    roundLines(spokes.data(), static_cast<int>(spokes.size()), rgb(0x7B9DA4), r > 40 ? 9 : 2.5);
}

void CrossflowPainter::turningSpokes(double x, double r, double angle, double speed) {
    // Six spokes: a sixth of the pulley's turn on, it looks the same.
    moving(turningZone(x, 46, 46, kAxisZ, spokeReach(r)), 1 / (6 * speed), kTau * 0.7 * r / 6,
           {x, r}, [this, x, r, angle] { pulleySpokes(x, r, angle); });
}

void CrossflowPainter::pulleyHub(double x) {
    circlePlane(rgb(0x92ABB2), rgb(0x47DEBD), x, 45, kAxisZ, 10, 2);
}

void CrossflowPainter::drawBelts(bool turning, double phase) {
    const auto spans = CrossflowGeometry::beltTangents();
    for (int i = 0; i < 5; ++i) {
        const double y = 58 + 6 * i;
        // The lower and upper spans of one belt lie far apart: their lines go
        // in one call, their marks move each within its own span.
        std::array<QLineF, 2> lines;
        std::array<std::array<QLineF, 13>, 2> marks;
        for (int s = 0; s < 2; ++s) {
            const auto& [a, b] = spans[s];
            const QPointF from = p(a.x(), y, a.y());
            const QPointF to = p(b.x(), y, b.y());
            lines[s] = QLineF(from, to);
            const double sigma = s == 0 ? -1 : 1;
            for (int k = 0; k < 13; ++k) {
                // The marks run towards the large pulley on the lower span and away from it on the
                // upper. fmod keeps the sign, so a negative result is moved up by one: k = 0 at
                // phase 0.25 on the lower span gives -0.25, then 0.75.
                double m = std::fmod(k / 13.0 + sigma * phase, 1.0);
                if (m < 0)
                    m += 1;
                const QPointF start = from + m * (to - from);
                marks[s][k] = QLineF(start, start + (to - from) / 100);
            }
        }
        // The belt itself stands still; only its marks move.
        still({y}, [this, lines] {
            // The wide dark line goes first, so one unit of it remains as an edge on either side
            // of the light one.
            roundLines(lines.data(), 2, rgb(0x0A1C25), 4.5);
            roundLines(lines.data(), 2, rgb(0x9AABAD), 2.5);
        });
        if (!turning)
            continue;
        // A thirteenth of a turn on, each mark stands where the next one stood.
        for (int s = 0; s < 2; ++s)
            moving(beltMarkZone(s, y), 1.0 / 13, lines[s].length() / 13, {double(s), y},
                   [this, spanMarks = marks[s]] {
                       roundLines(spanMarks.data(), static_cast<int>(spanMarks.size()),
                                  rgb(0x47DEBD), 1.6);
                   });
    }
}

void CrossflowPainter::mirroredAlternator() {
    // A constant key is enough because the drawing takes no parameters and its dimensions are
    // fixed.
    cached(QStringLiteral("alternator2x"), [this] { _mirroredAlternator(); });
}

void CrossflowPainter::_mirroredAlternator() {
    // This frame holds until resetFrame at the end; a return before that would leave it in place
    // for whatever is drawn next. Within it the body is painted from low y to high, the reverse of
    // the pulleys.
    frame_ = Frame{-100, 205, -70, 2, true};
    constexpr double cx = 550;
    constexpr double cz = 120;
    const auto at = [&](double r, double theta, double yy) {
        return p(cx + r * std::cos(theta), yy, cz + r * std::sin(theta));
    };
    circlePlane(rgb(0x3C6976), rgb(0xA3B9BF), cx, 325, cz, 65, 3);
    for (double fx : {492.0, 592.0}) {
        cuboid(rgb(0x365D68), fx, 346, 0, 22, 112, 12);
        cuboid(rgb(0x356775), fx + 4, 356, 12, 14, 91, 49);
    }
    canvas_->setPen(Qt::NoPen);
    for (int i = 0; i < 32; ++i) {
        const double t0 = kTau * i / 32;
        const double t1 = kTau * (i + 1) / 32;
        // Shades by height: the facet at 90 degrees gets the light colour, the one at 270 the dark
        // one. The clamp absorbs rounding at both ends.
        canvas_->setBrush(mix(0x19434F, 0x4B8B96, std::clamp(0.5 * std::sin(t0) + 0.5, 0.0, 1.0)));
        canvas_->drawPolygon(
            QPolygonF{at(65, t0, 325), at(65, t1, 325), at(65, t1, 445), at(65, t0, 445)});
    }
    for (int i = 0; i < 24; ++i) {
        const double t0 = kTau * i / 24;
        const double t1 = kTau * (i + 1) / 24;
        canvas_->setBrush(rgb(i % 2 == 0 ? 0x284F59 : 0x163A44));
        canvas_->drawPolygon(
            QPolygonF{at(64, t0, 445), at(64, t1, 445), at(64, t1, 495), at(64, t0, 495)});
    }
    cuboid(rgb(0x3E7D86), 498, 349, 177, 104, 88, 81);
    // The lid overhangs the box below, x 498 ... 602 and y 349 ... 437, by 4 units on each side.
    polygon({p(494, 345, 259), p(606, 345, 259), p(606, 441, 259), p(494, 441, 259)}, rgb(0x60929A),
            rgb(0x9EBEC1));
    line(p(498, 437, 213), p(602, 437, 213), rgb(0xB0CCCD), 1);
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0xC3D3D3));
    for (double sz : {186.0, 249.0})
        for (double sx : {505.0, 595.0})
            canvas_->drawEllipse(p(sx, 438, sz), 1.8, 1.8);
    circlePlane(rgb(0x183E47), rgb(0x6F9CA3), cx, 495, cz, 64, 3);
    for (double z = 68; z <= 172; z += 9) {
        // Half the chord of a circle of radius 58 at this height: at z = 68 it is sqrt(3364 -
        // 2704), about 25.7. The max keeps the root real should a slat lie beyond the circle.
        const double h = std::sqrt(std::max(0.0, 58 * 58 - (z - cz) * (z - cz)));
        line(p(cx - h, 496, z), p(cx + h, 496, z), rgb(0x6F9AA4), 3);
    }
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0xB9CCCE));
    for (int j = 0; j < 12; ++j)
        canvas_->drawEllipse(at(61, j * std::numbers::pi / 6, 497), 1.8, 1.8);
    resetFrame();
}

} // namespace talvero
