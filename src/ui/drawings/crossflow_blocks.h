#pragma once
// The crossflow drawing's images of parts, kept as runs of blocks: how a part
// is drawn alone into an image, how the blocks that hold pixels are found in
// one, and how they are composited. Shared by the layers and their workers;
// reentrant, no state of their own.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTransform>
#include <cstddef>
#include <functional>
#include <vector>

class QPainter;
class QRegion;

namespace talvero::crossflow {

// A stretch of a layer, kept as its own image: blended, or (when every pixel is
// opaque) copied.
struct Run {
    QRect at; // in the layer's device pixels; the size is the image's
    QImage pixels;
    bool opaque;
};

// Blocks of a layer that are entirely transparent are skipped when it is
// composited, entirely opaque ones are copied instead of blended (the same
// result, at the cost of a copy); neighbouring blocks of a kind go in one call.
inline constexpr int kBandHeight = 32;
inline constexpr int kBlockWidth = 64;

// The smallest rectangle within `limit` that holds every pixel of `image` there
// that is not fully transparent.
QRect paintedRect(const QImage& image, QRect limit);
// The painted blocks of `image` within `limit` (all of it by default), at
// `origin` plus their place in it: bands of kBandHeight rows from the top of
// `limit`, blocks of kBlockWidth columns from its left edge. With a
// `tileWidth` (a multiple of kBlockWidth), no run crosses a multiple of it
// from that edge.
std::vector<Run> paintedRuns(const QImage& image, QPoint origin, QRect limit = {},
                             int tileWidth = 0);
// The painted pixels of a moving part's image, kept tight: small parts (belt
// marks, streaks, bolts) cover a few pixels each, far apart, across a large
// rectangle.
std::vector<Run> sparseRuns(const QImage& image, QPoint origin);
std::size_t bytesOf(const std::vector<Run>& runs);
// Draws the runs at their device pixels moved by `shift`.
void composite(QPainter& canvas, const QTransform& toDevice, QPoint shift,
               const std::vector<Run>& runs);
// Composites `runs` (at layer pixels, less `origin`) into `target` within `clip`.
void compositeInto(QPainter& target, QPoint origin, const QRegion& clip,
                   const std::vector<Run>& runs);

// One run of still parts drawn alone, over nothing: `pixels` cover where it
// may have painted, `at` in the layer area's device pixels.
struct RunPicture {
    QImage pixels;
    QRect at;
    // The memory `pixels` lies in when drawn into an image kept from one
    // change to the next (see drawRun's `spare`), to keep for the next.
    QImage kept;
};

// Draws `parts` alone through `onto` (design units to pixels of the layer
// area, of `size`) into an image of only where they may reach, found first by
// drawing their geometry on a PaintReach; without `findReach`, of the whole
// area. Drawn a whole number of device pixels off, they give the pixels that
// drawing them over the whole area gives (the tests compare the two). With
// `under` (runs at the layer area's pixels moved by `origin`), they are drawn
// over its pixels there instead of over nothing. With `spare`, for parts drawn
// anew at every change of a reading: they are drawn into the memory of the
// image taken from *spare when it is large enough and held nowhere else, else
// into a new one with room to grow, which the picture's `kept` holds.
RunPicture drawRun(QSize size, const QTransform& onto, bool findReach,
                   const std::function<void(QPainter&)>& parts, const std::vector<Run>& under = {},
                   QPoint origin = {}, QImage* spare = nullptr);

} // namespace talvero::crossflow
