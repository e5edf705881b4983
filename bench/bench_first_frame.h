#pragma once
// The start-up benchmarks' programs report their first painted frame alike:
// once an update request has been handled (the frame is painted and flushed
// while it is delivered), "first-frame" on standard output and an immediate
// exit, so that tearing down counts for nothing. Header-only: the bare
// program links Qt Widgets alone.

#include <QEvent>
#include <QObject>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace talvero::bench {

class FirstFrame : public QObject {
public:
    // With `painted`, the first frame after the widget of that object name has
    // painted; otherwise the very first frame.
    explicit FirstFrame(QString painted = {})
        : painted_(std::move(painted)), seen_(painted_.isEmpty()) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && watched->objectName() == painted_)
            seen_ = true;
        if (event->type() != QEvent::UpdateRequest)
            return false;
        watched->event(event);
        if (seen_) {
            std::fputs("first-frame\n", stdout);
            std::fflush(stdout);
            std::_Exit(0);
        }
        return true;
    }

private:
    QString painted_;
    bool seen_;
};

} // namespace talvero::bench
