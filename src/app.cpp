#include "app.h"

#include "launch.h"
#include "services/history_file.h"
#include "services/history_store.h"
#include "ui/shell/dashboard.h"
#include "ui/shell/scada_app.h"
#include "ui/style/theme.h"

#include <QApplication>
#include <QDir>
#include <cstdio>
#include <unistd.h>

extern "C" int talveroAppMain(int argc, char** argv) {
    using namespace talvero;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        qFatal("talveroAppMain needs a QApplication");
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    if (arguments.contains(QLatin1String(kExportHistoryFlag)))
        return exportHistory(
            arguments,
            QDir(HistoryStore::defaultDirectory()).filePath(QLatin1String(HistoryFile::kFileName)),
            stdout, stderr);

    applyTheme(*app);
    // The window is built only after the session line was read (or given up on).
    const LaunchOptions options = parseLaunchOptions(
        arguments, [] { return readSessionLine(STDIN_FILENO, kSessionReadLimit); });

    ScadaApp window(options);
    if (options.demoAlarm)
        window.dashboard()->source()->setDemoAlarm(true);
    window.show();
    return app->exec();
}
