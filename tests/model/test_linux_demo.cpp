/*
 * Checks which demo frames LinuxDemoFrame::parse accepts and which failure it raises for the
 * others. The tests start from the valid fixture frame, change one aspect of it, write it out as
 * text and parse that against a fixed topic and a fixed present. Most changes are made on the Json
 * value; numbers that a double cannot hold are put into the finished text instead. The expected
 * messages are compared word for word, so rewording one in the parser breaks its rows here.
 */
#include "common/failures.h"
#include "common/json_depth.h"
#include "model/demo_frame_fixture.h"
#include "model/linux_demo.h"

#include <QTest>
#include <functional>

using namespace talvero;
using talvero::testing::validDemoFrame;

using Alter = std::function<void(Json&)>;
// Lets a function travel through a QTest data column, so that a row can carry the change it makes
// to the frame.
Q_DECLARE_METATYPE(Alter)

namespace {
const QString kTopic = QStringLiteral("demo/ges-01/snapshot");
// The present is passed to parse rather than read from the system clock, so the age limits can be
// tested to a tenth of a second on any day.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000);
} // namespace

class TestLinuxDemo : public QObject {
    Q_OBJECT
private slots:
    void acceptsValidFrame() {
        Json frame = validDemoFrame(kNow.addMSecs(-300));
        // Unknown tags and members must be tolerated but not stored: the tag count stays that of
        // demoTags, and asking for the extra tag gives NaN.
        frame["tags"]["extra"] = 1;
        frame["ignored"] = "x";
        const auto parsed = LinuxDemoFrame::parse(dumpJson(frame), kTopic, kNow);
        QCOMPARE(parsed.sequence, 42);
        QCOMPARE(parsed.streamId, QString("stream-a"));
        QCOMPARE(parsed.hostname, QString("station-host"));
        QCOMPARE(parsed.station, QString("ges-01"));
        QCOMPARE(parsed.intervalSeconds, 1.0);
        QCOMPARE(parsed.sentAt, kNow.addMSecs(-300));
        QCOMPARE(parsed.tags.size(), demoTags.size());
        QCOMPARE(parsed.tag("phase"), 3.02);
        QCOMPARE(parsed.tag("QS2"), 1.0);
        QCOMPARE(parsed.tags[0], 43.2);
        QVERIFY(std::isnan(parsed.tag("extra")));
    }

    // Each row alters a valid frame; an empty message means the frame is accepted.
    void checks_data() {
        QTest::addColumn<Alter>("alter");
        QTest::addColumn<QString>("message");
        const QString notV4 = "Нужен Linux-кадр v4: температура статора и два канала";
        const QString id = "Идентификатор кадра";
        const QString expired = "Кадр просрочен или часы источника не согласованы";
        const QString mech = "Дистрибьютор 0–100% и передача 1:5";
        const QString channel = "Открытие/расход независимого канала";
        // A negative argument puts the frame in the future. The sent_at member is in seconds with
        // a fraction, hence the division: 4900 ms ago is written as 1779999995.1.
        auto sentAgo = [](qint64 ms) {
            return [ms](Json& f) { f["sent_at"] = kNow.addMSecs(-ms).toMSecsSinceEpoch() / 1000.0; };
        };
        auto tag = [](const char* key, Json value) {
            return [key, value](Json& f) { f["tags"][key] = value; };
        };
        // At the fixture's period of 1 s the age limit is 5 s, so 4.9 s passes and 5.1 s does not.
        QTest::newRow("sent 4.9 s ago") << Alter(sentAgo(4900)) << "";
        QTest::newRow("sent 5.1 s ago") << Alter(sentAgo(5100)) << expired;
        // A longer period stretches the limit to three periods: 15 s for a period of 5 s. This row
        // also shows that 5 is still an allowed period.
        QTest::newRow("period 5, sent 14.9 s ago")
            << Alter([&](Json& f) { f["interval_s"] = 5; sentAgo(14900)(f); }) << "";
        QTest::newRow("period 5, sent 15.1 s ago")
            << Alter([&](Json& f) { f["interval_s"] = 5; sentAgo(15100)(f); }) << expired;
        // Three periods of 2.5 s make 7.5 s, so 7.6 s is just too old. A limit fixed at either 5 s
        // or 15 s would fail one of these rows.
        QTest::newRow("period 2.5, sent 7.6 s ago")
            << Alter([&](Json& f) { f["interval_s"] = 2.5; sentAgo(7600)(f); }) << expired;
        // A source clock that runs ahead is tolerated up to a bound between 4.5 s and 5.5 s, and
        // beyond it the message is the same as for an old frame.
        QTest::newRow("4.5 s in the future") << Alter(sentAgo(-4500)) << "";
        QTest::newRow("5.5 s in the future") << Alter(sentAgo(-5500)) << expired;
        QTest::newRow("period 0.4") << Alter([](Json& f) { f["interval_s"] = 0.4; })
                                    << "Период сообщения";
        QTest::newRow("period 6") << Alter([](Json& f) { f["interval_s"] = 6; })
                                  << "Период сообщения";
        QTest::newRow("wrong schema") << Alter([](Json& f) { f["schema"] = "talvero.demo.v3"; })
                                      << notV4;
        QTest::newRow("not simulated") << Alter([](Json& f) { f["simulated"] = false; }) << notV4;
        // The topic names ges-01, so a frame that claims another station is refused even though it
        // is otherwise valid.
        QTest::newRow("other station") << Alter([](Json& f) { f["station"] = "ges-02"; }) << notV4;
        QTest::newRow("sequence 0") << Alter([](Json& f) { f["sequence"] = 0; }) << id;
        // The number must be written as an integer. 3.0 has a whole value but is a floating-point
        // number in JSON, and it is refused.
        QTest::newRow("sequence 3.0") << Alter([](Json& f) { f["sequence"] = 3.0; }) << id;
        QTest::newRow("stream id of 81")
            << Alter([](Json& f) { f["stream_id"] = std::string(81, 'x'); }) << id;
        // Each of these letters takes two bytes in UTF-8, so the id is 160 bytes long. It passes
        // because the limit of 80 counts characters, not bytes.
        QTest::newRow("stream id of 80 cyrillic")
            << Alter([](Json& f) {
                   std::string s;
                   for (int i = 0; i < 80; ++i)
                       s += "ж";
                   f["stream_id"] = s;
               })
            << "";
        QTest::newRow("hostname of 129")
            << Alter([](Json& f) { f["hostname"] = std::string(129, 'h'); }) << id;
        QTest::newRow("phase missing") << Alter([](Json& f) { f["tags"].erase("phase"); })
                                       << "Нет числового тега phase";
        // Text that looks like a number is not converted; the message names the tag just as if it
        // were missing.
        QTest::newRow("t3 as text") << Alter(tag("t3", "43")) << "Нет числового тега t3";
        // The speed may miss the 1:5 ratio by a small margin, which these two rows place between
        // 0.005 and 0.02.
        QTest::newRow("generator 2400.005") << Alter(tag("generator_rpm", 2400.005)) << "";
        QTest::newRow("generator 2400.02") << Alter(tag("generator_rpm", 2400.02)) << mech;
        QTest::newRow("distributor 101") << Alter(tag("distributor_open_pct", 101)) << mech;
        // Unlike the sequence, the ratio may be written with a fraction part. A wrong ratio and a
        // missing mechanics object give the same message.
        QTest::newRow("belt ratio 5.0")
            << Alter([](Json& f) { f["mechanics"]["belt_ratio"] = 5.0; }) << "";
        QTest::newRow("belt ratio 4") << Alter([](Json& f) { f["mechanics"]["belt_ratio"] = 4; })
                                      << mech;
        QTest::newRow("no mechanics") << Alter([](Json& f) { f.erase("mechanics"); }) << mech;
        // All three flows are set, so the sum of 0.3 + 0.2 = 0.5 does not depend on the fixture. A
        // total of 0.5002 passes and 0.5003 fails, which pins the margin between the two.
        QTest::newRow("flows add up within 0.0002")
            << Alter([&](Json& f) {
                   tag("channel1_flow_m3_s", 0.3)(f);
                   tag("channel2_flow_m3_s", 0.2)(f);
                   tag("flow_m3_s", 0.5002)(f);
               })
            << "";
        QTest::newRow("flows off by 0.0003")
            << Alter([&](Json& f) {
                   tag("channel1_flow_m3_s", 0.3)(f);
                   tag("channel2_flow_m3_s", 0.2)(f);
                   tag("flow_m3_s", 0.5003)(f);
               })
            << "Суммарный расход каналов";
        // This value upsets the total as well, so expecting the channel message also fixes the
        // order: the limits of a channel are checked before the sum.
        QTest::newRow("channel flow 0.51") << Alter(tag("channel2_flow_m3_s", 0.51)) << channel;
        QTest::newRow("channel unit")
            << Alter([](Json& f) { f["units"]["channel1_open_pct"] = "%"; }) << channel;
        // States are numbers in the frame, but nothing between or beyond 0 and 1 counts as a
        // state.
        QTest::newRow("running 0.5") << Alter(tag("running", 0.5))
                                     << "Состояние аппарата должно быть 0/1";
        QTest::newRow("QS2 2") << Alter(tag("QS2", 2)) << "Состояние аппарата должно быть 0/1";
        QTest::newRow("stator unit") << Alter([](Json& f) { f["units"]["stator_temp"] = "K"; })
                                     << "Единицы температуры";
        // Builds the given number of arrays inside one another: 1 gives an empty array, and each
        // pass of the loop wraps the value once more. They go into a member that the parser
        // otherwise ignores, so the depth bound is shown to cover unread data too.
        auto nestedMember = [](int levels) {
            return [levels](Json& f) {
                Json value = Json::array();
                for (int i = 1; i < levels; ++i)
                    value = Json::array({value});
                f["ignored"] = value;
            };
        };
        // The frame object is the first level.
        QTest::newRow("nested to the depth bound") << Alter(nestedMember(kMaxJsonDepth - 1)) << "";
        // The expected text spells out 64, so this row has to be looked at when kMaxJsonDepth
        // changes.
        QTest::newRow("nested one level deeper")
            << Alter(nestedMember(kMaxJsonDepth)) << QStringLiteral("Кадр вложен глубже 64 уровней");
        // The largest sequence that fits a signed 64-bit integer is accepted. One more, 2^63,
        // still fits the unsigned type in JSON but must be refused rather than wrap to a negative
        // number.
        QTest::newRow("sequence at the top of the signed range")
            << Alter([](Json& f) { f["sequence"] = std::uint64_t(INT64_MAX); }) << "";
        QTest::newRow("sequence 2^63") << Alter([](Json& f) { f["sequence"] = std::uint64_t(1) << 63; }) << id;
        // 2^64 fits no 64-bit integer, so it is given as a double and reaches the parser as a
        // floating-point number.
        QTest::newRow("sequence 2^64") << Alter([](Json& f) { f["sequence"] = 18446744073709551616.0; }) << id;
        QTest::newRow("rpm unit") << Alter([](Json& f) { f["units"]["generator_rpm"] = "Hz"; })
                                  << "Единицы механики";
        QTest::newRow("voltage unit") << Alter([](Json& f) { f["units"]["high_c"] = "V"; })
                                      << "Фазное напряжение L–N";
    }
    void checks() {
        QFETCH(Alter, alter);
        QFETCH(QString, message);
        Json frame = validDemoFrame(kNow.addMSecs(-100));
        alter(frame);
        const QByteArray text = dumpJson(frame);
        if (message.isEmpty()) {
            // There is nothing to compare: a refusal leaves the slot as an uncaught exception, and
            // that fails the test.
            LinuxDemoFrame::parse(text, kTopic, kNow);
            return;
        }
        try {
            LinuxDemoFrame::parse(text, kTopic, kNow);
            QFAIL("frame was accepted");
        } catch (const FormatFailure& failure) {
            // Another kind of failure is not caught here and fails the row, so a refused frame has
            // to raise FormatFailure itself.
            QCOMPARE(failure.message(), message);
            QCOMPARE(failure.textForm(), "FormatException: " + message);
        }
    }

    // A number too large for a double is a number that is not finite, for the check
    // that reads it: the check's own message, never the JSON library's text.
    void overflowingNumbers_data() {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("message");
        QTest::newRow("a tag") << QByteArray("\"t3\":46.5") << QByteArray("\"t3\":1e400")
                               << "FormatException: Нет числового тега t3";
        QTest::newRow("a negative tag") << QByteArray("\"phase\":3.02") << QByteArray("\"phase\":-1E+400")
                                        << "FormatException: Нет числового тега phase";
        // A 1 with 400 zeros has neither a point nor an exponent, so it covers integers that
        // overflow a double.
        QTest::newRow("a long integer") << QByteArray("\"t1\":43.2") << "\"t1\":1" + QByteArray(400, '0')
                                        << "FormatException: Нет числового тега t1";
        QTest::newRow("the period") << QByteArray("\"interval_s\":1.0") << QByteArray("\"interval_s\":1e400")
                                    << "FormatException: Период сообщения";
        QTest::newRow("the sequence") << QByteArray("\"sequence\":42") << QByteArray("\"sequence\":9e999")
                                      << "FormatException: Идентификатор кадра";
        // The replacement puts a new member in front of the schema and keeps the schema intact.
        // Overflowing numbers that no check reads must not cause a refusal.
        QTest::newRow("a member nobody reads")
            << QByteArray("\"schema\":") << QByteArray("\"x\":[1e400,\"1e400\",-2e308],\"schema\":") << "";
        // The same characters inside quotes are an ordinary stream id and must be left alone.
        QTest::newRow("inside a string") << QByteArray("\"stream-a\"") << QByteArray("\"1e400\"") << "";
    }
    void overflowingNumbers() {
        QFETCH(QByteArray, member);
        QFETCH(QByteArray, written);
        QFETCH(QString, message);
        QByteArray text = dumpJson(validDemoFrame(kNow.addMSecs(-100)));
        // Should the written form of the fixture change, the replacement would find nothing and
        // the rows that expect acceptance would pass without testing anything.
        QVERIFY(text.contains(member));
        text.replace(member, written);
        try {
            LinuxDemoFrame::parse(text, kTopic, kNow);
            // Reached when parse accepts the frame, so it passes just for the rows whose message
            // is empty.
            QCOMPARE(QString(), message);
        } catch (const Failure& failure) {
            QCOMPARE(failure.textForm(), message);
        }
    }

    // Wrong JSON types and broken text fail with a failure of their own, never a crash.
    void otherErrors_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not json") << QByteArray("{\"schema\":");
        QTest::newRow("a list") << QByteArray("[1,2]");
        const QDateTime sent = kNow.addMSecs(-100);
        // Changes the frame and writes it out at once, so these rows hold finished text instead of
        // a function.
        auto altered = [&](const std::function<void(Json&)>& alter) {
            Json f = validDemoFrame(sent);
            alter(f);
            return dumpJson(f);
        };
        QTest::newRow("interval as text") << altered([](Json& f) { f["interval_s"] = "1"; });
        QTest::newRow("sent_at as text") << altered([](Json& f) { f["sent_at"] = "now"; });
        // This is a finite number, so a check for infinity lets it through, yet it is far outside
        // the range of a 64-bit count of milliseconds.
        QTest::newRow("sent_at far out") << altered([](Json& f) { f["sent_at"] = 1e300; });
        QTest::newRow("tags a list") << altered([](Json& f) { f["tags"] = Json::array(); });
        QTest::newRow("units missing") << altered([](Json& f) { f.erase("units"); });
    }
    void otherErrors() {
        QFETCH(QByteArray, text);
        // The type of the failure is all that counts here; its wording is left open.
        QVERIFY_THROWS_EXCEPTION(Failure, LinuxDemoFrame::parse(text, kTopic, kNow));
    }

    void maxAge() {
        // Three periods, but at least 5 s: periods of 1 s and 0.5 s would give 3000 and 1500 ms
        // and are raised to 5000.
        QCOMPARE(demoMaxAgeMs(1), 5000);
        QCOMPARE(demoMaxAgeMs(2.5), 7500);
        QCOMPARE(demoMaxAgeMs(5), 15000);
        QCOMPARE(demoMaxAgeMs(0.5), 5000);
    }
};

QTEST_GUILESS_MAIN(TestLinuxDemo)
#include "test_linux_demo.moc"
