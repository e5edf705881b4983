// Bound values, staleness, the message journal and test publishing, through a real broker.

#include "common/json.h"
#include "services/dashboard_link.h"
#include "services/test_link_await.h"
#include "support/mosquitto_broker.h"
#include "support/test_support.h"

#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <cmath>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

// Sends messages through a real broker and checks what a DashboardLink makes of them in its bound
// values and its message journal. Each test calls connect() with its own bindings, which builds a
// new link on default settings, and cleanup() disposes of it. Where a result must be settled
// before it is read, publishAndSettle() sends the payload and then a numbered marker, and waits
// until the marker heads the journal. The journal runs from newest to oldest, so the payload under
// test then stands at index 1.
class TestDashboardLinkMqtt : public QObject {
    Q_OBJECT

private:
    MosquittoBroker broker_;
    std::unique_ptr<DashboardLink> link_;
    // Counts on through all tests and is not reset, so a marker from an earlier call cannot be
    // taken for the one awaited.
    int marker_ = 0;

    Json settings(const Json& bindings, const std::string& demoTopic = "") {
        Json map = DashboardLink::defaultSettings();
        map["port"] = broker_.plainPort;
        // The plus sign stands for exactly one level and the hash sign for all that follow, so
        // scada/site/telemetry/test/t1 is received while scada/s1/test/x is not. Without the
        // marker filter publishAndSettle() would wait in vain.
        map["filters"] = Json::array({"scada/+/telemetry/#", "demo/#", "marker"});
        map["bindings"] = bindings;
        map["demo_topic"] = demoTopic;
        return map;
    }

    // Assigning link_ destroys the link of an earlier call, which
    // retainedValuesReachEveryConnect() relies on in its loop.
    void connect(const Json& bindings, const std::string& demoTopic = "") {
        link_ = std::make_unique<DashboardLink>();
        awaitTask(link_->connect(settings(bindings, demoTopic), QString()));
        QVERIFY(link_->connected());
    }

    // Publishes, then waits until a later message on "marker" has been journaled, so
    // that everything before it has been handled.
    bool publishAndSettle(const QString& topic, const QByteArray& payload) {
        if (!broker_.publish(topic, payload))
            return false;
        const QString mark = QString::number(++marker_);
        broker_.publish(QStringLiteral("marker"), mark.toUtf8());
        // The emptiness check comes first because front() on an empty journal is undefined.
        return waitUntil([&] {
            return !link_->messages().empty() && link_->messages().front().topic == QLatin1String("marker") &&
                   link_->messages().front().payload == mark;
        });
    }

private slots:
    void initTestCase() { QVERIFY(broker_.start()); }
    // Tests connect for themselves here, so link_ is still null if one ends before it does.
    void cleanup() {
        if (link_)
            link_->dispose();
        link_.reset();
    }

    // The value column is what t1 reads after the payload. Each test sends 7 first, so 7.0 marks a
    // payload that was not taken as a number and left the earlier reading in place.
    void boundPayloads_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<double>("value");
        QTest::newRow("decimal") << QByteArray("45.2") << 45.2;
        QTest::newRow("white space around") << QByteArray("  12 \n") << 12.0;
        QTest::newRow("exponent") << QByteArray("-1.5e2") << -150.0;
        QTest::newRow("text") << QByteArray("abc") << 7.0;
        QTest::newRow("NaN") << QByteArray("NaN") << 7.0;
        QTest::newRow("Infinity") << QByteArray("Infinity") << 7.0;
        QTest::newRow("inf") << QByteArray("-inf") << 7.0;
        // Beyond the largest double, about 1.8e308.
        QTest::newRow("overflow") << QByteArray("1e999") << 7.0;
        QTest::newRow("number and text") << QByteArray("12 V") << 7.0;
        QTest::newRow("empty") << QByteArray("") << 7.0;
        // The byte 0xFF never occurs in UTF-8. The literal is split because the hex escape would
        // otherwise take in the 5 as another digit.
        QTest::newRow("invalid UTF-8") << QByteArray("4\xff" "5") << 7.0;
    }
    void boundPayloads() {
        QFETCH(QByteArray, payload);
        QFETCH(double, value);
        connect(Json{{"t1", "scada/site/telemetry/test/t1"}});
        QVERIFY(publishAndSettle(QStringLiteral("scada/site/telemetry/test/t1"), "7"));
        QCOMPARE(link_->value(QStringLiteral("t1")), 7.0);
        QVERIFY(publishAndSettle(QStringLiteral("scada/site/telemetry/test/t1"), payload));
        QCOMPARE(link_->value(QStringLiteral("t1")), value);
        // Whatever it was, the message is in the journal (invalid UTF-8 as empty text).
        const JournalEntry& entry = link_->messages()[1];
        // Index 0 is the marker. The text is compared as sent, so the spaces and the line break
        // around 12 stay in the journal although the value is read without them.
        QCOMPARE(entry.direction, QStringLiteral("in"));
        QCOMPARE(entry.topic, QStringLiteral("scada/site/telemetry/test/t1"));
        QCOMPARE(entry.payload, QTest::currentDataTag() == QLatin1String("invalid UTF-8")
                                    ? QString()
                                    : QString::fromUtf8(payload));
        QVERIFY(QDateTime::fromString(entry.time, Qt::ISODateWithMs).isValid());
        // Fractions of a second are present, and no trailing Z marks the time as UTC.
        QVERIFY(entry.time.contains(QLatin1Char('.')) && !entry.time.endsWith(QLatin1Char('Z')));
    }

    void oneTopicFeedsSeveralKeys() {
        connect(Json{{"t1", "scada/s/telemetry/a"}, {"t2", "scada/s/telemetry/a"}, {"t3", "scada/s/telemetry/b"}});
        QVERIFY(publishAndSettle(QStringLiteral("scada/s/telemetry/a"), "3.25"));
        QCOMPARE(link_->value(QStringLiteral("t1")), 3.25);
        QCOMPARE(link_->value(QStringLiteral("t2")), 3.25);
        // A bound key whose topic has been silent and a key that is not bound at all read the
        // same.
        QVERIFY(std::isnan(link_->value(QStringLiteral("t3"))));
        QVERIFY(std::isnan(link_->value(QStringLiteral("unbound"))));
    }

    void valuesGoStale() {
        connect(Json{{"t1", "scada/s/telemetry/t1"}});
        // The default has to be checked before the next line shortens it for the test.
        QCOMPARE(link_->staleLimit, 30s);
        link_->staleLimit = 1s; // whole seconds since the stamp above this read as NaN
        QVERIFY(publishAndSettle(QStringLiteral("scada/s/telemetry/t1"), "45.2"));
        QCOMPARE(link_->value(QStringLiteral("t1")), 45.2);
        int ticks = 0;
        // The class's own connect() hides the one from QObject, so the name is qualified.
        QObject::connect(link_.get(), &DashboardLink::changed, link_.get(), [&] { ++ticks; });
        QVERIFY(waitUntil([&] { return std::isnan(link_->value(QStringLiteral("t1"))); }, 5s));
        // With age counted in whole seconds, 1.9 s still counts as 1 and is not above the limit of
        // 1 s. The value can turn to NaN at 2 s at the earliest.
        QVERIFY(link_->stamps().value(QStringLiteral("t1")).msecsTo(QDateTime::currentDateTime()) >= 2000);
        QCOMPARE(link_->values().value(QStringLiteral("t1")), 45.2); // kept, only no longer shown
        QVERIFY(ticks >= 1); // the 1-second ticker notifies without messages
    }

    // Retained values come right after the subscription is acknowledged, before
    // connect() has returned: every connect must see and journal them.
    void retainedValuesReachEveryConnect() {
        const QString topic = QStringLiteral("scada/s/telemetry/retained/t1");
        QVERIFY(broker_.publish(topic, "41.5", /*retain=*/true));
        // An empty retained message makes the broker forget the stored one. The guard also runs
        // when a check fails and returns early, so the value does not leak into later tests.
        auto forget = qScopeGuard([&] { broker_.publish(topic, {}, /*retain=*/true); });
        // A value lost to timing may be lost only now and then, so the connect is repeated.
        for (int attempt = 0; attempt < 40; ++attempt) {
            connect(Json{{"t1", utf8(topic)}});
            QVERIFY2(waitUntil([&] { return link_->value(QStringLiteral("t1")) == 41.5; }, 3s),
                     qPrintable(QStringLiteral("connect %1 missed the retained value").arg(attempt)));
            const auto& journal = link_->messages();
            QVERIFY(std::any_of(journal.begin(), journal.end(), [&](const JournalEntry& entry) {
                return entry.direction == QLatin1String("in") && entry.topic == topic &&
                       entry.payload == QLatin1String("41.5");
            }));
            // cleanup() disposes of the last of these links once more, so dispose() has to bear a
            // second call.
            link_->dispose();
        }
    }

    void journalKeepsNewest200() {
        connect(Json::object());
        QByteArray lines;
        // 201 messages, 0 to 200, are one more than the journal holds: 0 drops out and 1 becomes
        // the oldest.
        for (int i = 0; i <= 200; ++i)
            lines += QByteArray::number(i) + '\n';
        QVERIFY(broker_.publishLines(QStringLiteral("scada/s/telemetry/count"), lines));
        QVERIFY(waitUntil([&] {
            return !link_->messages().empty() && link_->messages().front().payload == QLatin1String("200");
        }));
        QCOMPARE(link_->messages().size(), std::size_t(200));
        QCOMPARE(link_->messages().back().payload, QStringLiteral("1"));
    }

    void longPayloads() {
        connect(Json::object());
        const QString text(5000, QLatin1Char('x'));
        link_->publishTest(QStringLiteral("scada/s1/telemetry/test/long"), text);
        // Checked right after the call, before any echo is processed. The outgoing entry keeps all
        // 5000 characters; only the incoming one is cut.
        QCOMPARE(link_->messages().front().direction, QStringLiteral("out"));
        QCOMPARE(link_->messages().front().payload.size(), 5000);
        // The broker echoes it on the subscribed filter: journaled cut to 2048 characters.
        QVERIFY(waitUntil([&] { return link_->messages().front().direction == QLatin1String("in"); }));
        QCOMPARE(link_->messages().front().payload, text.left(2048));
        QCOMPARE(link_->messages().front().topic, QStringLiteral("scada/s1/telemetry/test/long"));
    }

    // The cut at 2048 units never leaves half of a character outside the basic plane.
    void journalCutKeepsCharactersWhole() {
        connect(Json::object());
        // The emoji takes two UTF-16 units, at positions 2047 and 2048. A plain cut after 2048
        // units would keep the first half alone, so the whole character has to go and 2047 units
        // remain.
        const QString text = QString(2047, QLatin1Char('x')) + QStringLiteral("😀") + QStringLiteral("tail");
        link_->publishTest(QStringLiteral("scada/s1/telemetry/test/emoji"), text);
        QVERIFY(waitUntil([&] { return link_->messages().front().direction == QLatin1String("in"); }));
        QCOMPARE(link_->messages().front().payload, QString(2047, QLatin1Char('x')));
        QVERIFY(!link_->messages().front().payload.toUtf8().toStdString().empty());
        // Half a surrogate pair would come back from UTF-8 as a replacement character, so equality
        // shows that the text is whole.
        QCOMPARE(QString::fromUtf8(link_->messages().front().payload.toUtf8()), link_->messages().front().payload);
    }

    // The station may contain letters, digits, a hyphen and an underscore, as in st-2_a, but may
    // not be empty. At least one level must follow test, and wildcards are refused.
    void publishTestTopics_data() {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("telemetry/test") << "scada/s1/telemetry/test/t1" << true;
        QTest::newRow("commands/test") << "scada/st-2_a/commands/test/echo" << true;
        QTest::newRow("test") << "scada/s1/test/x" << true;
        QTest::newRow("plain telemetry") << "scada/s1/telemetry/t1" << false;
        QTest::newRow("wildcard #") << "scada/s1/test/#" << false;
        QTest::newRow("wildcard +") << "scada/s1/test/+/x" << false;
        QTest::newRow("empty station") << "scada//test/x" << false;
        QTest::newRow("not at the start") << "x/scada/s1/test/x" << false;
        QTest::newRow("no trailing level") << "scada/s1/test" << false;
    }
    void publishTestTopics() {
        QFETCH(QString, topic);
        QFETCH(bool, allowed);
        connect(Json::object());
        const std::size_t before = link_->messages().size();
        try {
            link_->publishTest(topic, QStringLiteral("1"));
            // Reached only when publishTest() did not throw, so a topic that should be refused
            // fails here.
            QVERIFY(allowed);
            QCOMPARE(link_->messages().front().topic, topic);
        } catch (const Failure& failure) {
            QVERIFY(!allowed);
            QCOMPARE(failure.textForm(),
                     QStringLiteral("Exception: Публикация разрешена только в "
                                    "scada/<station>/telemetry/test/…, commands/test/… или test/…"));
            // A refused topic leaves no trace in the journal.
            QCOMPARE(link_->messages().size(), before);
        }
    }

    void demoModeIgnoresPlainNumbers() {
        Json bindings = Json{{"t1", "scada/s/telemetry/t1"}};
        connect(bindings, "demo/s1/snapshot");
        QVERIFY(publishAndSettle(QStringLiteral("scada/s/telemetry/t1"), "45.2"));
        QVERIFY(link_->values().isEmpty());
        QVERIFY(std::isnan(link_->value(QStringLiteral("t1"))));
        QCOMPARE(link_->messages()[1].payload, QStringLiteral("45.2"));
        // A broken frame on the demo topic is journaled and only noted.
        QVERIFY(publishAndSettle(QStringLiteral("demo/s1/snapshot"), "{not json"));
        // Either prefix will do, as the test does not fix which kind of error broken JSON raises.
        QVERIFY(link_->demoError().startsWith(QStringLiteral("Exception: ")) ||
                link_->demoError().startsWith(QStringLiteral("FormatException: ")));
        QVERIFY(link_->values().isEmpty());
    }

    void connectStoresEnabledSettings() {
        connect(Json{{"t1", "x"}});
        const auto stored = parseJsonObject(
            QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA"))
                .value(QStringLiteral("dashboard_link"))
                .toString()
                .toUtf8());
        // Built outside the check because a comma within braces would split the macro's arguments.
        const Json expected = Json{{"t1", "x"}};
        // settings() in this class does not set enabled, so the flag does not come from the test.
        // The stored text is tested for presence before it is dereferenced.
        QVERIFY(stored && (*stored)["enabled"] == Json(true) && (*stored)["bindings"] == expected);
        QVERIFY(link_->settings()["enabled"] == Json(true));
    }
};

QTEST_GUILESS_MAIN(TestDashboardLinkMqtt)
#include "test_dashboard_link_mqtt.moc"
