// Opening the two viewers of the server cards over large replies, on a shown
// 1280x800 window at device pixel ratio 1: from the dialog's construction to
// the first paint of its text. The median of 9 openings after one warm-up;
// wall-clock (_ms) and the UI thread's own processor time (_cpu_ms, which the
// load of other processes on the machine does not inflate).
//
//   archive_viewer_open_ms   "Записи SQLite" over 200 rows of 2.2 KB (450 KB)
//   log_viewer_open_ms       "Журнал самого Mosquitto" over 5 000 lines

#include "common/json.h"
#include "ui/admin/viewer_dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace talvero;

namespace {

constexpr int kRuns = 9;
constexpr qint64 kPaintLimitMs = 10000;

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Counts the paints of one widget.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// A compact JSON payload of about 2.2 KB: no space to break a line at.
std::string payload(int row) {
    std::string text = "{\"seq\":" + std::to_string(row) + ",\"values\":[";
    for (int i = 0; text.size() < 2180; ++i)
        text += (i ? "," : "") + std::to_string(1000 + (row * 37 + i * 11) % 9000) + ".25";
    return text + "]}";
}

Json archiveRows() {
    Json rows = Json::array();
    for (int i = 0; i < 200; ++i)
        rows.push_back(Json{{"path", "ГЭС/тест/scada/ST1/telemetry/test/value"},
                            {"origin", "mqtt"},
                            {"topic", "scada/ST1/telemetry/test/value"},
                            {"payload", payload(i)}});
    return rows;
}

Json logRows() {
    Json rows = Json::array();
    for (int i = 0; i < 5000; ++i)
        rows.push_back(Json{{"line", std::to_string(1700000000 + i) +
                                         ": New client connected from 127.0.0.1:" +
                                         std::to_string(40000 + i % 20000) + " as observer-" +
                                         std::to_string(i) + " (p2, c1, k60, u'observer')."}});
    return rows;
}

struct Figures {
    double wall;
    double cpu;
};

// Opens a viewer made by `make` on `host` until its text has painted once.
Figures opening(QWidget& host, const std::function<OverlayDialog*(QWidget*)>& make,
                const std::function<QPlainTextEdit*(OverlayDialog*)>& text) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int run = 0; run <= kRuns; ++run) {
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuMs();
        OverlayDialog* dialog = make(&host);
        PaintWatch watch(text(dialog)->viewport());
        dialog->open();
        while (watch.paints == 0 && clock.elapsed() < kPaintLimitMs)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        const double cpuMs = threadCpuMs() - cpuStart;
        if (watch.paints == 0)
            std::fprintf(stderr, "the viewer did not paint within %lld ms\n", kPaintLimitMs);
        if (run > 0) {
            wall.push_back(ms);
            cpu.push_back(cpuMs);
        }
        dialog->accept();
        delete dialog;
        QApplication::processEvents();
    }
    return {median(wall), median(cpu)};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget host;
    host.resize(1280, 800);
    host.show();
    QApplication::processEvents();

    const Json archive = archiveRows();
    const Figures archiveFigures = opening(
        host, [&](QWidget* parent) { return new ArchiveViewerDialog(parent, archive); },
        [](OverlayDialog* dialog) { return static_cast<ArchiveViewerDialog*>(dialog)->text(); });
    std::printf("archive_viewer_open_ms %.1f ms\n", archiveFigures.wall);
    std::printf("archive_viewer_open_cpu_ms %.1f ms\n", archiveFigures.cpu);

    const Json log = logRows();
    const Figures logFigures = opening(
        host, [&](QWidget* parent) { return new LogViewerDialog(parent, log); },
        [](OverlayDialog* dialog) { return static_cast<LogViewerDialog*>(dialog)->text(); });
    std::printf("log_viewer_open_ms %.1f ms\n", logFigures.wall);
    std::printf("log_viewer_open_cpu_ms %.1f ms\n", logFigures.cpu);
    std::printf("viewer_device_pixel_ratio %.1f x\n", host.devicePixelRatioF());
    return 0;
}
