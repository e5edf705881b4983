// The yardstick of bench_startup: a bare Qt Widgets program that shows one
// empty window and reports its first frame the way the console's probe does.

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

class FirstFrame : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest)
            return false;
        watched->event(event);
        std::fputs("first-frame\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstFrame probe;
    app.installEventFilter(&probe);
    QWidget window;
    window.show();
    return app.exec();
}
