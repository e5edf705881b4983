// Opens the history in the folder given, offers it a few samples, and prints
// what the store made of it: a process of its own for tests that need other
// rights than the test's (a folder the superuser could still write).
//
//   history-probe <folder>
//   state <opening|recording|reading|stopped>
//   notice <the last notice, or nothing>
//   notices <how many were given>

#include "services/history_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <cstdio>

using namespace talvero;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: history-probe <folder>\n");
        return 2;
    }
    HistoryStore::Options options;
    options.directory = QString::fromLocal8Bit(argv[1]);
    options.flushInterval = std::chrono::milliseconds(100);
    HistoryStore store(options);
    int notices = 0;
    QObject::connect(&store, &HistoryStore::noticeRaised, [&notices] { ++notices; });
    const int series = store.series("probe", SourceMode::LocalPreview);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 3; ++i)
        store.append(series, now + i * 1000, i);
    QDeadlineTimer opened(std::chrono::seconds(20));
    while (store.state() == HistoryStore::State::Opening && !opened.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // A few flush intervals more: time for a write to fail, or a notice to repeat.
    QDeadlineTimer settle(std::chrono::milliseconds(500));
    while (!settle.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    static const char* const kStates[] = {"opening", "recording", "reading", "stopped"};
    std::printf("state %s\nnotice %s\nnotices %d\n", kStates[int(store.state())],
                store.notice().toUtf8().constData(), notices);
    return 0;
}
