// Limits documents: what is exported reads back the same, and every bad file
// is refused with a sentence that says what is wrong.

#include "common/failures.h"
#include "services/alarm_limits.h"

#include <QTest>

using namespace talvero;

// All of this works on tables and text in memory, and each test starts from the default limits or
// from text of its own.
class TestAlarmLimits : public QObject {
    Q_OBJECT
private slots:
    void roundTrip();
    void badFiles_data();
    void badFiles();
    void changes();
};

void TestAlarmLimits::roundTrip() {
    AlarmLimitTable limits = defaultAlarmLimits();
    limits[std::size_t(alarmKeyId("t3"))].highAlarm = 75.5;
    // Covers a row with both upper limits unset. 0.1, 0.05 and 0.01 have no exact binary form, so
    // the JSON must carry enough digits to give back equal doubles.
    limits[std::size_t(alarmKeyId("flow_m3_s"))] = {
        AlarmLimits::kNone, AlarmLimits::kNone, 0.1, 0.05, 0.01, 3};
    QVERIFY(parseAlarmLimits(alarmLimitsJson(limits)) == limits);
    QVERIFY(parseAlarmLimits(alarmLimitsJson(defaultAlarmLimits())) == defaultAlarmLimits());
}

// The whole message is compared, so a row also fixes which check speaks first when a text breaks
// several rules at once.
void TestAlarmLimits::badFiles_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    // Left open on purpose: each row adds the value of "limits" and the brace that closes the
    // document.
    const QByteArray head = R"({"format": "talvero.alarm-limits.v1", "limits": )";
    // One byte over the limit. Blanks alone are no JSON either, so the size has to be checked
    // before parsing.
    QTest::newRow("too big") << QByteArray(kMaxAlarmLimitsBytes + 1, ' ')
                             << "FormatException: Файл пределов больше 64 КБ";
    // The document, "limits" and "t1" are the three levels allowed. The outer array is the fourth
    // and the inner one the fifth.
    QTest::newRow("too deep") << head + R"({"t1": {"high_alarm": [[1]]}}})"
                              << "FormatException: Файл пределов вложен глубже 3 уровней";
    // Stays below 64 KB so that the size check lets it pass. The brackets are never closed, yet
    // the complaint must be about depth, not about broken JSON.
    QTest::newRow("far too deep") << QByteArray(60000, '[')
                                  << "FormatException: Файл пределов вложен глубже 3 уровней";
    // The byte 0xFF never occurs in UTF-8. The rest of the text is well-formed JSON, so the
    // encoding alone is at fault.
    QTest::newRow("not UTF-8") << QByteArray("{\"format\": \"\xff\"}")
                               << "FormatException: Файл пределов не в кодировке UTF-8";
    QTest::newRow("not JSON") << QByteArray("{\"format\": ")
                              << "FormatException: Файл пределов не является JSON";
    QTest::newRow("not an object")
        << QByteArray("[]") << "FormatException: Файл пределов должен быть JSON-объектом";
    QTest::newRow("wrong format")
        << QByteArray(R"({"format": "v0", "limits": {}})")
        << "FormatException: Поле «format» должно быть «talvero.alarm-limits.v1»";
    QTest::newRow("unknown top field")
        << QByteArray(R"({"format": "talvero.alarm-limits.v1", "limits": {}, "x": 1})")
        << "FormatException: Неизвестное поле «x» в файле пределов";
    QTest::newRow("limits not an object")
        << head + "[]}"
        << "FormatException: Поле «limits» должно быть объектом JSON";
    QTest::newRow("unknown key") << head + R"({"t9": {"high_alarm": 1}}})"
                                 << "FormatException: Неизвестный ключ «t9»";
    // The stream is an alarm key like the others, but it has no value to hold against a limit, so
    // here its name counts as unknown.
    QTest::newRow("the stream has no limits") << head + R"({"demo_stream": {}}})"
                                              << "FormatException: Неизвестный ключ «demo_stream»";
    QTest::newRow("unknown field") << head + R"({"t1": {"high": 1}}})"
                                   << "FormatException: Неизвестное поле «high» у «t1»";
    QTest::newRow("key not an object") << head + R"({"t1": 80}})"
                                       << "FormatException: Пределы «t1» должны быть объектом JSON";
    QTest::newRow("limit as text")
        << head + R"({"t1": {"high_alarm": "80"}}})"
        << "FormatException: Поле «high_alarm» у «t1» должно быть числом или null";
    // null is accepted for a limit, where it means none, but a deadband must be a number.
    QTest::newRow("deadband null") << head + R"({"t1": {"high_alarm": 80, "deadband": null}}})"
                                   << "FormatException: Поле «deadband» у «t1» должно быть числом";
    // A JSON true must not slip through as the number 1.
    QTest::newRow("delay as flag") << head + R"({"t1": {"high_alarm": 80, "delay_s": true}}})"
                                   << "FormatException: Поле «delay_s» у «t1» должно быть числом";
    QTest::newRow("negative deadband")
        << head + R"({"t1": {"high_alarm": 80, "deadband": -1}}})"
        << "FormatException: Гистерезис «t1» не может быть отрицательным";
    // One second over: 3600 itself is still allowed.
    QTest::newRow("delay too long") << head + R"({"t1": {"high_alarm": 80, "delay_s": 3601}}})"
                                    << "FormatException: Задержка «t1» должна быть от 0 до 3600 с";
    // The alarm at 70 would come before the warning at 80. An alarm may equal its warning, but the
    // upper warning must lie strictly above the lower one.
    QTest::newRow("out of order")
        << head + R"({"t1": {"high_alarm": 70, "high_warning": 80}}})"
        << "FormatException: Пределы «t1» не по порядку: аварийный верхний ≥ предупредительный "
           "верхний > предупредительный нижний ≥ аварийный нижний";
    // Correct by JSON's grammar, but a double ends near 1.8e308. It must be refused, not read as
    // an infinite limit.
    QTest::newRow("number beyond a double") << head + R"({"t1": {"high_alarm": 1e999}}})"
                                            << "FormatException: Файл пределов не является JSON";
}

void TestAlarmLimits::badFiles() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    try {
        parseAlarmLimits(text);
        QFAIL("the file was taken");
    } catch (const std::exception& failure) {
        // textForm() puts the kind of failure before the message, so both are checked. Catching
        // std::exception lets a failure of another kind show up as a mismatch with its text.
        QCOMPARE(textForm(failure), error);
    }
}

void TestAlarmLimits::changes() {
    AlarmLimitTable next = defaultAlarmLimits();
    next[std::size_t(alarmKeyId("t3"))].highAlarm = 75;
    // A row without limits gets the short "removed" sentence instead of a before and after.
    next[std::size_t(alarmKeyId("stator_temp"))] = AlarmLimits{};
    const QStringList lines = alarmLimitChanges(defaultAlarmLimits(), next);
    // One line for each changed key and none for the rest. A size mismatch ends the test here,
    // before lines[0] and lines[1] are read.
    QCOMPARE(lines.size(), 2);
    // One number changed, from 80 to 75, yet the line gives the full row on both sides. A dash
    // marks a limit that is not set.
    QCOMPARE(lines[0], QStringLiteral("t3: 80 / 70 / — / —, гистерезис 2, задержка 5 с → 75 / 70 / "
                                      "— / —, гистерезис 2, задержка 5 с"));
    QCOMPARE(lines[1], QStringLiteral("stator_temp: пределы сняты"));
}

QTEST_GUILESS_MAIN(TestAlarmLimits)
#include "test_alarm_limits.moc"
