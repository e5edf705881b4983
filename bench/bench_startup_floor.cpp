// The floor under bench_startup: a program that loads everything the console
// links (Qt Widgets and Network, QCoro, OpenSSL, SQLite, libmosquitto and the
// application library) and shows one label in the console's font, reporting
// its first frame the way the console's probe does. What the console takes
// beyond this is its own work; what this takes beyond the bare program is the
// price of its libraries and of setting text at all (the font configuration,
// one font).

#include "bench_first_frame.h"
#include "ui/style/theme.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    talvero::bench::FirstFrame probe;
    app.installEventFilter(&probe);
    QLabel label(QStringLiteral("TALVERO SCADA"));
    // From the application library, which is therefore loaded as the console's is.
    label.setFont(talvero::theme::font(19, QFont::DemiBold));
    label.show();
    return app.exec();
}
