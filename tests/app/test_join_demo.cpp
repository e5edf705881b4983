// The real talvero-scada binary with --admin-session-stdin --join-demo, as
// scripts/demo.sh starts it: a session on standard input, the stand-in station
// with its TLS Mosquitto and demo publisher, the stand-in VPN service. The
// join form is answered with the keyboard (xdotool) on an Xvfb display of the
// test's own; the page host's render records then show the frames the
// stand-in published, in network-demo mode, fresh, and the join went out once.

#include "common/json.h"
#include "model/linux_demo.h"
#include "services/console.h"
#include "support/station_sim_fixture.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <map>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// ASCII: typed by xdotool through the keyboard map of the X server.
const QString kSecond = QStringLiteral("demo-second-2");
const char* kJoinTitle = "Подключение и Старт клиента • Linux-имитация";

// The audit records of one process's standard output, by kind.
class Records {
public:
    explicit Records(QProcess& process) : process_(process) {}

    std::optional<Json> waitFor(const char* kind, const std::function<bool(const Json&)>& wanted,
                                std::chrono::milliseconds limit) {
        std::optional<Json> found;
        waitUntil(
            [&] {
                read();
                for (; next_ < records_.size() && !found; ++next_)
                    if (records_[next_]["record"] == kind && wanted(records_[next_]))
                        found = records_[next_];
                return found.has_value() || process_.state() == QProcess::NotRunning;
            },
            limit);
        return found;
    }
    QList<Json> all(const char* kind) {
        read();
        QList<Json> matching;
        for (const Json& record : records_)
            if (record["record"] == kind)
                matching << record;
        return matching;
    }
    QByteArray text() const { return everything_; }

private:
    void read() {
        const QByteArray chunk = process_.readAllStandardOutput();
        everything_ += chunk;
        buffer_ += chunk;
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            if (auto record = parseJsonObject(buffer_.left(end)))
                records_.push_back(*record);
            buffer_.remove(0, end + 1);
        }
    }

    QProcess& process_;
    QByteArray buffer_;
    QByteArray everything_;
    std::vector<Json> records_;
    std::size_t next_ = 0;
};

} // namespace

class TestJoinDemo : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    std::unique_ptr<TestCertificates> certificates_;
    std::unique_ptr<StationSim> sim_;
    std::unique_ptr<QProcess> xvfb_;
    std::unique_ptr<QProcess> vpn_;
    std::unique_ptr<QProcess> frames_;
    QString display_;
    ServerConsole probe_;

    // Xvfb on the first free display it finds itself (-displayfd).
    bool startXvfb() {
        xvfb_ = startChild(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                    "-nolisten", "tcp"});
        QByteArray number;
        waitUntil(
            [&] {
                number += xvfb_->readAllStandardOutput();
                return number.contains('\n') || xvfb_->state() == QProcess::NotRunning;
            },
            10s);
        if (!number.contains('\n'))
            return false;
        display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        return true;
    }

    bool xdotool(const QStringList& arguments) {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display_);
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral("xdotool"), arguments);
        return tool.waitForFinished(10000) && tool.exitCode() == 0;
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool (scripts/install-deps.sh)");
        QVERIFY(work_.isValid());
        certificates_ = std::make_unique<TestCertificates>();
        QVERIFY(certificates_->valid());
        StationSim::Setup setup;
        setup.tls = certificates_.get();
        setup.demo = true;
        sim_ = std::make_unique<StationSim>(setup);
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        QVERIFY(startXvfb());
        QDir(work_.path()).mkpath("home/Data");
        vpn_ = startChild(buildPath("tools/vpn-sim/vpn-sim"), {"--socket", work_.filePath("home/Data/vpn.sock")});
        QVERIFY(waitUntil([&] { return QFile::exists(work_.filePath("home/Data/vpn.sock")); }));
        // What the publisher sends, as a subscriber of its plain listener sees it.
        frames_ = startChild(QStringLiteral("mosquitto_sub"),
                             {"-h", "127.0.0.1", "-p", QString::number(sim_->mqttPort()), "-t",
                              "demo/ST1/snapshot"});
    }

    void cleanupTestCase() {
        for (auto* process : {&frames_, &vpn_, &xvfb_})
            if (*process) {
                (*process)->kill();
                (*process)->waitForFinished(5000);
                process->reset();
            }
        sim_.reset();
    }

    void joinsTheRunningDemoOnce() {
        // The session the client is handed: the probe's own, left open.
        probe_.setClientId("00000000000000000000000000000000");
        finish(probe_.login(sim_->httpUrl(), "admin", "kerbo"));
        const QString token = probe_.token();
        finish(probe_.action("/setup-secondary", Json{{"admin_password", "kerbo"}, {"password", utf8(kSecond)}}));
        probe_.dispose();

        QDir(work_.path()).mkpath("config/TALVERO");
        QFile settings(work_.filePath("config/TALVERO/TALVERO SCADA.conf"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nserver_url=" + sim_->httpUrl().toUtf8() + "\n");
        settings.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", display_);
        environment.insert("HOME", work_.filePath("home/Data"));
        environment.insert("XDG_CONFIG_HOME", work_.filePath("config"));
        environment.insert("TALVERO_ADMIN_AUDIT", "1");
        environment.insert("TALVERO_FRAME_AUDIT", "1");
        // Under AddressSanitizer: libxkbcommon-x11 (reached on the xcb platform
        // only) strndup()s names out of a reply buffer that has no terminating
        // zero, which strict string checks take for an overflow. The client
        // keeps every other check.
        if (QString asan = environment.value("ASAN_OPTIONS"); !asan.isEmpty())
            environment.insert("ASAN_OPTIONS",
                               asan.replace("strict_string_checks=1", "strict_string_checks=0"));
        auto client = startChild(buildPath("runner/talvero-scada"),
                                 {"--admin-session-stdin", "--join-demo", "-geometry", "1280x800+0+0"},
                                 environment);
        client->setReadChannel(QProcess::StandardOutput);
        client->write(token.toUtf8() + "\n");
        client->closeWriteChannel();
        Records records(*client);

        // The join form opens by itself, with the keyboard in its first empty
        // field, the second password (the login stays prefilled): typed at once.
        const auto asked = records.waitFor(
            "SCADA_ADMIN", [](const Json& r) { return r["dialog"] == kJoinTitle; }, 30s);
        QVERIFY2(asked, records.text().right(2000).constData());
        QVERIFY(xdotool({"type", "--delay", "30", kSecond}));
        QVERIFY(xdotool({"key", "Return"}));
        const auto joined = records.waitFor(
            "SCADA_ADMIN",
            [](const Json& r) {
                return r["message"] == "Подключено к тому же кадру Linux. Откройте «Агрегат ГЭС»." ||
                       (r["busy"] == false && r["message"] != "");
            },
            30s);
        QVERIFY2(joined, records.text().right(2000).constData());
        QCOMPARE(qstr((*joined)["message"].get<std::string>()),
                 QString("Подключено к тому же кадру Linux. Откройте «Агрегат ГЭС»."));

        // Frames in network-demo mode, fresh, with the stand-in's own values.
        const auto rendered = records.waitFor(
            "SCADA_RENDER", [](const Json& r) { return r["fresh"] == true; }, 20s);
        QVERIFY2(rendered, records.text().right(2000).constData());
        QCOMPARE(qstr((*rendered)["topic"].get<std::string>()), QString("demo/ST1/snapshot"));
        QTest::qWait(1500); // the subscriber has printed that frame by now
        std::map<long long, Json> published;
        for (const QByteArray& line : frames_->readAllStandardOutput().split('\n'))
            if (auto frame = parseJsonObject(line))
                published[(*frame)["sequence"].get<long long>()] = (*frame)["tags"];
        int compared = 0;
        for (const Json& record : records.all("SCADA_RENDER")) {
            const auto frame = published.find(record["sequence"].get<long long>());
            if (record["fresh"] != true || frame == published.end())
                continue;
            for (const char* key : {"t1", "t8", "stator_temp", "turbine_rpm", "low_a", "high_c"})
                QVERIFY2(std::abs(record["tags"][key].get<double>() - frame->second[key].get<double>()) < 1e-9,
                         key);
            ++compared;
        }
        QVERIFY2(compared > 0, "no rendered frame matched a published one");

        // Joined once: a later rebuild of the page does not join again.
        QTest::qWait(2000);
        ServerConsole stats;
        const Json posts = finish(stats.requestAt(sim_->httpUrl(), "/sim/stats", std::nullopt, false))["posts"];
        QCOMPARE(posts.value("/demo/join", 0), 1);
        // Nothing opened again: the join form once, no other dialog (a second
        // take of the request would ask for the start), the join's message kept.
        int forms = 0;
        std::string shown;
        for (const Json& record : records.all("SCADA_ADMIN")) {
            const std::string dialog = record.value("dialog", std::string());
            if (dialog != shown && !dialog.empty())
                QVERIFY2(dialog == kJoinTitle && ++forms == 1, dialog.c_str());
            shown = dialog;
        }
        QCOMPARE(forms, 1);
        QCOMPARE(qstr(records.all("SCADA_ADMIN").last()["message"].get<std::string>()),
                 QString("Подключено к тому же кадру Linux. Откройте «Агрегат ГЭС»."));
        QVERIFY(!records.text().contains(token.toUtf8()));
        client->terminate();
        QVERIFY(client->waitForFinished(10000));
    }
};

QTEST_MAIN(TestJoinDemo)
#include "test_join_demo.moc"
