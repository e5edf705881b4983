#pragma once
// What the page host hands its pages: the inputs of one rebuild, the objects a
// page may operate, and the drawing widget that follows the motion animation.

#include "model/plant.h"
#include "ui/shell/dashboard_sources.h"

#include <QObject>
#include <QSize>
#include <QWidget>
#include <functional>

namespace talvero {

class DashboardLink;
class ServerConsole;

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
        emit ticked();
    }

signals:
    void ticked();

private:
    double value_ = 0;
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
};

// A page of the page host: built once per page switch, then refreshed from the
// inputs of every rebuild.
class DashboardPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void refresh(const PageInputs& inputs) = 0;
};

// A drawing that repaints on every motion tick without touching the rest of
// the page: it is opaque, so only its own area is repainted.
class DrawingWidget : public QWidget {
    Q_OBJECT
public:
    using Paint = std::function<void(QPainter&, const QSizeF&, double phase)>;

    DrawingWidget(const PageContext& context, QWidget* parent = nullptr);

    // Replaces what is painted (a painter over this rebuild's snapshot).
    void setPaint(Paint paint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PageContext context_;
    Paint paint_;
};

} // namespace talvero
