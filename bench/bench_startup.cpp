// Start-up time: from starting the process to the first frame that holds the
// mechanical page's drawing (page 0, the local preview with the unit running,
// a 1920x1080 window on the offscreen platform), against a bare Qt Widgets
// program that shows one empty window of the same size. Each is started 10
// times, one after the other; the figures are the medians of the wall time from
// starting the process until it reports its first frame.
//
// For information it also starts the floor under the console (bench_startup_floor:
// all of the console's libraries loaded and one label shown, the same size) as
// often, and reports it and what the console takes beyond it.
//
// Run without arguments it measures; with "--client" it is the console itself
// (the runner's start-up with a probe that reports the first frame and ends
// the process at once).

#include "bench_first_frame.h"
#include "bench_profile.h"
#include "app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRuns = 10;
constexpr int kStartLimitMs = 20000;
const char* const kWindowGeometry = "1920x1080+0+0";

int runClient(int argc, char** argv) {
    // As the runner starts the console.
    QApplication::setOrganizationName(QStringLiteral("TALVERO"));
    QApplication::setApplicationName(QStringLiteral("TALVERO SCADA"));
    QApplication::setDesktopFileName(QStringLiteral("talvero-scada"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(true);
    // The first frame that has the drawing painted into it.
    talvero::bench::FirstFrame probe(QStringLiteral("drawing"));
    app.installEventFilter(&probe);
    return talveroAppMain(argc, argv);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds from starting `program` until it writes its first line; -1 when
// it fails or takes longer than the limit.
double timeToFirstFrame(const QString& program, const QStringList& arguments,
                        const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    double elapsed = -1;
    while (clock.elapsed() < kStartLimitMs) {
        if (process.canReadLine()) {
            if (process.readLine().startsWith("first-frame"))
                elapsed = clock.nsecsElapsed() / 1e6;
            break;
        }
        if (process.state() == QProcess::NotRunning && !process.canReadLine())
            break;
        process.waitForReadyRead(50);
    }
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
        // The console sees its own options only.
        std::vector<char*> arguments{argv[0]};
        for (int i = 2; i < argc; ++i)
            arguments.push_back(argv[i]);
        int count = static_cast<int>(arguments.size());
        arguments.push_back(nullptr);
        return runClient(count, arguments.data());
    }

    // A throw-away profile (the started programs inherit it) set to the local
    // preview, as scripts/run.sh sets it up.
    const talvero::bench::ThrowAwayProfile profile;
    QCoreApplication app(argc, argv);
    const QDir config(profile.configPath());
    config.mkpath(QStringLiteral("TALVERO"));
    QFile settings(config.filePath(QStringLiteral("TALVERO/TALVERO SCADA.conf")));
    if (!settings.open(QIODevice::WriteOnly) || settings.write("[General]\nlocal_demo=true\n") < 0)
        return 1;
    settings.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    const QString self = QCoreApplication::applicationFilePath();
    const QString bare =
        QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_bare");
    const QString floor =
        QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_floor");
    const QStringList geometry{QStringLiteral("-qwindowgeometry"),
                               QString::fromLatin1(kWindowGeometry)};
    std::vector<double> client;
    std::vector<double> plain;
    std::vector<double> floored;
    // Alternating, so that a busy spell of the machine weighs on all alike.
    for (int run = 0; run < kRuns; ++run) {
        const double ms =
            timeToFirstFrame(self, QStringList{QStringLiteral("--client")} + geometry, environment);
        const double bareMs = timeToFirstFrame(bare, geometry, environment);
        const double floorMs = timeToFirstFrame(floor, geometry, environment);
        if (ms < 0 || bareMs < 0 || floorMs < 0) {
            std::fprintf(stderr, "no first frame reported\n");
            return 1;
        }
        client.push_back(ms);
        plain.push_back(bareMs);
        floored.push_back(floorMs);
    }
    const double clientMs = median(client);
    const double bareMs = median(plain);
    const double floorMs = median(floored);
    std::printf("startup_first_frame_ms %.1f ms\n", clientMs);
    std::printf("startup_bare_qt_first_frame_ms %.1f ms\n", bareMs);
    std::printf("startup_vs_bare_qt_ratio %.2f ratio\n", clientMs / bareMs);
    std::printf("startup_floor_first_frame_ms %.1f ms\n", floorMs);
    std::printf("startup_floor_vs_bare_qt_ratio %.2f ratio\n", floorMs / bareMs);
    std::printf("startup_beyond_floor_ms %.1f ms\n", clientMs - floorMs);
    return 0;
}
