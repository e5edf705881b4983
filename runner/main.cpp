// The desktop runner: starts the Qt application and hands the command line to
// the application library. Closing the one window ends the process.

#include "app.h"
#include "talvero_version.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Answers --help and --version with plain stdio, then builds one of two Qt application objects: a
// QCoreApplication for the history export or a QApplication for the window. The scan in main only
// looks for these three flags; the arguments then go on to the library call, whose result becomes
// the exit code.
constexpr const char* kUsage =
    "Usage: talvero-scada [--admin] [--admin-session-stdin] [--join-demo]\n"
    "                     [--import-access FILE] [--demo-alarm] [Qt options]\n"
    "       talvero-scada --export-history [--from ISO] [--to ISO] [--keys k1,k2] [--out FILE]\n"
    "       talvero-scada --help | --version\n"
    "\n"
    "The operator console of a small hydroelectric station: the unit live from MQTT\n"
    "telemetry, the station server's administration and its event journal.\n"
    "\n"
    "  --admin                open the administration page\n"
    "  --admin-session-stdin  read one session line from standard input (at most 3 s)\n"
    "                         and sign in to the station with it\n"
    "  --join-demo            join the station's running demo stream once signed in\n"
    "  --import-access FILE   import a portable client access file (*.talvero) on the\n"
    "                         administration page; its password is asked in the window\n"
    "  --demo-alarm           in the local preview, run bearing T3 over its alarm limit\n"
    "  --export-history       write the local history as CSV (standard output unless\n"
    "                         --out FILE) and exit, without a window or a display\n"
    "  --help                 print this text and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Qt options such as -platform and -geometry are accepted as well.\n";

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // The drawings make and drop images of a megabyte or more as readings
    // change. glibc's sliding mmap threshold soon serves blocks that large
    // from the heaps, where they leave holes that are kept: the live heap of
    // a console open all day stays flat while its RSS climbs by megabytes an
    // hour (measured under faults: about 4 MB in 8 minutes, 19 MB in half an
    // hour). A fixed threshold maps such blocks and gives them back whole.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    // Answered before the application exists, so they need no display.
    bool exportHistory = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--export-history") == 0)
            exportHistory = true;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("talvero-scada %s\n", TALVERO_VERSION);
            return 0;
        }
    }
    QApplication::setOrganizationName(QStringLiteral("TALVERO"));
    QApplication::setApplicationName(QStringLiteral("TALVERO SCADA"));
    QApplication::setApplicationVersion(QStringLiteral(TALVERO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("talvero-scada"));
    if (exportHistory) {
        // Writes a file and exits: no window, so no display is needed either.
        QCoreApplication core(argc, argv);
        return talveroExportHistoryMain(argc, argv);
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
    return talveroAppMain(argc, argv);
}
