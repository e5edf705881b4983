#include "ui/shell/dashboard_frames.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace talvero {

FrameTimingProbe::FrameTimingProbe(QObject* parent) : QObject(parent) {}

FrameTimingProbe::~FrameTimingProbe() {
    detach();
}

void FrameTimingProbe::detach() {
    if (window_)
        window_->removeEventFilter(this);
    if (handle_)
        handle_->removeEventFilter(this);
}

void FrameTimingProbe::attach(QWidget* window) {
    if (window == window_ && window->windowHandle() == handle_)
        return;
    detach();
    window_ = window;
    handle_ = window->windowHandle();
    // Depending on the platform the request reaches the widget or its window.
    window_->installEventFilter(this);
    if (handle_)
        handle_->installEventFilter(this);
}

FrameTimingProbe::BuildScope::BuildScope(FrameTimingProbe& probe) : probe_(probe) {
    if (probe_.buildDepth_++ == 0)
        timer_.start();
}

FrameTimingProbe::BuildScope::~BuildScope() {
    // Nested scopes (a refresh inside a tick) count once.
    if (--probe_.buildDepth_ == 0 && !discarded_)
        probe_.pendingBuildNanos_ += timer_.nsecsElapsed();
}

bool FrameTimingProbe::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::UpdateRequest || !callback_)
        return false;
    // Deliver the request here, inside the stopwatch, and keep it from being
    // delivered a second time.
    QElapsedTimer raster;
    raster.start();
    watched->event(event);
    const FrameTiming timing{pendingBuildNanos_ / 1000, raster.nsecsElapsed() / 1000};
    pendingBuildNanos_ = 0;
    callback_({timing});
    return true;
}

} // namespace talvero
