// The crossflow drawing as a whole: fit, scene order, callouts, gate boxes and
// captions; the compositing of its parts is in crossflow_layers.cpp.

#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_parts.h"
#include "ui/drawings/crossflow_readings.h"

#include "common/text.h"

#include <QPaintEngine>
#include <QPainter>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string_view>
#include <utility>

namespace talvero {

namespace {

constexpr double kDesignWidth = 2040;
constexpr double kDesignHeight = 1660;
// Layers larger than this (in device pixels per side) are not worth caching.
constexpr int kMaxLayerSide = 4096;
// The fraction of a device pixel by which a drawing is offset is taken in
// steps this fine (a 1/512 pixel error at most, far below what shows).
constexpr double kOffsetSteps = 256;

using Callout = CrossflowCallout;
const auto& kCallouts = kCrossflowCallouts;

// A reading as it is written with `digits` decimals: two that write the same
// text are the same.
double written(int digits, double v) {
    bool ok = false;
    const double shown = number(digits, v).toDouble(&ok);
    return ok ? shown : std::numeric_limits<double>::quiet_NaN(); // the dash
}

} // namespace

std::vector<double> CrossflowPainter::shownReadings(const PlantSnapshot& snapshot) {
    // As written: one decimal for temperatures, none for the speed; the gate
    // boxes' anchors follow the opening itself, and the water the flow itself.
    std::vector<double> values;
    for (double t : snapshot.temperatures)
        values.push_back(written(1, t));
    values.insert(values.end(), {written(1, snapshot.statorTemp), snapshot.channel1OpenPct,
                                 snapshot.channel1Flow, snapshot.channel2OpenPct,
                                 snapshot.channel2Flow, written(0, snapshot.generatorRpm())});
    return values;
}

CrossflowPainter::CrossflowPainter(PlantSnapshot snapshot, double phase)
    : snapshot_(std::move(snapshot)), phase_(phase) {}

void CrossflowPainter::paint(QPainter& painter, const QSizeF& size) {
    canvas_ = &painter;
    resetFrame();
    painter.save();
    const QTransform world0 = painter.worldTransform();
    const QTransform device0 = painter.deviceTransform();
    const CrossflowFit fitted = crossflowFit(size);
    const double s = fitted.scale;
    if (!(s > 0) || !std::isfinite(s)) { // an empty or invalid box shows nothing
        painter.restore();
        canvas_ = nullptr;
        return;
    }
    painter.translate(fitted.offset);
    painter.scale(s, s);
    painter.setRenderHint(QPainter::Antialiasing);
    fitScale_ = s;

    const QTransform fit = painter.deviceTransform();
    bool invertible = false;
    // Device transform without any world transform: window, viewport and pixel ratio.
    const QTransform view = world0.inverted(&invertible) * device0;
    // The layers are drawn for the fraction of a device pixel at which the
    // design origin falls and composited at its whole pixels, so a scrolled page
    // (whose drawing moves by whole pixels) reuses them as they are.
    const auto split = [](double v) {
        double whole = std::floor(v);
        double fraction = std::round((v - whole) * kOffsetSteps) / kOffsetSteps;
        if (fraction >= 1) {
            whole += 1;
            fraction = 0;
        }
        return std::pair{whole, fraction};
    };
    const auto [wholeX, fractionX] = split(fit.dx());
    const auto [wholeY, fractionY] = split(fit.dy());
    const QTransform local(fit.m11(), 0, 0, fit.m22(), fractionX, fractionY);
    // Everything still lies within the design frame, except the callout cards,
    // which grow with the figures in small boxes. Their widths follow the fit
    // scale and the written readings: the last bounds serve while those stay.
    std::vector<double> shown = shownReadings(snapshot_);
    shown.push_back(s);
    static std::vector<double> boundsKey;
    static QRectF bounds;
    if (!sameKey(boundsKey, shown)) {
        bounds = QRectF(-20, -20, kDesignWidth + 40, kDesignHeight + 40);
        for (const Callout& entry : kCallouts) {
            const CalloutCard card = calloutCard(entry.index, entry.name, entry.card);
            const double margin = 8 * card.k;
            bounds |= card.rect.adjusted(-margin, -margin, margin, margin);
        }
        boundsKey = shown;
    }
    const QRect area = local.mapRect(bounds).toAlignedRect();
    layering_ = invertible && painter.paintEngine() &&
                painter.paintEngine()->type() == QPaintEngine::Raster &&
                fit.type() <= QTransform::TxScale && view.type() <= QTransform::TxScale &&
                std::isfinite(wholeX) && std::isfinite(wholeY) && std::abs(wholeX) < 1e9 &&
                std::abs(wholeY) < 1e9 && area.width() <= kMaxLayerSide &&
                area.height() <= kMaxLayerSide;
    items_.clear();
    if (layering_) {
        layerArea_ = area;
        deviceTransform_ = local;
        layerShift_ = QPoint(static_cast<int>(wholeX), static_cast<int>(wholeY));
        toDevice_ = view.inverted();
    }

    const double rpm = snapshot_.turbineRpm();
    const bool turning = snapshot_.running && std::isfinite(rpm) && rpm > 0;
    if (layering_) {
        turnPhase_ = turning && std::isfinite(phase_) ? phase_ - std::floor(phase_) : 0;
        planKey_ = {local.m11(),          local.m22(),           local.dx(),
                    local.dy(),           double(area.x()),      double(area.y()),
                    double(area.width()), double(area.height()), double(snapshot_.running),
                    double(turning)};
        planKey_.insert(planKey_.end(), shown.begin(), shown.end()); // the fit scale last
    }
    if (!layering_ || !compositeFromPlan()) {
        scene();
        if (layering_)
            compositeScene();
    }

    painter.restore();
    canvas_ = nullptr;
    layering_ = false;
    items_.clear();
}

void CrossflowPainter::scene() {
    const double rpm = snapshot_.turbineRpm();
    const bool turning = snapshot_.running && std::isfinite(rpm) && rpm > 0;
    // Only the fractional part matters: whole turns give the very same picture.
    const double c = turning && std::isfinite(phase_) ? phase_ - std::floor(phase_) : 0;
    const double a = -2 * std::numbers::pi * c;
    turnPhase_ = c;

    still({}, [this] {
        const std::array<QPointF, 4> corners{{{480, -810}, {1180, -810}, {1180, 740}, {480, 740}}};
        QPolygonF top;
        for (const QPointF& corner : corners)
            top << p(corner.x(), corner.y(), -70);
        polygon(top, rgb(0x213B49), rgb(0x7696A5));
        for (int i = 0; i < 4; ++i) {
            const QPointF u = corners[i];
            const QPointF v = corners[(i + 1) % 4];
            polygon({p(u.x(), u.y(), -70), p(v.x(), v.y(), -70), p(v.x(), v.y(), -90),
                     p(u.x(), u.y(), -90)},
                    rgb(0x172E3C), rgb(0x486574));
        }
        cuboid(rgb(0x2D4B5B), 545, 420, -70, 405, 290, 120);
    });

    frame_.originX = kTurbineX;
    frame_.originY = kTurbineY;
    frame_.originZ = kTurbineZ;
    turbine(-c, c);
    resetFrame();

    still({}, [this] {
        pillowBlock(700, -70);
        pillowBlock(700, 250);
        pillowBlock(1000, -110);
        pillowBlock(1000, 220);
        supportedShaft({-70, 250}, 700, -110, 420);
        supportedShaft({-110, 220}, 1000, -305, 250);
    });
    coupling(700, 360, a);
    drawBelts(turning, c);
    still({}, [this] { pulleyBody(700, 96); });
    turningSpokes(700, 96, a, 1);
    still({}, [this] {
        pulleyHub(700);
        pulleyBody(1000, 19.2);
    });
    turningSpokes(1000, 19.2, 5 * a, 5);
    still({}, [this] {
        pulleyHub(1000);
        pillowBlock(700, -70);
        pillowBlock(1000, -110);
        supportedShaft({-70}, 700, -110, 48);
        supportedShaft({-110}, 1000, -305, 48);
        shaft(1000, -205, -137);
    });
    coupling(1000, -220, 5 * a, 5);

    still({}, [this] {
        shaft(1000, -445, -235);
        mirroredAlternator();
    });
    // Each reading is a layer of its own, keyed by what it writes (a new
    // value that writes the same text changes nothing) and, for a gate box,
    // by the opening its leader starts from: a new snapshot draws only the
    // readings it changes.
    for (const Callout& entry : kCallouts)
        readings({written(1, calloutValue(snapshot_, entry.index))}, [this, &entry] {
            callout(entry.index, entry.name, p(entry.x, entry.y, 170), entry.card, entry.hidden);
        });
    for (int n = 1; n <= 2; ++n) {
        const double opening = n == 1 ? snapshot_.channel1OpenPct : snapshot_.channel2OpenPct;
        const double flow = n == 1 ? snapshot_.channel1Flow : snapshot_.channel2Flow;
        readings({opening, written(3, flow)}, [this, n] { gateBox(n); });
    }
    captions();
}

CrossflowPainter::CalloutCard CrossflowPainter::calloutCard(int index, const char* name,
                                                            QPointF cardTopLeft) const {
    CalloutCard card;
    card.label = calloutLabel(index, name);
    card.valueText = calloutValueText(calloutValue(snapshot_, index));
    card.k = calloutEnlargement(fitScale_);
    const double w = ownCardWidth(card.label, card.valueText, card.k);
    card.rect = QRectF(cardTopLeft, QSizeF(w, 65 * card.k));
    return card;
}

void CrossflowPainter::callout(int index, const char* name, QPointF anchor, QPointF cardTopLeft,
                               bool hidden) {
    const CalloutCard card = calloutCard(index, name, cardTopLeft);
    const double k = card.k;
    const QPointF end(std::clamp(anchor.x(), card.rect.left(), card.rect.right()),
                      std::clamp(anchor.y(), card.rect.top(), card.rect.bottom()));
    const QColor leader = hidden ? rgb(0xA5B8C3) : rgb(0xDDBB7C);
    if (hidden)
        dashed(anchor, end, leader);
    else
        line(anchor, end, leader, 1.8);
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(leader);
    canvas_->drawEllipse(anchor, 4, 4);
    canvas_->setBrush(rgb(0x1C3445));
    canvas_->drawRoundedRect(card.rect, 8, 8);
    text(card.label, cardTopLeft + QPointF(11 * k, 6 * k), 18 * k, rgb(0x96AABD));
    text(card.valueText, cardTopLeft + QPointF(11 * k, 28 * k), 29 * k, rgb(0xFFD78C));
}

void CrossflowPainter::gateBox(int n) {
    const double o = n == 1 ? snapshot_.channel1OpenPct : snapshot_.channel2OpenPct;
    const double f = n == 1 ? snapshot_.channel1Flow : snapshot_.channel2Flow;
    const QPointF box = gateBoxRect(n).topLeft();
    const GateLinkage linkage(o);
    const QPointF end = linkage.barrelEnd();
    const QPointF middle = (GateLinkage::anchor() + end) / 2;
    // The actuators stand in the planes y 410 and 712 of the world.
    const QPointF anchor =
        CrossflowGeometry::project(500 + middle.x(), n == 1 ? 410 : 712, 50 + middle.y());
    line(anchor, box + QPointF(160, 100), rgb(0xD9BD83), 1.5);
    canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(rgb(0xFFD78C));
    canvas_->drawEllipse(anchor, 4, 4);
    canvas_->setBrush(rgb(0x1D3645));
    canvas_->drawRoundedRect(gateBoxRect(n), 12, 12);
    text(QStringLiteral("Канал %1 — %2 %").arg(n).arg(number(1, o)), box + QPointF(14, 14), 23,
         rgb(0xFFD78C));
    text(QStringLiteral("Открытие • %1 м³/с").arg(number(3, f)), box + QPointF(14, 51), 17,
         rgb(0x96AABD));
    text(QStringLiteral("Имитация Linux • независимый регулятор"), box + QPointF(14, 77), 12,
         rgb(0x96AABD));
}

void CrossflowPainter::captions() {
    // Each apart, as readings are: they lie far from each other, and only
    // the speed changes.
    readings({}, [this] { text(QStringLiteral("АЛЬТЕРНАТОР"), {700, 1430}, 19, rgb(0x47DEBD)); });
    readings({written(0, snapshot_.generatorRpm())}, [this] {
        text(number(0, snapshot_.generatorRpm()) + QStringLiteral(" об/мин"), {700, 1463}, 22);
    });
    readings({}, [this] {
        text(QStringLiteral("Муфта"), p(700, 360, 240) + QPointF(-40, -15), 14, rgb(0x96AABD));
    });
    readings({}, [this] {
        text(QStringLiteral("Муфта"), p(1000, -220, 240) + QPointF(20, -10), 14, rgb(0x96AABD));
    });
    readings({}, [this] {
        text(QStringLiteral("Изометрическая имитационная схема • 8 подшипников + статор • "
                            "имитационные температуры • два независимых имитационных регулятора "
                            "Linux"),
             {100, 1625}, 15, rgb(0x96AABD));
    });
}

void CrossflowPainter::still(std::vector<double> key, std::function<void()> draw,
                             std::source_location site) {
    if (!layering_) {
        draw();
        return;
    }
    // The call site tells which parts these are; the values, how they look.
    pendingKey_.push_back(static_cast<double>(std::hash<std::string_view>{}(site.file_name())));
    pendingKey_.push_back(site.line());
    pendingKey_.insert(pendingKey_.end(), key.begin(), key.end());
    pending_.push_back([this, frame = frame_, draw = std::move(draw)] {
        const Frame saved = frame_;
        frame_ = frame;
        draw();
        frame_ = saved;
    });
}

void CrossflowPainter::moving(const QRectF& zone, double period, double travel,
                              std::vector<double> key, std::function<void()> draw,
                              std::source_location site) {
    if (!layering_) {
        draw();
        return;
    }
    flush();
    continues_ = false;
    Item item;
    item.kind = Item::Kind::Moving;
    item.zone = zone;
    item.period = period;
    item.travel = travel;
    item.key = {static_cast<double>(std::hash<std::string_view>{}(site.file_name())),
                double(site.line())};
    item.key.insert(item.key.end(), key.begin(), key.end());
    item.draws.push_back([this, frame = frame_, draw = std::move(draw)] {
        const Frame saved = frame_;
        frame_ = frame;
        draw();
        frame_ = saved;
    });
    items_.push_back(std::move(item));
}

void CrossflowPainter::readings(std::vector<double> key, std::function<void()> draw) {
    if (!layering_) {
        draw();
        return;
    }
    flush();
    continues_ = false;
    still(std::move(key), std::move(draw));
    flush();
    items_.back().kind = Item::Kind::Readings;
}

void CrossflowPainter::continueRun() {
    flush();
    continues_ = layering_ && !items_.empty() && items_.back().kind == Item::Kind::Still;
}

void CrossflowPainter::flush() {
    if (!layering_ || pending_.empty())
        return;
    Item item;
    item.key = std::move(pendingKey_);
    item.draws = std::move(pending_);
    item.continues = std::exchange(continues_, false);
    pendingKey_.clear();
    pending_.clear();
    items_.push_back(std::move(item));
}

} // namespace talvero
