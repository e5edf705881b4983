// The one-line diagram painted from what it keeps: the still shapes as layer
// images of the current size and state, the texts placed once, the moving dots
// as sprites; and on painters that cannot take them, drawn directly.

#include "ui/drawings/schematics.h"

#include "ui/drawings/schematics_layers.h"
#include "ui/drawings/schematics_parts.h"

#include <QMutex>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <span>
#include <utility>

namespace talvero {

namespace schematics {
namespace {

// A dot as blitted: its centre and the pixels its image covers, on the device.
struct DotPlace {
    QPointF at;
    QRectF reach;
};

std::vector<DotPlace> dotPlaces(const std::vector<QPointF>& centres, const QTransform& toDevice,
                                const DiscSprites& sprites) {
    std::vector<DotPlace> places;
    places.reserve(centres.size());
    for (const QPointF& centre : centres) {
        const QPointF at = toDevice.map(centre);
        places.push_back({at, sprites.reach(at)});
    }
    return places;
}

// Blits the dots that meet one of `visible` (device pixels; none: all of them).
void blitDots(QPainter& canvas, DiscSprites& sprites, const std::vector<DotPlace>& places,
              std::span<const QRectF> visible = {}) {
    const QTransform world = canvas.worldTransform();
    canvas.setWorldTransform(canvas.deviceTransform().inverted() * world);
    for (const DotPlace& dot : places)
        if (visible.empty() || std::any_of(visible.begin(), visible.end(), [&](const QRectF& part) {
                return overlap(part, dot.reach);
            }))
            sprites.draw(canvas, dot.at);
    canvas.setWorldTransform(world);
}

QImage layerImage(const QSizeF& size, double dpr, const QTransform& fit, TextLayouts& texts,
                  const ElectricalState& state, void (*draw)(Drawing&, const ElectricalState&)) {
    QImage image(
        QSize(int(std::ceil(size.width() * dpr - 1e-6)), int(std::ceil(size.height() * dpr - 1e-6)))
            .expandedTo(QSize(1, 1)),
        QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(fit, true);
    Drawing drawing(painter, &texts);
    draw(drawing, state);
    return image;
}

// The still shapes of one size and state, composited in two images: what lies
// under the dots' strips and everything away from them, and what lies over the
// strips. A paint is then one image, the texts, the dots and a few strips.
struct LayerSet {
    QSizeF size;
    double dpr;
    ElectricalState state;
    std::unique_ptr<SparseLayer> below;
    std::unique_ptr<SparseLayer> above;
    std::vector<PlacedText> texts; // in design units
};

struct LayerCache {
    QMutex mutex;
    bool enabled = true;
    std::deque<LayerSet> sets;
    TextLayouts texts;
    std::size_t renders = 0;
    // One set per dot size in device pixels (a page on two screens, a resize).
    std::deque<DiscSprites> dots;
    std::size_t dotRendersBefore = 0; // by sets of sprites no longer kept
};

LayerCache& layerCache() {
    static LayerCache cache;
    return cache;
}

// A page alternates between very few states (a switch toggled back and forth).
constexpr std::size_t kLayerSets = 3;

DiscSprites& dotsFor(LayerCache& cache, double radius) {
    for (DiscSprites& sprites : cache.dots)
        if (sprites.radius() == radius)
            return sprites;
    if (cache.dots.size() >= kLayerSets) {
        cache.dotRendersBefore += cache.dots.front().renders();
        cache.dots.pop_front();
    }
    return cache.dots.emplace_back(radius, kDot);
}

const LayerSet& layersFor(LayerCache& cache, QPainter& canvas, const QSizeF& size, double dpr,
                          const ElectricalState& state) {
    for (const auto& set : cache.sets)
        if (set.size == size && set.dpr == dpr && set.state == state)
            return set;
    const QTransform fit = fitTransform(size);
    const QImage under = layerImage(size, dpr, fit, cache.texts, state, drawUnder);
    const QImage over = layerImage(size, dpr, fit, cache.texts, state, drawOver);
    const QRegion reach = dotReach(size, state);
    const QRegion away = QRegion(QRectF(QPointF(), size).toAlignedRect()) - reach;
    auto below = std::make_unique<SparseLayer>(size, dpr, [&](QPainter& painter) {
        painter.drawImage(QPointF(), under);
        painter.setClipRegion(away);
        painter.drawImage(QPointF(), over);
    });
    auto above = std::make_unique<SparseLayer>(size, dpr, [&](QPainter& painter) {
        painter.setClipRegion(reach);
        painter.drawImage(QPointF(), over);
    });
    std::vector<PlacedText> texts;
    Drawing placing(canvas, &cache.texts, &texts);
    drawTexts(placing, state);
    if (cache.sets.size() >= kLayerSets)
        cache.sets.pop_front();
    ++cache.renders;
    cache.sets.push_back({size, dpr, state, std::move(below), std::move(above), std::move(texts)});
    return cache.sets.back();
}

} // namespace
} // namespace schematics

void ElectricalPainter::setLayerCacheEnabled(bool enabled) {
    schematics::LayerCache& cache = schematics::layerCache();
    QMutexLocker lock(&cache.mutex);
    cache.enabled = enabled;
    cache.sets.clear();
    for (const DiscSprites& sprites : cache.dots)
        cache.dotRendersBefore += sprites.renders();
    cache.dots.clear();
}

std::size_t ElectricalPainter::dotRenders() {
    schematics::LayerCache& cache = schematics::layerCache();
    QMutexLocker lock(&cache.mutex);
    std::size_t total = cache.dotRendersBefore;
    for (const DiscSprites& sprites : cache.dots)
        total += sprites.renders();
    return total;
}

std::size_t ElectricalPainter::textLayoutMisses() {
    schematics::LayerCache& cache = schematics::layerCache();
    QMutexLocker lock(&cache.mutex);
    return cache.texts.misses();
}

std::size_t ElectricalPainter::layerRenders() {
    schematics::LayerCache& cache = schematics::layerCache();
    QMutexLocker lock(&cache.mutex);
    return cache.renders;
}

std::size_t ElectricalPainter::layerCacheBytes() {
    schematics::LayerCache& cache = schematics::layerCache();
    QMutexLocker lock(&cache.mutex);
    std::size_t total = 0;
    for (const schematics::LayerSet& set : cache.sets)
        total += set.below->bytes() + set.above->bytes();
    for (const DiscSprites& sprites : cache.dots)
        total += sprites.bytes();
    return total;
}

void ElectricalPainter::paint(QPainter& painter, const QSizeF& size) {
    using namespace schematics;
    const QTransform fit = fitTransform(size);
    if (!(fit.m11() > 0) || !std::isfinite(fit.m11()))
        return;
    const ElectricalState& state = state_;
    const double f = dotFraction(phase_);

    painter.save();
    LayerCache& cache = layerCache();
    QMutexLocker lock(&cache.mutex);
    const QTransform base = painter.transform();
    const bool aligned = layersFit(painter);
    // The dots' size in device pixels: the fit's scale at the device's ratio.
    DiscSprites* dots =
        aligned ? &dotsFor(cache, kDotRadius * (fit * painter.deviceTransform()).m11()) : nullptr;
    if (cache.enabled && aligned) {
        const LayerSet& layers =
            layersFor(cache, painter, size, painter.device()->devicePixelRatioF(), state);
        const QTransform toDevice = painter.deviceTransform();
        const QTransform toDesign = fit.inverted();
        const std::vector<QRectF> visible = repaintedRects(painter);
        // What of the texts and dots the repaint may need, looked for once.
        std::vector<const PlacedText*> texts;
        std::vector<QRectF> visibleInDesign;
        visibleInDesign.reserve(visible.size());
        for (const QRectF& part : visible)
            visibleInDesign.push_back(toDesign.mapRect(part));
        for (const PlacedText& text : layers.texts)
            if (std::any_of(visibleInDesign.begin(), visibleInDesign.end(),
                            [&](const QRectF& part) { return overlap(part, text.reach); }))
                texts.push_back(&text);
        const std::vector<DotPlace> places = dotPlaces(dotCentres(state, f), fit * toDevice, *dots);
        // The still layers, the texts and the dots, within one part (logical)
        // or all of them.
        const auto paintParts = [&](std::span<const QRectF> parts,
                                    std::span<const QRectF> partsInDesign) {
            layers.below->composite(painter, parts);
            painter.setTransform(fit, true);
            drawPlacedTexts(painter, texts, partsInDesign);
            painter.setTransform(base);
            QRectF oneInDevice;
            std::vector<QRectF> inDevice;
            if (parts.size() == 1) {
                oneInDevice = toDevice.mapRect(parts.front());
            } else {
                for (const QRectF& part : parts)
                    inDevice.push_back(toDevice.mapRect(part));
            }
            blitDots(painter, *dots, places,
                     parts.size() == 1 ? std::span<const QRectF>(&oneInDevice, 1)
                                       : std::span<const QRectF>(inDevice));
            layers.above->composite(painter, parts);
        };
        if (visible.size() > 1 && !painter.hasClipping()) {
            // Clipped to the repainted region (a tick's moving dots: many small
            // rectangles), every image would be blended span by span through
            // it; clipped to one of its rectangles at a time, images are
            // blitted straight. The rectangles do not overlap, so each pixel
            // is painted as in one pass.
            for (std::size_t i = 0; i < visible.size(); ++i) {
                painter.setClipRect(visible[i]);
                paintParts(std::span(&visible[i], 1), std::span(&visibleInDesign[i], 1));
            }
        } else {
            paintParts(visible, visibleInDesign);
        }
    } else {
        painter.setTransform(fit, true);
        Drawing drawing(painter, &cache.texts);
        drawUnder(drawing, state);
        drawTexts(drawing, state);
        if (dots) {
            painter.setTransform(base);
            blitDots(painter, *dots,
                     dotPlaces(dotCentres(state, f), fit * painter.deviceTransform(), *dots));
            painter.setTransform(fit, true);
        } else {
            for (const QPointF& centre : dotCentres(state, f))
                drawDisc(painter, centre, kDotRadius, kDot);
        }
        drawOver(drawing, state);
    }
    painter.restore();
}

} // namespace talvero
