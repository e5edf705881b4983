// Ingest rate of the telemetry link against mosquitto_sub, side by side on the same
// stream: a separate publisher sends numeric messages over 8 bound topics through a
// real broker on a loopback port; both receivers subscribe at QoS 1.

#include "bench_profile.h"
#include "common/json.h"
#include "services/dashboard_link.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/prctl.h>
#include <unistd.h>

using namespace talvero;

namespace {

// The stream counts as complete once payload 199999, one less than this count, is seen at the
// front of the link's message list.
constexpr long kMessages = 200000;
// One limit shared by the publisher's argument, mosquitto_sub's own timeout (-W) and the waits in
// main, which convert it to milliseconds.
constexpr int kLimitSeconds = 120;
// Queued by the broker while both receivers are held (kept short of the keep-alive limits).
constexpr long kBacklog = 50000;

// Runs the event loop in slices of up to 5 ms until the condition holds. The link's and the child
// processes' signals are delivered inside these slices, so flags set by their handlers can change
// between two checks. The condition is tested before the clock, so one that already holds succeeds
// whatever the limit; a condition that itself blocks can overrun the limit by its own duration.
bool spinUntil(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// This process's resident memory in kB, or -1 if it cannot be read. A line such as "VmRSS:   5120
// kB" loses its six-character label, is trimmed, and its first field gives 5120.
long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Binding to port 0 lets the system choose an unused port. The server closes when the function
// returns, which frees the port for the broker to listen on.
quint16 freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Starts a helper process with its standard output sent to a file, or discarded by default, so
// nothing here has to read a pipe while measuring. The caller owns the process, and destroying the
// QProcess kills it if it still runs.
std::unique_ptr<QProcess> child(const QString& program, const QStringList& arguments,
                                const QString& output = QProcess::nullDevice()) {
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(output);
    process->setProgram(program);
    process->setArguments(arguments);
    // Runs in the child between fork and exec. The setting survives the exec, so the kernel kills
    // the helper if the benchmark dies without cleaning up.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start();
    process->waitForStarted(5000);
    return process;
}

// The Unix time in ms of the last of `count` stamps mosquitto_sub wrote, or -1.
qint64 lastStampMs(const QString& path, long count) {
    QFile stamps(path);
    if (!stamps.open(QIODevice::ReadOnly))
        return -1;
    QList<QByteArray> lines = stamps.readAll().split('\n');
    // The newline after the last stamp leaves an empty piece after the split; it must go before
    // the lines are counted.
    lines.removeAll(QByteArray());
    // A short count means messages were missed or the subscriber timed out, and the last stamp
    // would then not mark the end of the stream.
    if (lines.size() != count) {
        std::fprintf(stderr, "mosquitto_sub stamped %lld of %ld messages\n",
                     static_cast<long long>(lines.size()), count);
        return -1;
    }
    // Stamps are seconds with a fraction: 1700000000.5 becomes 1700000000500.
    return qint64(lines.last().toDouble() * 1000.0);
}

void figure(const char* name, double value, const char* unit) {
    std::printf("%s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8()); // no VPN service here
    const talvero::bench::ThrowAwayProfile profile;
    const quint16 port = freePort();
    QFile config(dir.path() + QStringLiteral("/mosquitto.conf"));
    config.open(QIODevice::WriteOnly);
    // The queue limit is far above kBacklog, so the broker can hold the whole catch-up backlog for
    // a stopped receiver instead of dropping messages.
    QByteArray text = "persistence false\nlog_dest none\nmax_queued_messages 1000000\nmax_inflight_messages 1000\n";
    // Started as root, mosquitto switches to an unprivileged account unless the configuration
    // names root.
    if (::geteuid() == 0)
        text += "user root\n";
    text += "listener " + QByteArray::number(port) + " 127.0.0.1\nallow_anonymous true\n";
    config.write(text);
    config.close();
    auto broker = child(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), config.fileName()});
    // Each try uses a fresh socket, since the broker may not be listening yet and a refused
    // attempt has to be repeated.
    if (!spinUntil([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(100);
        }, 10000)) {
        std::fprintf(stderr, "broker did not start\n");
        return 1;
    }

    DashboardLink link;
    Json settings = DashboardLink::defaultSettings();
    settings["port"] = port;
    settings["filters"] = Json::array({"bench/#"});
    Json bindings = Json::object();
    // Binding names count from 1 and topics from 0: t1 is bound to bench/t0, t8 to bench/t7.
    for (int i = 0; i < 8; ++i)
        bindings["t" + std::to_string(i + 1)] = "bench/t" + std::to_string(i);
    settings["bindings"] = bindings;
    bool failed = false;
    // The lambda takes parameters instead of captures because a coroutine keeps its parameters in
    // its own frame, while captures would die with this temporary lambda at the end of the
    // statement. The link and the flag are references to locals of main, which outlive the wait
    // below.
    auto connecting = [](DashboardLink& l, Json s, bool& f) -> QCoro::Task<> {
        try {
            co_await l.connect(std::move(s), QString());
        } catch (const std::exception&) {
            f = true;
        }
    }(link, settings, failed);
    // A failed attempt ends the wait at once instead of using up the 20 s; the second test of the
    // flag then turns it into an error.
    if (!spinUntil([&] { return link.connected() || failed; }, 20000) || failed) {
        std::fprintf(stderr, "link did not connect: %s\n", qPrintable(link.statusText()));
        return 1;
    }

    // mosquitto_sub stamps every message itself (%U: Unix time with nanoseconds), so its
    // finish time does not depend on this process's event loop.
    const QString stampsPath = dir.path() + QStringLiteral("/sub-stamps.txt");
    // It exits by itself after kMessages messages (-C), writing one stamp per line, which lets
    // lastStampMs check the count.
    auto subscriber = child(QStringLiteral("mosquitto_sub"),
                            {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                             QString::number(port), QStringLiteral("-q"), QStringLiteral("1"),
                             QStringLiteral("-t"), QStringLiteral("bench/#"), QStringLiteral("-C"),
                             QString::number(kMessages), QStringLiteral("-W"),
                             QString::number(kLimitSeconds), QStringLiteral("-F"), QStringLiteral("%U\\n")},
                            stampsPath);
    QThread::msleep(500); // both subscriptions in place before the first message

    const QString last = QString::number(kMessages - 1);
    long notifications = 0;
    long rssAtQuarter = -1;
    long rssAfter = -1;
    qint64 linkDoneMs = -1;
    QElapsedTimer clock;
    // One notification may cover several messages, so only the front entry is looked at. The
    // quarter mark is therefore a threshold (50000 or more), as that exact payload may never be at
    // the front. The -1 guards keep the first reading of each figure.
    QObject::connect(&link, &DashboardLink::changed, &link, [&] {
        ++notifications;
        if (link.messages().empty())
            return;
        const long newest = link.messages().front().payload.toLong();
        if (rssAtQuarter < 0 && newest >= kMessages / 4)
            rssAtQuarter = residentKb();
        if (linkDoneMs < 0 && link.messages().front().payload == last) {
            linkDoneMs = clock.elapsed();
            rssAfter = residentKb();
        }
    });
    const long rssBefore = residentKb();
    clock.start();
    // The link is timed by the monotonic clock, but mosquitto_sub's stamps are Unix times, so the
    // same start is also taken as one.
    const qint64 startEpochMs = QDateTime::currentMSecsSinceEpoch();
    auto publisher = child(QCoreApplication::applicationDirPath() + QStringLiteral("/mqtt_publisher"),
                           {QString::number(port), QString::number(kMessages), QString::number(kLimitSeconds)});
    qint64 subscriberDoneMs = -1;
    bool subscriberFinished = false;
    QObject::connect(subscriber.get(), &QProcess::finished, subscriber.get(),
                     [&] { subscriberFinished = true; });
    spinUntil([&] { return linkDoneMs >= 0 && subscriberFinished; }, kLimitSeconds * 1000);
    // A failed read gives -1, which stays negative after the subtraction and is caught by the
    // check for an incomplete stream.
    subscriberDoneMs = lastStampMs(stampsPath, kMessages) - startEpochMs;
    publisher->waitForFinished(5000);
    publisher->kill();
    subscriber->kill();

    // Catch-up: both receivers held while the broker queues a backlog, then released
    // together, so the receivers (not the publisher) set the pace.
    const QString catchupStamps = dir.path() + QStringLiteral("/catchup-stamps.txt");
    auto held = child(QStringLiteral("mosquitto_sub"),
                      {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                       QString::number(port), QStringLiteral("-q"), QStringLiteral("1"),
                       QStringLiteral("-t"), QStringLiteral("bench/#"), QStringLiteral("-C"),
                       QString::number(kBacklog), QStringLiteral("-W"),
                       QString::number(kLimitSeconds), QStringLiteral("-F"), QStringLiteral("%U\\n")},
                      catchupStamps);
    // The subscription must reach the broker before the process is stopped, or no backlog would be
    // queued for it.
    QThread::msleep(500);
    ::kill(pid_t(held->processId()), SIGSTOP);
    const QString backlogLast = QString::number(kBacklog - 1);
    qint64 catchupLinkMs = -1;
    // Unix time here, because the result is compared with the same release moment as the
    // subscriber's stamps.
    QObject::connect(&link, &DashboardLink::changed, &link, [&] {
        if (catchupLinkMs < 0 && !link.messages().empty() && link.messages().front().payload == backlogLast)
            catchupLinkMs = QDateTime::currentMSecsSinceEpoch();
    });
    {
        // Blocking on purpose: this thread handles no messages until the backlog is queued.
        QProcess backlog;
        backlog.start(QCoreApplication::applicationDirPath() + QStringLiteral("/mqtt_publisher"),
                      {QString::number(port), QString::number(kBacklog), QString::number(20)});
        backlog.waitForFinished(30000);
    }
    // Taken just before the subscriber resumes and this thread returns to its event loop, so both
    // catch-up rates start from one instant.
    const qint64 releasedMs = QDateTime::currentMSecsSinceEpoch();
    ::kill(pid_t(held->processId()), SIGCONT);
    bool heldFinished = false;
    QObject::connect(held.get(), &QProcess::finished, held.get(), [&] { heldFinished = true; });
    spinUntil([&] { return catchupLinkMs >= 0 && heldFinished; }, kLimitSeconds * 1000);
    const qint64 catchupSubMs = lastStampMs(catchupStamps, kBacklog);

    broker->kill();
    broker->waitForFinished(2000);
    if (linkDoneMs < 0 || subscriberDoneMs < 0 || subscriber->exitCode() != 0) {
        std::fprintf(stderr, "stream incomplete: link %lld ms, mosquitto_sub %lld ms (exit %d)\n",
                     static_cast<long long>(linkDoneMs), static_cast<long long>(subscriberDoneMs),
                     subscriber->exitCode());
        return 1;
    }
    // For example, 200000 messages in 2500 ms are 80000 msg/s.
    const double linkRate = kMessages / (double(linkDoneMs) / 1000.0);
    const double subRate = kMessages / (double(subscriberDoneMs) / 1000.0);
    figure("mqtt_ingest_msgs_per_s", linkRate, "msg/s");
    figure("mosquitto_sub_msgs_per_s", subRate, "msg/s");
    // Above 1, the link finished the stream sooner than mosquitto_sub.
    figure("mqtt_ingest_ratio_vs_mosquitto_sub", linkRate / subRate, "ratio");
    // From a quarter of the stream to its end: a per-message cost would show here.
    figure("mqtt_ingest_rss_growth_kb", double(rssAfter - rssAtQuarter), "kB");
    figure("mqtt_ingest_rss_before_stream_kb", double(rssBefore), "kB");
    figure("mqtt_ingest_journal_entries", double(link.messages().size()), "entries");
    figure("mqtt_ingest_notifications", double(notifications), "notifications");
    figure("mqtt_ingest_messages_per_notification", double(kMessages) / double(std::max(1L, notifications)), "msg");
    // An incomplete catch-up drops only these three figures; the program still exits with 0.
    if (catchupLinkMs >= 0 && catchupSubMs >= 0) {
        const double linkCatchup = kBacklog / (double(catchupLinkMs - releasedMs) / 1000.0);
        const double subCatchup = kBacklog / (double(catchupSubMs - releasedMs) / 1000.0);
        figure("mqtt_catchup_msgs_per_s", linkCatchup, "msg/s");
        figure("mosquitto_sub_catchup_msgs_per_s", subCatchup, "msg/s");
        figure("mqtt_catchup_ratio_vs_mosquitto_sub", linkCatchup / subCatchup, "ratio");
    } else {
        std::fprintf(stderr, "catch-up incomplete\n");
    }
    link.dispose();
    return 0;
}
