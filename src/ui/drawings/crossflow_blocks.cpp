#include "ui/drawings/crossflow_blocks.h"

#include "ui/drawings/paint_reach.h"

#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <utility>

namespace talvero::crossflow {

namespace {

// Or-s `count` pixels of `row` into `columns`, and returns them or-ed
// together: apart, so that the compiler knows the two do not overlap and
// makes vector code of it.
quint32 orInto(quint32* __restrict columns, const quint32* __restrict row, int count) {
    // In stretches of a fixed length, which the compiler's cheapest vector
    // code takes on; the rest one by one.
    constexpr int kStretch = 16;
    quint32 ored[kStretch] = {};
    int i = 0;
    for (; i + kStretch <= count; i += kStretch)
        for (int k = 0; k < kStretch; ++k) {
            columns[i + k] |= row[i + k];
            ored[k] |= row[i + k];
        }
    quint32 all = 0;
    for (; i < count; ++i) {
        columns[i] |= row[i];
        all |= row[i];
    }
    for (quint32 part : ored)
        all |= part;
    return all;
}

} // namespace

QRect paintedRect(const QImage& image, QRect limit) {
    limit &= image.rect();
    if (limit.isEmpty())
        return QRect();
    // One plain pass: each row's pixels or-ed into their columns and into
    // the row's own.
    const int width = limit.width();
    std::vector<quint32> columns(static_cast<std::size_t>(width));
    int top = -1;
    int bottom = -1;
    for (int y = limit.top(); y <= limit.bottom(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y)) + limit.left();
        if (orInto(columns.data(), row, width) == 0)
            continue;
        if (top < 0)
            top = y;
        bottom = y;
    }
    if (top < 0)
        return QRect();
    int left = 0;
    while (columns[left] == 0)
        ++left;
    int right = width - 1;
    while (columns[right] == 0)
        --right;
    return QRect(QPoint(limit.left() + left, top), QPoint(limit.left() + right, bottom));
}

std::vector<Run> paintedRuns(const QImage& image, QPoint origin, QRect limit, int tileWidth) {
    enum : char { kEmpty = 0, kOpaque = 1, kMixed = 2 };
    std::vector<Run> runs;
    if (limit.isNull())
        limit = image.rect();
    limit &= image.rect();
    if (limit.isEmpty())
        return runs;
    // Blocks are counted from the left edge of `limit`, bands from its top.
    const int width = limit.width();
    const int height = limit.height();
    const int blocks = (width + kBlockWidth - 1) / kBlockWidth;
    // Per block: every bit set in any pixel (none: empty), and the bits set in
    // all of them (an alpha of 255: opaque). Plain reductions over a row of
    // the block, which the compiler turns into vector code.
    std::vector<quint32> any(blocks);
    std::vector<quint32> all(blocks);
    std::vector<char> kind(blocks);
    for (int top = 0; top < height; top += kBandHeight) {
        const int bottom = std::min(height, top + kBandHeight);
        std::fill(any.begin(), any.end(), 0u);
        std::fill(all.begin(), all.end(), ~0u);
        for (int y = top; y < bottom; ++y) {
            const auto* row =
                reinterpret_cast<const quint32*>(image.constScanLine(limit.top() + y)) +
                limit.left();
            for (int b = 0; b < blocks; ++b) {
                const quint32* pixel = row + b * kBlockWidth;
                const int count = std::min(kBlockWidth, width - b * kBlockWidth);
                quint32 ored = 0;
                quint32 anded = ~0u;
                for (int i = 0; i < count; ++i) {
                    ored |= pixel[i];
                    anded &= pixel[i];
                }
                any[b] |= ored;
                all[b] &= anded;
            }
        }
        for (int b = 0; b < blocks; ++b)
            kind[b] = any[b] == 0 ? kEmpty : qAlpha(all[b]) == 255 ? kOpaque : kMixed;
        for (int b = 0; b < blocks;) {
            if (kind[b] == kEmpty) {
                ++b;
                continue;
            }
            const int first = b;
            ++b;
            while (b < blocks && kind[b] == kind[first] &&
                   (tileWidth == 0 || b * kBlockWidth % tileWidth != 0))
                ++b;
            const int left = first * kBlockWidth;
            const int right = std::min(width, b * kBlockWidth);
            const QRect rect =
                QRect(left, top, right - left, bottom - top).translated(limit.topLeft());
            runs.push_back({rect.translated(origin), image.copy(rect), kind[first] == kOpaque});
        }
    }
    return runs;
}

namespace {

// Bands of rows; in each, the stretches of painted columns (gaps narrower than
// a few pixels bridged), each cut to the rows it paints.
constexpr int kSpriteBand = 16;
constexpr int kSpriteGap = 6;

} // namespace

std::vector<Run> sparseRuns(const QImage& image, QPoint origin) {
    std::vector<Run> runs;
    const int width = image.width();
    std::vector<quint32> columns(width);
    for (int top = 0; top < image.height(); top += kSpriteBand) {
        const int bottom = std::min(image.height(), top + kSpriteBand);
        std::fill(columns.begin(), columns.end(), 0u);
        for (int y = top; y < bottom; ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x)
                columns[x] |= row[x];
        }
        for (int x = 0; x < width;) {
            if (columns[x] == 0) {
                ++x;
                continue;
            }
            const int left = x;
            int right = x; // one past the last painted column
            while (x < width && x - right < kSpriteGap) {
                if (columns[x] != 0)
                    right = x + 1;
                ++x;
            }
            int first = -1;
            int last = -1;
            bool opaque = true;
            for (int y = top; y < bottom; ++y) {
                const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
                quint32 ored = 0;
                quint32 anded = ~0u;
                for (int i = left; i < right; ++i) {
                    ored |= row[i];
                    anded &= row[i];
                }
                if (ored == 0)
                    continue;
                if (first < 0)
                    first = y;
                last = y;
                opaque = opaque && qAlpha(anded) == 255;
            }
            // Rows without paint between painted ones are kept, and are not opaque.
            for (int y = first; y <= last && opaque; ++y) {
                const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
                for (int i = left; i < right && opaque; ++i)
                    opaque = qAlpha(row[i]) == 255;
            }
            const QRect rect(left, first, right - left, last - first + 1);
            runs.push_back({rect.translated(origin), image.copy(rect), opaque});
        }
    }
    return runs;
}

std::size_t bytesOf(const std::vector<Run>& runs) {
    std::size_t bytes = 0;
    for (const Run& run : runs)
        bytes += static_cast<std::size_t>(run.pixels.sizeInBytes());
    return bytes;
}

void composite(QPainter& canvas, const QTransform& toDevice, QPoint shift,
               const std::vector<Run>& runs) {
    if (runs.empty())
        return;
    canvas.save();
    canvas.setWorldTransform(toDevice);
    // A repaint of part of a widget clips to that part: the runs outside it
    // are passed over here, each would cost a call that draws nothing.
    constexpr int kFar = 1 << 28;
    QRect visible(-kFar, -kFar, 2 * kFar, 2 * kFar);
    if (canvas.hasClipping())
        visible &= canvas.clipBoundingRect().toAlignedRect();
    if (const QRegion system = canvas.paintEngine()->systemClip(); !system.isEmpty())
        visible &= system.boundingRect();
    const QPainter::CompositionMode mode = canvas.compositionMode();
    for (const Run& run : runs) {
        if (!visible.intersects(run.at.translated(shift)))
            continue;
        if (mode == QPainter::CompositionMode_SourceOver)
            canvas.setCompositionMode(run.opaque ? QPainter::CompositionMode_Source
                                                 : QPainter::CompositionMode_SourceOver);
        canvas.drawImage(shift + run.at.topLeft(), run.pixels);
    }
    canvas.restore();
}

void compositeInto(QPainter& target, QPoint origin, const QRegion& clip,
                   const std::vector<Run>& runs) {
    const QRect bounds = clip.boundingRect();
    target.setClipRegion(clip);
    for (const Run& run : runs) {
        const QRect at = run.at.translated(-origin);
        if (!bounds.intersects(at))
            continue;
        target.setCompositionMode(run.opaque ? QPainter::CompositionMode_Source
                                             : QPainter::CompositionMode_SourceOver);
        target.drawImage(at.topLeft(), run.pixels);
    }
}

namespace {

// An image of `size` in the memory of `spare` (taken) if it is large enough
// and held nowhere else, else in a new image somewhat larger, so that the
// reach of parts that follow a reading may grow a little before it is made
// again; `kept` holds the memory. Over a few megabytes at a device pixel
// ratio of 2, each new one would be mapped, faulted in and given back again.
QImage blankIn(QSize size, QImage& spare, QImage& kept) {
    constexpr auto kFormat = QImage::Format_ARGB32_Premultiplied;
    QImage memory = std::exchange(spare, QImage());
    if (memory.format() != kFormat || memory.width() < size.width() ||
        memory.height() < size.height() || !memory.isDetached()) {
        const auto roomy = [](int side) { return (side + side / 8 + 15) / 16 * 16; };
        memory = QImage(roomy(size.width()), roomy(size.height()), kFormat);
        if (memory.isNull())
            return QImage(size, kFormat);
    }
    uchar* const bits = memory.bits();
    const qsizetype stride = memory.bytesPerLine();
    kept = memory;
    // The picture holds the memory too, wherever it goes.
    auto* const held = new QImage(std::move(memory));
    return QImage(
        bits, size.width(), size.height(), stride, kFormat,
        [](void* image) { delete static_cast<QImage*>(image); }, held);
}

} // namespace

RunPicture drawRun(QSize size, const QTransform& onto, bool findReach,
                   const std::function<void(QPainter&)>& parts, const std::vector<Run>& under,
                   QPoint origin, QImage* spare) {
    RunPicture picture;
    const QRect whole(QPoint(), size);
    picture.at = whole;
    if (findReach) {
        PaintReach reach(size);
        QPainter finder(&reach);
        finder.setRenderHint(QPainter::Antialiasing);
        finder.setTransform(onto);
        parts(finder);
        finder.end();
        picture.at = reach.reach() & whole;
    }
    if (picture.at.isEmpty())
        return picture;
    picture.pixels = spare ? blankIn(picture.at.size(), *spare, picture.kept)
                           : QImage(picture.at.size(), QImage::Format_ARGB32_Premultiplied);
    picture.pixels.fill(Qt::transparent);
    QPainter recorder(&picture.pixels);
    if (!under.empty()) {
        // Over nothing, composited as they are: their very pixels.
        compositeInto(recorder, origin + picture.at.topLeft(), QRegion(picture.pixels.rect()),
                      under);
        recorder.setClipping(false);
        recorder.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    recorder.setRenderHint(QPainter::Antialiasing);
    recorder.setTransform(onto * QTransform::fromTranslate(-picture.at.x(), -picture.at.y()));
    parts(recorder);
    return picture;
}

} // namespace talvero::crossflow
