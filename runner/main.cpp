// The desktop runner: starts the Qt application and hands the command line to
// the application library. Closing the one window ends the process.

#include "app.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("TALVERO"));
    QApplication::setApplicationName(QStringLiteral("TALVERO SCADA"));
    QApplication::setDesktopFileName(QStringLiteral("talvero-scada"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
    return talveroAppMain(argc, argv);
}
