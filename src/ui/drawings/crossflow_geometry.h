#pragma once
// Pure geometry of the crossflow unit drawing: the isometric projection, the
// belt spans, the gate linkage and where a shaft shows through its bearings.
// No state, no painting; safe from any thread.

#include <QPointF>
#include <QSizeF>
#include <array>
#include <utility>
#include <vector>

namespace talvero {

struct CrossflowGeometry {
    // World (x, y horizontal, z up) to the 2040 x 1660 design frame.
    static QPointF project(double x, double y, double z);
    // Outer common tangents of the two pulleys in the x-z plane, lower span
    // first, then the upper; each pair is (point on large pulley, point on small
    // one) given as (x, z).
    static std::array<std::pair<QPointF, QPointF>, 2> beltTangents();
};

// How the 2040 x 1660 design frame is fitted into a box: uniform scale, then
// centred (letter-boxed, never distorted).
struct CrossflowFit {
    double scale;
    QPointF offset;
};
CrossflowFit crossflowFit(const QSizeF& size);

// Gate, lever, rod and cylinder positions for one gate opening, in the turbine's
// profile plane (u, v). A non-finite opening counts as closed; others are
// clamped to 0 ... 100 %.
class GateLinkage {
public:
    explicit GateLinkage(double opening);

    double opening() const { return opening_; }
    static QPointF hinge() { return {108, 230}; }
    static QPointF anchor() { return {20, 12}; }
    // Height of the gate tip when closed: the throat's lower edge.
    static double throatBottom();

    double angle() const; // radians, -80 deg closed ... -25 deg open
    QPointF tip() const;
    double gap() const;
    QPointF pin() const;
    double cylinderLength() const;
    QPointF barrelEnd() const;

private:
    double opening_;
};

// One piece of a shaft that passes through pillow blocks: either a plain run or
// the short run drawn clipped to the bore openings of the bearing at `support`.
struct ShaftRun {
    double y0;
    double y1;
    bool inBearing;
    double support;
};

// The pieces drawn for a shaft from y0 to y1 through bearings at `supports`.
std::vector<ShaftRun> shaftRuns(std::vector<double> supports, double y0, double y1);

} // namespace talvero
