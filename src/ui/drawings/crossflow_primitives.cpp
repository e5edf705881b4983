// Drawing primitives of the crossflow drawing and its class-level caches.

#include "ui/drawings/crossflow.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPicture>
#include <QStaticText>
#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <unordered_map>

namespace talvero {

namespace {

// Texts are laid out at this multiple of their size and drawn scaled back, so
// that fractional sizes (a card grows by a factor k) keep their exact metrics on
// any device, whatever its resolution.
constexpr double kTextOversample = 16;

// QFont takes whole pixels only, so the oversampling makes text sizes settle to steps of 1/16 unit
// instead of 1: size 20.34 becomes 325 pixels, which is 20.31 units. The floor of 1 keeps the
// pixel size valid for tiny sizes. Hinting is off because it would fit glyphs to the oversampled
// pixel grid.
QFont fontFor(double size) {
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(std::max(1, qRound(size * kTextOversample)));
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// A map with a bound that forgets its oldest insertion first.
template <typename Value> class InsertionOrderCache {
public:
    // A hit does not renew an entry's age. The pointer stays good while others are inserted, until
    // this entry itself is evicted.
    Value* find(const QString& key) {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    // Call this only after find() has missed: a key already present would enter order_ a second
    // time while emplace kept the old value. Eviction comes first, so the map never grows beyond
    // kCacheBound entries.
    Value& insert(const QString& key, Value value) {
        if (static_cast<int>(order_.size()) >= CrossflowPainter::kCacheBound) {
            // The key is read through order_.front(), so the map entry has to go before
            // pop_front() destroys it.
            entries_.erase(order_.front()); // releases the evicted value
            order_.pop_front();
        }
        order_.push_back(key);
        return entries_.emplace(key, std::move(value)).first->second;
    }
    int size() const { return static_cast<int>(entries_.size()); }

private:
    std::unordered_map<QString, Value> entries_;
    std::deque<QString> order_;
};

struct TextLayout {
    std::unique_ptr<QStaticText> layout;
    // Must stay the font the layout was prepared with; drawing under another one makes QStaticText
    // lay itself out again.
    QFont font;
    QColor color;
    // Half of the line box's extra height above the glyphs (line height 1.2).
    double lead = 0;
};

struct Caches {
    // A plain map without the bound of the two below: a picture stays once recorded, so the
    // variety of keys given to cached() sets its size.
    std::unordered_map<QString, QPicture> pictures;
    InsertionOrderCache<TextLayout> texts;
    InsertionOrderCache<double> cardWidths;
    // Counts the misses of the shared text cache only; layouts made for a painter's own caches are
    // not included.
    quint64 layouts = 0;
};

// Built on the first call. The maps carry no lock, which is why painters that draw on worker
// threads are given own caches instead of these.
Caches& caches() {
    static Caches instance;
    return instance;
}

// Seventeen significant digits tell any two different doubles apart, and the separator keeps text
// and number from running together. "D1" at size 17 in opaque FFD78C gives "D1", "17" and
// "ffffd78c", joined by U+001F.
QString textKey(const QString& text, double size, QColor color) {
    return text + QChar(0x1F) + QString::number(size, 'g', 17) + QChar(0x1F) +
           QString::number(color.rgba(), 16);
}

QString cardKey(const QString& label, const QString& valueText, double k) {
    return label + QChar(0x1F) + valueText + QChar(0x1F) + QString::number(k, 'g', 17);
}

// Measures with the same rounded font that the text is drawn with, then scales back to design
// units, so a card's width fits its drawn text.
double textWidth(const QString& text, double size) {
    return QFontMetricsF(fontFor(size)).horizontalAdvance(text) / kTextOversample;
}

} // namespace

bool CrossflowPainter::hasCachedText(const QString& text, double size, QColor color) {
    return caches().texts.find(textKey(text, size, color)) != nullptr;
}

int CrossflowPainter::cachedTextCount() {
    return caches().texts.size();
}

quint64 CrossflowPainter::textLayouts() {
    return caches().layouts;
}

namespace {

// Fills a complete entry without touching any cache, so the shared cache and a painter's own
// caches can both use it.
TextLayout layOut(const QString& text, double size, QColor color) {
    TextLayout entry;
    entry.font = fontFor(size);
    entry.color = color;
    entry.layout = std::make_unique<QStaticText>(text);
    // Otherwise Qt would guess the format, and a text that looks like markup would be read as rich
    // text.
    entry.layout->setTextFormat(Qt::PlainText);
    entry.layout->setPerformanceHint(QStaticText::AggressiveCaching);
    entry.layout->prepare(QTransform(), entry.font);
    const QFontMetricsF metrics(entry.font);
    // In oversampled font pixels, not design units. At size 10 the line box is 192 pixels; with
    // ascent plus descent of 180, the lead is 6. It turns negative when the font's own height
    // exceeds 1.2 times the size.
    entry.lead = (1.2 * size * kTextOversample - metrics.ascent() - metrics.descent()) / 2;
    return entry;
}

// The reference points into the shared cache and holds until later insertions evict the entry, so
// use it at once and do not store it.
TextLayout& lookUpText(const QString& text, double size, QColor color) {
    auto& cache = caches().texts;
    const QString key = textKey(text, size, color);
    if (TextLayout* hit = cache.find(key))
        return *hit;
    ++caches().layouts;
    return cache.insert(key, layOut(text, size, color));
}

} // namespace

// Kept for the life of one painter; never evicted, it holds a few entries.
struct CrossflowPainter::OwnCaches {
    std::unordered_map<QString, TextLayout> texts;
    std::unordered_map<QString, QPicture> pictures;
    std::unordered_map<QString, double> cardWidths;
};

// OwnCaches is complete only in this file, so code elsewhere, such as layeredCopy(), obtains an
// instance through this function.
std::shared_ptr<CrossflowPainter::OwnCaches> CrossflowPainter::makeOwnCaches() {
    return std::make_shared<OwnCaches>();
}

const QStaticText& CrossflowPainter::layoutText(const QString& text, double size, QColor color) {
    return *lookUpText(text, size, color).layout;
}

namespace {

// The wider of the two lines plus a margin, everything growing with k. At k = 1, a label 100 wide
// over a value 80 wide gives 122.
double measureCard(const QString& label, const QString& valueText, double k) {
    return std::max(textWidth(label, 18 * k), textWidth(valueText, 29 * k)) + 22 * k;
}

} // namespace

double CrossflowPainter::cardWidth(const QString& label, const QString& valueText, double k) {
    auto& cache = caches().cardWidths;
    const QString key = cardKey(label, valueText, k);
    if (double* hit = cache.find(key))
        return *hit;
    return cache.insert(key, measureCard(label, valueText, k));
}

// Uses the painter's own map when it has one, else the shared cache. Both fill from measureCard(),
// so a card is equally wide whichever thread draws it.
double CrossflowPainter::ownCardWidth(const QString& label, const QString& valueText,
                                      double k) const {
    if (!ownCaches_)
        return cardWidth(label, valueText, k);
    auto& widths = ownCaches_->cardWidths;
    const QString key = cardKey(label, valueText, k);
    auto it = widths.find(key);
    if (it == widths.end())
        it = widths.emplace(key, measureCard(label, valueText, k)).first;
    return it->second;
}

bool CrossflowPainter::hasCachedCardWidth(const QString& label, const QString& valueText,
                                          double k) {
    return caches().cardWidths.find(cardKey(label, valueText, k)) != nullptr;
}

// Mirroring comes before the origin is added, so it flips about the frame's own y = 0 plane. With
// unit 0.5 and originY 100, y = 40 lands at 120, or at 80 when mirrored.
QPointF CrossflowPainter::p(double x, double y, double z) const {
    const double yy = frame_.mirrored ? -y : y;
    return CrossflowGeometry::project(x * frame_.unit + frame_.originX,
                                      yy * frame_.unit + frame_.originY,
                                      z * frame_.unit + frame_.originZ);
}

void CrossflowPainter::line(QPointF a, QPointF b, QColor color, double width) {
    const QLineF single(a, b);
    roundLines(&single, 1, color, width);
}

void CrossflowPainter::roundLines(const QLineF* lines, int count, QColor color, double width) {
    // A round-capped stroke is the flat one plus a cap at each end. The raster
    // engine strokes flat lines on a path several times faster than rounded
    // ones, and caps of a few device pixels look the same as polygons fine
    // enough to stay within a tenth of a pixel of the circle. Opaque lines take
    // whole discs, and very short ones become one outline each; translucent
    // lines take half discs beyond their ends, so that no pixel is covered twice.
    const bool opaque = color.alpha() == 255;
    const double r = width / 2;
    // Device pixels per canvas unit, as the square root of the area scale; this also holds under
    // rotation.
    const double scale = std::sqrt(std::abs(canvas_->deviceTransform().determinant()));
    const double rDevice = std::max(r * scale, 0.1);
    // Segments per half circle. A chord spanning twice the angle acos(1 - 0.1 / r) strays 0.1
    // pixel from the arc: for r = 5 that angle is 0.2, giving 7.84, rounded up to 8. The upper
    // limit of 48 matches the 49 points arc can hold.
    const int half =
        std::clamp(static_cast<int>(std::ceil(std::numbers::pi /
                                              std::acos(std::max(-1.0, 1 - 0.1 / rDevice)) / 2)),
                   4, 48);
    // Unit half circle from +across through +along to -across.
    std::array<QPointF, 49> arc;
    for (int i = 0; i <= half; ++i) {
        const double t = std::numbers::pi * i / half;
        arc[i] = QPointF(std::cos(t), std::sin(t));
    }
    QPainterPath caps;
    QPolygonF outline;
    // Each arc ends on the side where an arc with the opposite `along` begins. Two arcs therefore
    // close into a disc when they share a centre, or into a capsule around a line when they sit at
    // its two ends.
    const auto addArc = [&](QPointF centre, QPointF along) {
        const QPointF across(-along.y(), along.x());
        for (int i = 0; i <= half; ++i)
            outline << centre + r * (arc[i].x() * across + arc[i].y() * along);
    };
    const auto closeOutline = [&] {
        caps.addPolygon(outline);
        caps.closeSubpath();
        outline.clear();
    };
    // Eight device pixels, expressed in canvas units.
    const double shortLine = 8 / scale;
    std::array<QLineF, 32> flat;
    int flatCount = 0;
    for (int i = 0; i < count; ++i) {
        const QLineF& l = lines[i];
        const double length = l.length();
        // A line without length has no direction; any unit vector will do, since it is drawn as a
        // whole disc.
        const QPointF along = length > 0 ? (l.p2() - l.p1()) / length : QPointF(1, 0);
        if (opaque && length < shortLine) {
            addArc(l.p2(), along);
            addArc(l.p1(), -along);
            closeOutline();
            continue;
        }
        if (length > 0) {
            // A full batch is drawn before its first slot is reused, so count may exceed the 32
            // places.
            if (flatCount == static_cast<int>(flat.size())) {
                canvas_->setPen(QPen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
                canvas_->drawLines(flat.data(), flatCount);
                flatCount = 0;
            }
            flat[flatCount++] = l;
        }
        addArc(l.p2(), along);
        // With no stroke between the ends, half discs would leave a gap in the meaning of a dot,
        // so a zero-length line gets whole discs even when translucent. Both lie on the same spot,
        // and the single fill covers it once.
        if (opaque || length == 0)
            addArc(l.p2(), -along);
        closeOutline();
        addArc(l.p1(), -along);
        if (opaque || length == 0)
            addArc(l.p1(), along);
        closeOutline();
    }
    if (flatCount > 0) {
        canvas_->setPen(QPen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
        canvas_->drawLines(flat.data(), flatCount);
    }
    // All outlines run the same way round, so overlapping discs add up. The default odd-even rule
    // would punch holes where they overlap.
    caps.setFillRule(Qt::WindingFill);
    canvas_->fillPath(caps, color);
}

void CrossflowPainter::dashed(QPointF a, QPointF b, QColor color) {
    const QPointF d = b - a;
    const double length = std::hypot(d.x(), d.y());
    // Dividing by a zero length would give no usable direction.
    if (length == 0)
        return;
    const QPointF step = d / length;
    canvas_->setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (double s = 0; s < length; s += 9)
        canvas_->drawLine(a + step * s, a + step * std::min(s + 4, length));
}

// Leaves its pen and brush set on the canvas, so whoever draws next must set their own.
void CrossflowPainter::polygon(const QPolygonF& points, QColor color, std::optional<QColor> edge) {
    if (edge)
        canvas_->setPen(QPen(*edge, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    else
        canvas_->setPen(Qt::NoPen);
    canvas_->setBrush(color);
    canvas_->drawPolygon(points);
}

// Paints the top, the high-x side and the front in that order. Only the top and the front take the
// given colour, and the top's alpha is replaced by 0.85.
void CrossflowPainter::cuboid(QColor color, double x, double y, double z, double dx, double dy,
                              double dz) {
    static const QColor kOutline(0x6B, 0x87, 0x98);
    QColor top = color;
    top.setAlphaF(0.85f);
    const double zt = z + dz;
    polygon({p(x, y, zt), p(x + dx, y, zt), p(x + dx, y + dy, zt), p(x, y + dy, zt)}, top,
            kOutline);
    polygon({p(x + dx, y, z), p(x + dx, y + dy, z), p(x + dx, y + dy, zt), p(x + dx, y, zt)},
            QColor(0x23, 0x3E, 0x50), QColor(0x4D, 0x68, 0x7A));
    // The face towards the viewer is the low-y one unless the frame is mirrored.
    const double yf = frame_.mirrored ? y + dy : y;
    polygon({p(x, yf, z), p(x + dx, yf, z), p(x + dx, yf, zt), p(x, yf, zt)}, color, kOutline);
    line(p(x, y, z), p(x, y + dy, z), QColor(0x26, 0x3E, 0x4C), 1);
}

// Maps a unit circle onto the projected centre and the projected ends of two radii, along x and z:
// (1, 0) lands at c + u and (0, 1) at c + v. This relies on the projection being affine.
QPainterPath CrossflowPainter::ring(double x, double y, double z, double r) const {
    static const QPainterPath unitCircle = [] {
        QPainterPath path;
        path.addEllipse(QPointF(0, 0), 1, 1);
        return path;
    }();
    const QPointF c = p(x, y, z);
    const QPointF u = p(x + r, y, z) - c;
    const QPointF v = p(x, y, z + r) - c;
    return QTransform(u.x(), u.y(), v.x(), v.y(), c.x(), c.y()).map(unitCircle);
}

// The path is transformed rather than the canvas, so the edge keeps an even width around the
// ellipse.
void CrossflowPainter::circlePlane(QColor fill, QColor edge, double x, double y, double z, double r,
                                   double width) {
    canvas_->setPen(QPen(edge, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    canvas_->setBrush(fill);
    canvas_->drawPath(ring(x, y, z, r));
}

void CrossflowPainter::text(const QString& text, QPointF topLeft, double size, QColor color) {
    const TextLayout* own = nullptr;
    if (ownCaches_) {
        auto& texts = ownCaches_->texts;
        const QString key = textKey(text, size, color);
        auto it = texts.find(key);
        if (it == texts.end())
            it = texts.emplace(key, layOut(text, size, color)).first;
        own = &it->second;
    }
    const TextLayout& entry = own ? *own : lookUpText(text, size, color);
    canvas_->save();
    canvas_->translate(topLeft);
    // From here on one unit is one font pixel, the unit in which lead is stored.
    canvas_->scale(1 / kTextOversample, 1 / kTextOversample);
    canvas_->setFont(entry.font);
    canvas_->setPen(color);
    canvas_->drawStaticText(QPointF(0, entry.lead), *entry.layout);
    canvas_->restore();
}

// A hit replays the recording without calling draw, so the key must name everything that draw's
// output depends on.
void CrossflowPainter::cached(const QString& key, const std::function<void()>& draw) {
    auto& pictures = ownCaches_ ? ownCaches_->pictures : caches().pictures;
    auto it = pictures.find(key);
    if (it == pictures.end()) {
        QPicture picture;
        QPainter recorder(&picture);
        recorder.setRenderHint(QPainter::Antialiasing);
        QPainter* previous = canvas_;
        // The primitives paint through canvas_, so swapping it sends them into the picture. Code
        // that reads the canvas transform, as roundLines() does, sees the recorder's meanwhile.
        canvas_ = &recorder;
        draw();
        // The picture is complete only once its painter has ended, so this must precede the move
        // into the map.
        recorder.end();
        canvas_ = previous;
        it = pictures.emplace(key, std::move(picture)).first;
    }
    canvas_->drawPicture(0, 0, it->second);
}

} // namespace talvero
