// The real talvero-scada binary handed a session on standard input: it adopts
// it, shows the administration page signed in (its SCADA_ADMIN records), and
// the stand-in station sees the state refreshes carry that very token.

#include "common/json.h"
#include "services/console.h"
#include "support/station_sim_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// The SCADA_ADMIN records the binary has written so far.
class AdminRecords {
public:
    // Holds the process by reference, so the process must outlive this object. The tests declare
    // the client first and the records after it, and destruction runs in reverse.
    explicit AdminRecords(QProcess& process) : process_(process) {}

    // Waits for a record that satisfies `wanted`; the last record otherwise.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& wanted,
                                std::chrono::milliseconds limit) {
        std::optional<Json> found;
        waitUntil(
            [&] {
                // Reading takes the bytes out of the process, so each chunk is stored twice:
                // buffer_ is consumed line by line, everything_ keeps the raw text for later
                // searches.
                const QByteArray chunk = process_.readAllStandardOutput();
                everything_ += chunk;
                buffer_ += chunk;
                qsizetype end;
                // A chunk can end in the middle of a record. After {"a":1}\n{"b" the newline is at
                // 7, the first 7 bytes are parsed, 8 are removed, and {"b" waits for the next
                // chunk.
                while ((end = buffer_.indexOf('\n')) >= 0) {
                    const QByteArray line = buffer_.left(end);
                    buffer_.remove(0, end + 1);
                    auto record = parseJsonObject(line);
                    // Lines that do not parse, or that carry another record name, are skipped, so
                    // other output may be mixed in.
                    if (record && (*record)["record"] == "SCADA_ADMIN") {
                        last_ = *record;
                        if (wanted(*record))
                            found = *record;
                    }
                }
                // A client that has exited ends the wait at once instead of using up the whole
                // limit.
                return found.has_value() || process_.state() == QProcess::NotRunning;
            },
            limit);
        // Empty after a time-out or an early exit; the newest record is then in last(), which the
        // tests print on failure.
        return found;
    }
    const Json& last() const { return last_; }
    // Covers only what waitFor has read up to now.
    const QByteArray& everything() const { return everything_; }

private:
    QProcess& process_;
    QByteArray buffer_;
    QByteArray everything_;
    Json last_;
};

} // namespace

// One station serves both tests, while each test starts its own client on its own configuration
// directory. Requests are therefore counted per token.
class TestAdminSession : public QObject {
    Q_OBJECT

    std::unique_ptr<StationSim> sim_;
    ServerConsole probe_; // never logs in: it only reads the stand-in's records

    QString token() {
        // A session of our own, made without a state request.
        const Json reply = finish(probe_.requestAt(
            sim_->httpUrl(), "/login", Json{{"username", "admin"}, {"password", "kerbo"}}, false));
        return qstr(reply["token"].get<std::string>());
    }
    int stateRequests(const QString& token) {
        return finish(probe_.requestAt(sim_->httpUrl(), "/sim/stats?token=" + token, std::nullopt,
                                       false))["token_state_requests"]
            .get<int>();
    }

    // The directory must outlive the client, since QTemporaryDir deletes it on destruction. The
    // preferences are written before the start because they tell the client which station to use.
    std::unique_ptr<QProcess> launch(const QTemporaryDir& config, const QByteArray& input) {
        QDir(config.path()).mkpath("TALVERO");
        QFile settings(config.filePath("TALVERO/TALVERO SCADA.conf"));
        if (!settings.open(QIODevice::WriteOnly))
            qFatal("cannot write the client's preferences");
        settings.write("[General]\nserver_url=" + sim_->httpUrl().toUtf8() + "\n");
        // Closing flushes the buffered text to disk before the child can read it.
        settings.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Points the client at the temporary preferences and leaves those of the user running the
        // test alone.
        environment.insert("XDG_CONFIG_HOME", config.path());
        environment.insert("TALVERO_ADMIN_AUDIT", "1");
        auto process =
            startChild(buildPath("runner/talvero-scada"), {"--admin-session-stdin"}, environment);
        process->setReadChannel(QProcess::StandardOutput);
        process->write(input);
        // The channel closes once the pending input is written, so the client sees the line and
        // then end of file.
        process->closeWriteChannel();
        return process;
    }

private slots:
    void initTestCase() {
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
    }
    void cleanupTestCase() { sim_.reset(); }

    void adoptsTheSessionFromStandardInput() {
        const QString session = token();
        QTemporaryDir config;
        auto client = launch(config, session.toUtf8() + "\n");
        AdminRecords records(*client);
        const auto signedIn = records.waitFor(
            [](const Json& r) { return r["signed_in"] == true && r["state"] == true; }, 20s);
        QVERIFY2(signedIn, records.last().dump().c_str());
        QVERIFY((*signedIn)["station"] == "ST1");
        QVERIFY((*signedIn)["api"] == utf8(sim_->httpUrl()));
        QVERIFY((*signedIn)["last_error"] == "");
        QVERIFY(stateRequests(session) >= 1);
        // And it keeps refreshing with that token (every 4 s).
        const int first = stateRequests(session);
        // Ten seconds leave room for two refreshes at 4 s, so one late refresh does not fail the
        // test.
        QTRY_VERIFY_WITH_TIMEOUT(stateRequests(session) > first, 10000);
        QVERIFY(!records.everything().contains(session.toUtf8())); // the token is never printed
        client->terminate();
        QVERIFY(client->waitForFinished(5000));
    }

    void aRefusedSessionEndsOnTheLoginCard() {
        QTemporaryDir config;
        auto client = launch(config, "not-a-session\n");
        AdminRecords records(*client);
        // Both conditions are needed: a signed-out record with an empty error does not yet show a
        // refusal.
        const auto refused = records.waitFor(
            [](const Json& r) { return r["last_error"] != "" && r["signed_in"] == false; }, 20s);
        QVERIFY2(refused, records.last().dump().c_str());
        QVERIFY((*refused)["last_error"] ==
                "Сессия первого входа истекла. Войдите заново; службы продолжают работать.");
        QCOMPARE(stateRequests("not-a-session"), 0);
        client->terminate();
        QVERIFY(client->waitForFinished(5000));
    }
};

QTEST_MAIN(TestAdminSession)
#include "test_admin_session.moc"
