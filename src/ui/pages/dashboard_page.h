#pragma once
// What the page host hands its pages: the inputs of one rebuild, the objects a
// page may operate, and the drawing widget that follows the motion animation.

#include "model/plant.h"
#include "ui/shell/dashboard_sources.h"

#include <QObject>
#include <QRegion>
#include <QSize>
#include <QWidget>
#include <functional>
#include <optional>

namespace talvero {

class AlarmMonitor;
class DashboardLink;
class ServerConsole;
struct TrendReading;

// The inputs of one rebuild. Pages keep nothing else between rebuilds.
struct PageInputs {
    PlantSnapshot snapshot;
    SourceMode mode;
    double flow; // the link's "flow_m3_s", NaN when it has none
    QSize windowSize;

    bool localPreview() const { return mode == SourceMode::LocalPreview; }
};

// Relays the page host's repeating motion animation: ticked() once per
// animation frame, value() from 0 to 1 every 3 seconds.
class MotionTicks : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    double value() const { return value_; }
    void advance(double value) {
        value_ = value;
        drew_ = false;
        emit ticked();
    }
    // A listener asks for something to be drawn on this tick.
    void drawing() { drew_ = true; }
    // Whether the last tick asked for anything to be drawn: a still picture does not.
    bool drewOnLastTick() const { return drew_; }

signals:
    void ticked();

private:
    double value_ = 0;
    bool drew_ = false;
};

// What a page may reach on the page host. Nothing here is owned by the page:
// the page host owns and disposes all of it.
struct PageContext {
    SimulationSource* source = nullptr; // toggled only in the local preview
    MotionTicks* motion = nullptr;
    // The drawings' phase: the demo motion clock in network-demo mode, else the motion value.
    std::function<double()> phase;
    ServerConsole* console = nullptr;
    DashboardLink* link = nullptr;
    // The launch's join request while the administration page has not taken it up yet.
    bool joinDemo = false;
    // Called once by the administration page when it takes the join up, so that a
    // later rebuild never repeats it. Does not rebuild.
    std::function<void()> joinTaken;
    // Opens the trend of a reading over the window (none: readings open nothing).
    std::function<void(const TrendReading&)> openTrend;
    // The alarms and their history (none: the journal has no alarms view).
    AlarmMonitor* alarms = nullptr;
    // The width the page is expected to get once laid out, in logical pixels (0:
    // not known). A page whose layout depends on its width builds that layout
    // first, and builds again only when the width it gets says otherwise.
    int expectedWidth = 0;
};

// A page of the page host: built once per page switch, then refreshed from the
// inputs of every rebuild.
class DashboardPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void refresh(const PageInputs& inputs) = 0;
};

// A drawing that follows the motion animation without touching the rest of
// the page: it is opaque, so only its own area is repainted. The phase is
// sampled once per motion tick (so a motion clock keeps its course whether or
// not anything is drawn); a tick repaints only what differs between the phase
// drawn and the new one, and nothing at all when the picture stands still.
class DrawingWidget : public QWidget {
    Q_OBJECT
public:
    using Paint = std::function<void(QPainter&, const QSizeF&, double phase)>;
    // The part of a drawing of the given size that differs between two phases,
    // in widget pixels; empty when both phases draw the same picture.
    using Damage = std::function<QRegion(const QSizeF&, double from, double to)>;

    DrawingWidget(const PageContext& context, QWidget* parent = nullptr);

    // Replaces what is painted (a painter over this rebuild's snapshot) and
    // repaints the whole drawing. Without `damage` every tick repaints it all.
    void setPaint(Paint paint, Damage damage = {});

    // The phase the drawing is painted at.
    double phase();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void motionTick();

    PageContext context_;
    Paint paint_;
    Damage damage_;
    std::optional<double> phase_;
};

// Has `drawing` paint a `Painter` over `snapshot`, repainting on motion ticks
// only what the painter reports as changed. `drawn` is the snapshot painted so
// far: a reading that changes nothing drawn leaves the picture as it is.
template <typename Painter>
void drawSnapshot(DrawingWidget* drawing, std::optional<PlantSnapshot>& drawn,
                  const PlantSnapshot& snapshot) {
    if (drawn && Painter::samePicture(*drawn, snapshot))
        return;
    drawn = snapshot;
    drawing->setPaint(
        [snapshot](QPainter& painter, const QSizeF& size, double phase) {
            Painter(snapshot, phase).paint(painter, size);
        },
        // What changes between two phases does not depend on the painter's own
        // phase: one painter answers for every tick of this snapshot.
        [changes = Painter(snapshot, 0.0)](const QSizeF& size, double from, double to) {
            return changes.changedBetween(size, from, to);
        });
}

} // namespace talvero
