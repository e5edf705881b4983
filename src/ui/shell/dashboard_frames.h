#pragma once
// Per-frame timings of a window, in the two parts the frame-timing record
// reports: build (the host's work between two frames: motion ticks and page
// refreshes) and raster (repainting and flushing the window for the frame).
// UI thread only; the probe does nothing until a callback is set.

#include "ui/shell/audit.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QWidget;
class QWindow;

namespace talvero {

class FrameTimingProbe : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const std::vector<FrameTiming>&)>;

    explicit FrameTimingProbe(QObject* parent = nullptr);
    ~FrameTimingProbe() override;

    // An empty callback stops the reports.
    void setCallback(Callback callback) { callback_ = std::move(callback); }
    bool active() const { return static_cast<bool>(callback_); }

    // Watches the update requests of `window` (a top-level widget).
    void attach(QWidget* window);

    // Times the enclosing block as build work of the coming frame.
    class BuildScope {
    public:
        explicit BuildScope(FrameTimingProbe& probe);
        ~BuildScope();
        BuildScope(const BuildScope&) = delete;
        BuildScope& operator=(const BuildScope&) = delete;

        // The block led to no frame (a motion tick over a still picture): its
        // time is not counted into the next frame that is drawn.
        void discard() { discarded_ = true; }

    private:
        FrameTimingProbe& probe_;
        QElapsedTimer timer_;
        bool discarded_ = false;
    };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void detach();

    Callback callback_;
    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    qint64 pendingBuildNanos_ = 0;
    int buildDepth_ = 0;
};

} // namespace talvero
