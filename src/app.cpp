#include "app.h"

#include "launch.h"
#include "services/console.h"
#include "services/history_file.h"
#include "services/history_store.h"
#include "ui/admin/administration.h"
#include "ui/admin/transfer_actions.h"
#include "ui/shell/dashboard.h"
#include "ui/shell/scada_app.h"
#include "ui/style/theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <cstdio>
#include <qcoro/qcorotimer.h>
#include <unistd.h>

namespace {

// The import of an access file named on the command line, run on the
// administration page as if its button had been pressed with that file chosen.
QCoro::Task<> importAccessOnLaunch(QPointer<talvero::Dashboard> host, QString path) {
    using namespace std::chrono_literals;
    // The page host loads the link's stored settings first and only then hands
    // its id to the API client; the import must replace those settings, not
    // be overwritten by them.
    for (int wait = 0; wait < 300 && host && host->console()->clientId().isEmpty(); ++wait)
        co_await QCoro::sleepFor(50ms);
    if (!host)
        co_return;
    if (host->page() != 3)
        host->setPage(3);
    auto* page = qobject_cast<talvero::Administration*>(host->currentPage());
    if (!page)
        co_return;
    page->run([page, path] { return talvero::importPortableClient(*page, path); });
}

} // namespace

extern "C" int talveroExportHistoryMain(int argc, char** argv) {
    using namespace talvero;
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return exportHistory(
        arguments,
        QDir(HistoryStore::defaultDirectory()).filePath(QLatin1String(HistoryFile::kFileName)),
        stdout, stderr);
}

extern "C" int talveroAppMain(int argc, char** argv) {
    using namespace talvero;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        qFatal("talveroAppMain needs a QApplication");
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    if (arguments.contains(QLatin1String(kExportHistoryFlag)))
        return talveroExportHistoryMain(argc, argv);

    applyTheme(*app);
    // The window is built only after the session line was read (or given up on).
    const LaunchOptions options = parseLaunchOptions(
        arguments, [] { return readSessionLine(STDIN_FILENO, kSessionReadLimit); });

    ScadaApp window(options);
    if (options.demoAlarm)
        window.dashboard()->source()->setDemoAlarm(true);
    window.show();
    if (options.importAccess)
        importAccessOnLaunch(window.dashboard(),
                             QFileInfo(*options.importAccess).absoluteFilePath());
    return app->exec();
}
