// The yardstick of bench_startup: a bare Qt Widgets program that shows one
// empty window and reports its first frame the way the console's probe does.

#include "bench_first_frame.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    talvero::bench::FirstFrame probe;
    app.installEventFilter(&probe);
    QWidget window;
    window.show();
    return app.exec();
}
