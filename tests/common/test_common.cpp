/*
 * Checks the shared helpers for JSON parsing and its depth limit, number formatting, strict UTF-8
 * decoding, JSON values as screen text, and the text forms of failures. Four of the tests are
 * data-driven: a _data slot fills the rows and Qt Test runs the slot of the same name once for
 * each. No state is shared between the tests, so a new row or test cannot disturb another.
 */
#include "common/failures.h"
#include "common/json.h"
#include "common/json_depth.h"
#include "common/text.h"

#include <QTest>
#include <cmath>
#include <limits>

using namespace talvero;

class TestCommon : public QObject {
    Q_OBJECT
private slots:
    void jsonDepth_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("parsed");
        // Exactly kMaxJsonDepth nested arrays, the deepest text still accepted. The "one level
        // more" row wraps the same text once and must fail, which fixes the limit as inclusive.
        const QByteArray deepest = QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']');
        QTest::newRow("flat object") << QByteArray("{\"a\":1}") << true;
        QTest::newRow("at the limit") << deepest << true;
        QTest::newRow("one level more") << "[" + deepest + "]" << false;
        QTest::newRow("objects count too")
            << QByteArray("{\"a\":").repeated(kMaxJsonDepth + 1) + "1" +
                   QByteArray("}").repeated(kMaxJsonDepth + 1)
            << false;
        // The escaped quote must not end the string, so the bracket after it is still text and the
        // real depth is 1.
        QTest::newRow("brackets in strings do not count")
            << "{\"a\":\"" + QByteArray(100, '[') + "\\\"[\"}" << true;
        QTest::newRow("a hostile reply") << QByteArray(300'000, '[') + QByteArray(300'000, ']') << false;
        // The depth check has to refuse this from the opening braces alone, without waiting for
        // closing ones.
        QTest::newRow("unclosed and deep") << QByteArray(300'000, '{') << false;
    }
    void jsonDepth() {
        QFETCH(QByteArray, text);
        QFETCH(bool, parsed);
        QCOMPARE(parseJson(text).has_value(), parsed);
        // One column serves both calls because each row is either well-formed or too deep.
        // Malformed but shallow text would need its own expectation, since the two answers could
        // then differ.
        QCOMPARE(jsonDepthWithin(std::string_view(text.constData(), std::size_t(text.size()))), parsed);
    }

    void numberFormatting_data() {
        QTest::addColumn<int>("digits");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one decimal") << 1 << 57.44 << "57.4";
        QTest::newRow("rounds") << 2 << 0.288 << "0.29";
        QTest::newRow("no decimals") << 0 << 2400.4 << "2400";
        // -3.25 is exact in binary and so a true tie: rounding half to even would give -3.2.
        QTest::newRow("negative, half away from zero") << 1 << -3.25 << "-3.3";
        QTest::newRow("nan") << 1 << std::nan("") << "—";
        QTest::newRow("infinity") << 0 << std::numeric_limits<double>::infinity() << "—";
    }
    void numberFormatting() {
        QFETCH(int, digits);
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(number(digits, value), expected);
    }

    void strictUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("token") << true;
        QTest::newRow("cyrillic") << QByteArray("пароль") << true;
        // Empty input decodes to an empty string, which is a value and not a failure.
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << false;
        QTest::newRow("truncated sequence") << QByteArray("\xd0") << false;
        // These two bytes would decode to 0x2F, "/", which has a one-byte form; strict decoding
        // refuses the longer spelling.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        // The bytes spell U+D800, a surrogate half that UTF-8 does not allow.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("latin1 byte") << QByteArray("caf\xe9") << false;
    }
    void strictUtf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(decodeUtf8Strict(bytes).has_value(), valid);
    }

    void jsonScreenText_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        // A real keeps its decimal point even when it is whole, so it stays distinct on screen
        // from the integer 1.
        QTest::newRow("whole real") << QByteArray("1.0") << "1.0";
        QTest::newRow("half") << QByteArray("0.5") << "0.5";
        QTest::newRow("integer") << QByteArray("12") << "12";
        QTest::newRow("string") << QByteArray("\"ges-01\"") << "ges-01";
        QTest::newRow("true") << QByteArray("true") << "true";
        QTest::newRow("null") << QByteArray("null") << "null";
        QTest::newRow("shortest round trip") << QByteArray("0.1") << "0.1";
    }
    void jsonScreenText() {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        auto value = parseJson(json);
        QVERIFY(value);
        QCOMPARE(jsonText(*value), expected);
    }

    void jsonKeepsOrderAndKinds() {
        // "z" stands before "a" to expose any sorting of keys, and 3 beside 3.0 exposes any
        // merging of integers and reals.
        auto value = parseJsonObject(R"({"z":3,"a":3.0})");
        QVERIFY(value);
        QCOMPARE(dumpJson(*value), QByteArray(R"({"z":3,"a":3.0})"));
        // An array is valid JSON but no object, so it is refused here, as are invalid UTF-8 inside
        // a string and an unclosed brace.
        QVERIFY(!parseJsonObject("[1]"));
        QVERIFY(!parseJsonObject("{\"a\":\"\xff\"}"));
        QVERIFY(!parseJsonObject("{"));
    }

    void failureTextForms() {
        QCOMPARE(Failure("Нет связи").textForm(), QString("Exception: Нет связи"));
        QCOMPARE(FormatFailure("Период сообщения").textForm(),
                 QString("FormatException: Период сообщения"));
        // An ApiFailure has no "Exception: " prefix and puts its address on a second line. The
        // free textForm must keep that form, while a plain std exception gets the prefix.
        const ApiFailure api("Сервер недоступен", "http://127.0.0.1:8787/state");
        QCOMPARE(api.textForm(), QString("Сервер недоступен\nAPI: http://127.0.0.1:8787/state"));
        QCOMPARE(textForm(api), api.textForm());
        QCOMPARE(textForm(std::runtime_error("boom")), QString("Exception: boom"));
    }
};

QTEST_GUILESS_MAIN(TestCommon)
#include "test_common.moc"
