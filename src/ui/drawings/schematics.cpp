#include "ui/drawings/schematics.h"

#include "ui/drawings/schematics_layers.h"
#include "ui/drawings/schematics_parts.h"

#include <QFont>
#include <QPainter>
#include <QPen>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <utility>

namespace talvero {

namespace {

const QColor kMuted(0x6C, 0x82, 0x95);
const QColor kTeal(0x47, 0xDE, 0xBD);
const QColor kPanel(0x20, 0x38, 0x4B);
const QColor kLinkage(0xA3, 0xB3, 0xC3);
const QColor kNote(0x76, 0xAD, 0xFF);

struct PhaseLine {
    double y;
    QColor color;
    const char* label;
};

const std::array<PhaseLine, 3> kPhases{{
    {145, QColor(0xFF, 0xDF, 0x39), "A / L1"},
    {225, QColor(0x58, 0xDF, 0x87), "B / L2"},
    {305, QColor(0xFF, 0x62, 0x68), "C / L3"},
}};

struct Segment {
    double x0;
    double x1;
};

// S0 … S5: generator–QF1, QF1–QS1, QS1–T1 (across the 0.4 kV bar), T1–QF2, QF2–QS2,
// QS2–10 kV side (across the 10 kV bar).
constexpr std::array<Segment, 6> kSegments{
    {{130, 188}, {232, 318}, {362, 475}, {565, 658}, {702, 798}, {842, 975}}};

// Device x positions in switchLabels order: QF1, QS1, QF2, QS2.
constexpr std::array<double, 4> kDeviceX{210, 340, 680, 820};
constexpr double kLowBarX = 420;
constexpr double kHighBarX = 955;

constexpr double kDesignWidth = 1000;
constexpr double kDesignHeight = 480;

bool isBreaker(std::size_t device) {
    return device == 0 || device == 2;
}

QColor faded(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

bool finitePositive(double v) {
    return std::isfinite(v) && v > 0;
}

} // namespace

namespace schematics {

// The dots run once along their segment per turn; a phase without a value stands still.
double dotFraction(double phase) {
    if (!std::isfinite(phase))
        return 0;
    const double f = phase - std::floor(phase);
    return f >= 1 ? 0 : f;
}

void drawDisc(QPainter& canvas, QPointF centre, double radius, const QColor& color) {
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(color);
    canvas.drawEllipse(centre, radius, radius);
}

// The shapes below and above the moving dots. The specified drawing order
// interleaves them per phase; moving a primitive between them only ever
// reorders primitives that do not overlap, so the picture is the same.
void drawUnder(Drawing& d, const ElectricalState& state) {
    QPainter& canvas = d.canvas;
    d.rect(QRectF(QPointF(18, 100), QPointF(130, 355)));
    // Text on the opaque box blends there as it would on the canvas, so these
    // large glyphs (drawn as outlines above the glyph cache's size) stay in the layer.
    d.text(QStringLiteral("G"), 48, 172, 38);
    d.text(QStringLiteral("3~"), 50, 220, 25, kTeal);
    d.rect(QRectF(QPointF(475, 97), QPointF(565, 356)));
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        const auto& phase = kPhases[i];
        const double y = phase.y;
        for (std::size_t s = 0; s < kSegments.size(); ++s)
            d.line({kSegments[s].x0, y}, {kSegments[s].x1, y},
                   state.segmentLive[i][s] ? phase.color : faded(phase.color, 0.24), 3);
        canvas.setPen(QPen(state.lowSideLive[i] ? phase.color : faded(phase.color, 0.30), 2));
        canvas.setBrush(Qt::NoBrush);
        canvas.drawEllipse(QPointF(499, y), 17, 17);
        canvas.drawEllipse(QPointF(539, y), 17, 17);
        d.line({516, y - 23}, {516, y + 23}, kMuted, 1);
        d.line({522, y - 23}, {522, y + 23}, kMuted, 1);
    }
    d.line({150, 424}, {190, 424}, kNote, 2);
    d.line({650, 424}, {690, 424}, kNote, 2);
}

// The texts outside the generator box. They overlap nothing drawn after them
// except other texts, and nothing before them, so they all go after the layer
// below the dots. They are drawn straight onto the canvas: antialiased glyphs
// blend differently onto a transparent layer.
void drawTexts(Drawing& d, const ElectricalState& state) {
    d.text(QStringLiteral("Генератор"), 24, 365, 13);
    d.text(QStringLiteral("0,4 кВ · 3 фазы"), 20, 387, 11, kMuted);
    d.text(QStringLiteral("T1 · 3~"), 490, 59, 17);
    d.text(QStringLiteral("0,4 / 10 кВ"), 479, 365, 13);
    d.text(QStringLiteral("Трансформатор"), 471, 387, 11, kMuted);
    d.text(QStringLiteral("Шины 0,4 кВ"), 386, 81, 11, kMuted);
    d.text(QStringLiteral("Шины 10 кВ"), 890, 81, 11, kMuted);

    for (const auto& phase : kPhases) {
        const double y = phase.y;
        const QString label = QString::fromUtf8(phase.label);
        d.text(label, 140, y - 32, 12, phase.color);
        d.text(label, 878, y - 32, 12, phase.color);
        for (std::size_t k = 0; k < kDeviceX.size(); ++k)
            if (!state.known[k])
                d.text(QStringLiteral("?"), kDeviceX[k] - 4, y - 9, 15, kMuted);
    }

    for (std::size_t k = 0; k < kDeviceX.size(); ++k) {
        const double x = kDeviceX[k];
        d.text(QString::fromUtf8(switchLabels[k].id), x - 19, 24, 17);
        const QString stateText = !state.known[k]   ? QStringLiteral("3П · —")
                                  : state.closed[k] ? QStringLiteral("3П · ВКЛ")
                                                    : QStringLiteral("3П · ОТКЛ");
        d.text(stateText, x - 32, 50, 11, state.closed[k] ? kTeal : kMuted);
        if (isBreaker(k))
            d.text(k == 0 ? QStringLiteral("Автомат") : QStringLiteral("Вакуумный"), x - 30, 365,
                   11, kMuted);
        else
            d.text(QStringLiteral("Разъединитель"), x - 44, 365, 11, kMuted);
        d.text(QStringLiteral("общий привод"), x - 39, 387, 10, kMuted);
    }

    d.text(QStringLiteral("N₀,₄ · опора измерений модели"), 200, 416, 11, kNote);
    d.text(QStringLiteral("N₁₀ · отдельная опора модели"), 700, 416, 11, kNote);
    d.text(QStringLiteral(
               "N через трансформатор не соединена. Группа обмоток и заземление не заданы."),
           150, 444, 12, kMuted);
    d.text(QStringLiteral("Пунктир у аппаратов — механическая связь трёх полюсов; одно "
                          "действие на A / B / C."),
           150, 464, 11, kMuted);
}

// Each live segment's dot: its centre in design units.
std::vector<QPointF> dotCentres(const ElectricalState& state, double f) {
    std::vector<QPointF> centres;
    for (std::size_t i = 0; i < kPhases.size(); ++i)
        for (std::size_t s = 0; s < kSegments.size(); ++s)
            if (state.segmentLive[i][s]) {
                const auto& seg = kSegments[s];
                centres.emplace_back(seg.x0 + (seg.x1 - seg.x0) * f, kPhases[i].y);
            }
    return centres;
}

void drawOver(Drawing& d, const ElectricalState& state) {
    QPainter& canvas = d.canvas;
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        const auto& phase = kPhases[i];
        const double y = phase.y;
        drawDisc(canvas, {130, y}, 4, phase.color);
        for (std::size_t k = 0; k < kDeviceX.size(); ++k) {
            const double x = kDeviceX[k];
            const QColor pole = state.closed[k] ? phase.color : faded(phase.color, 0.55);
            drawDisc(canvas, {x - 22, y}, 3, pole);
            drawDisc(canvas, {x + 22, y}, 3, pole);
            if (isBreaker(k)) {
                QPen pen(pole, 1.5);
                pen.setJoinStyle(Qt::MiterJoin);
                canvas.setPen(pen);
                canvas.setBrush(Qt::NoBrush);
                canvas.drawRect(QRectF(QPointF(x - 18, y - 16), QPointF(x + 18, y + 16)));
            }
            if (state.known[k])
                d.line({x - 20, y}, state.closed[k] ? QPointF(x + 18, y) : QPointF(x + 18, y - 26),
                       pole, 3);
        }
        d.line({kLowBarX, y - 10}, {kLowBarX, y + 10},
               state.lowSideLive[i] ? phase.color : faded(phase.color, 0.24), 6);
        d.line({kHighBarX, y - 10}, {kHighBarX, y + 10},
               state.highSideLive[i] ? phase.color : faded(phase.color, 0.24), 6);
    }
    // The poles of each device share one drive: sixteen dashes from A to C.
    for (double x : kDeviceX)
        for (double y = 146; y < 306; y += 10)
            d.line({x, y}, {x, y + 4}, kLinkage, 1);
}

QTransform fitTransform(const QSizeF& size) {
    const double s = std::min(size.width() / kDesignWidth, size.height() / kDesignHeight);
    return QTransform(s, 0, 0, s, (size.width() - kDesignWidth * s) / 2, 0);
}

// Where the moving dots may run, in the painter's logical pixels: a strip along
// each live segment, wide enough for a dot and its antialiased edge.
QRegion dotReach(const QSizeF& size, const ElectricalState& state) {
    constexpr double kReach = kDotRadius + 1;
    const QTransform fit = fitTransform(size);
    QRegion region;
    for (std::size_t i = 0; i < kPhases.size(); ++i)
        for (std::size_t s = 0; s < kSegments.size(); ++s) {
            if (!state.segmentLive[i][s])
                continue;
            const auto& seg = kSegments[s];
            const QRectF strip(QPointF(seg.x0 - kReach, kPhases[i].y - kReach),
                               QPointF(seg.x1 + kReach, kPhases[i].y + kReach));
            region |= fit.mapRect(strip).toAlignedRect().adjusted(-1, -1, 1, 1);
        }
    return region;
}

} // namespace schematics

void Drawing::line(QPointF a, QPointF b, const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    canvas.setPen(pen);
    canvas.drawLine(a, b);
}

void Drawing::text(const QString& text, double x, double y, double size, const QColor& color) {
    const int pixelSize = std::max(1, int(std::lround(size)));
    canvas.setPen(color);
    if (layouts_) {
        const QStaticText& laidOut = layouts_->layout(text, pixelSize);
        if (placed_) {
            // The margin covers glyphs that reach past their line box.
            const QSizeF extent = laidOut.size();
            const double margin = size / 2 + 2;
            const QRectF reach(x - margin, y - margin, extent.width() + 2 * margin,
                               extent.height() + 2 * margin);
            placed_->push_back({QPointF(x, y), reach, layouts_->font(pixelSize), color, laidOut});
            return;
        }
        canvas.setFont(layouts_->font(pixelSize));
        canvas.drawStaticText(QPointF(x, y), laidOut);
        return;
    }
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferNoHinting);
    canvas.setFont(font);
    canvas.drawText(QRectF(x, y, 4000, 1000), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
                    text);
}

void Drawing::rect(const QRectF& rectangle) {
    canvas.setPen(Qt::NoPen);
    canvas.setBrush(kPanel);
    canvas.drawRoundedRect(rectangle, 12, 12);
}

ElectricalState ElectricalState::of(const PlantSnapshot& snapshot) {
    ElectricalState state;
    for (std::size_t k = 0; k < switchLabels.size(); ++k) {
        const QString id = QString::fromUtf8(switchLabels[k].id);
        state.closed[k] = snapshot.closed(id);
        state.known[k] = snapshot.switchKnown(id);
    }
    const bool lowBus = snapshot.lowBusLive();
    const bool highBus = snapshot.highBusLive();
    for (std::size_t i = 0; i < 3; ++i) {
        state.lowSideLive[i] =
            snapshot.lowVoltages ? finitePositive((*snapshot.lowVoltages)[i]) : lowBus;
        state.highSideLive[i] =
            snapshot.highVoltages ? finitePositive((*snapshot.highVoltages)[i]) : highBus;
        auto& live = state.segmentLive[i];
        if (snapshot.lowVoltages) {
            // Measured: only the two buses are metered; what lies between the
            // devices is not known and is drawn dead.
            live = {false, false, state.lowSideLive[i], false, false, state.highSideLive[i]};
        } else {
            const bool running = snapshot.running;
            live = {running, running && state.closed[0], lowBus,
                    lowBus,  lowBus && state.closed[2],  highBus};
        }
    }
    return state;
}

ElectricalPainter::ElectricalPainter(PlantSnapshot snapshot, double phase)
    : snapshot_(std::move(snapshot)), phase_(phase), state_(ElectricalState::of(snapshot_)) {}

QRegion ElectricalPainter::changedBetween(const QSizeF& size, double from, double to) const {
    const double f0 = schematics::dotFraction(from);
    const double f1 = schematics::dotFraction(to);
    const QTransform fit = schematics::fitTransform(size);
    if (f0 == f1 || !(fit.m11() > 0) || !std::isfinite(fit.m11()))
        return {};
    const ElectricalState& state = state_;
    // A dot of its radius, and its antialiased edge.
    constexpr double kReach = schematics::kDotRadius + 1;
    // Asked on every tick, so the region is made at once from its rectangles:
    // one band per phase, each left to right by segment, a dot's two places
    // one rectangle where they meet. The bands lie apart unless the diagram
    // is a few dozen pixels high, where they are united one by one instead.
    std::vector<QRect> rects;
    rects.reserve(2 * kPhases.size() * kSegments.size());
    bool apart = true;
    for (std::size_t i = 0; i < kPhases.size(); ++i) {
        const std::size_t band = rects.size();
        for (std::size_t s = 0; s < kSegments.size(); ++s) {
            if (!state.segmentLive[i][s])
                continue;
            const auto& seg = kSegments[s];
            for (double f : {std::min(f0, f1), std::max(f0, f1)}) {
                const QPointF centre(seg.x0 + (seg.x1 - seg.x0) * f, kPhases[i].y);
                const QRectF dot(centre - QPointF(kReach, kReach), QSizeF(2 * kReach, 2 * kReach));
                const QRect rect = fit.mapRect(dot).toAlignedRect().adjusted(-1, -1, 1, 1);
                if (rects.size() > band && rects.back().right() + 1 >= rect.left())
                    rects.back() |= rect;
                else
                    rects.push_back(rect);
            }
        }
        if (band > 0 && rects.size() > band && rects[band - 1].bottom() >= rects[band].top())
            apart = false;
    }
    QRegion region;
    if (apart) {
        region.setRects(rects.data(), int(rects.size()));
    } else {
        for (const QRect& rect : rects)
            region |= rect;
    }
    return region;
}

bool ElectricalPainter::samePicture(const PlantSnapshot& a, const PlantSnapshot& b) {
    return ElectricalState::of(a) == ElectricalState::of(b);
}

} // namespace talvero
