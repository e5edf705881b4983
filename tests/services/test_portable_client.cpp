// The portable client access file: its document and file format, the
// encryption round trip and what breaks it, the checks before encryption, and
// the enrolment grant asked through the stand-in gateway (an HTTP proxy on
// loopback, so the private hub address is asked and nothing leaves loopback).

#include "common/failures.h"
#include "common/json.h"
#include "common/secret.h"
#include "services/portable_client.h"
#include "services/test_link_await.h"
#include "support/gateway_sim_fixture.h"
#include "support/hidden_text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

// Makes Json usable as a column type in addColumn and QFETCH. The macro has to stand outside every
// namespace and before the first test that stores a Json in a data row.
Q_DECLARE_METATYPE(talvero::Json)

namespace {

// Fourteen characters, so above the minimum of ten, and mostly Cyrillic, so the password's UTF-8
// form (24 bytes) is longer than its character count.
const QString kFilePassword = QStringLiteral("файл-пароль-10");
// One text serves for a wrong password and for a changed file: the authentication check fails the
// same way for both, and the tests expect no finer distinction.
const QString kNotAuthentic = QStringLiteral("Exception: Неверный пароль файла или файл изменён.");
const QString kGatewayUnconfirmed =
    QStringLiteral("Exception: Шлюз защищённого канала не подтверждён.");
const QString kGatewayRefused = QStringLiteral(
    "Exception: Шлюз не разрешил создать переносимый доступ. Исходный клиент не изменён.");
const QString kGrantUnconfirmed =
    QStringLiteral("Exception: Не подтверждено ограниченное право регистрации.");
const QString kNoTunnel = QStringLiteral("Exception: Для сохранения полного доступа нужен "
                                         "работающий защищённый канал исходного клиента.");

// Lists the member names in the order the object holds them. The comparisons with literal lists
// therefore check order as well as completeness, so sorting here would hide a misplaced member.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// fromBase64 skips characters outside the alphabet by default, so this helper proves nothing about
// the encoding. It is meant for files that encrypt() made; strict decoding is tested through
// parseEncryptedFile().
QByteArray base64Member(const Json& file, const char* key) {
    return QByteArray::fromBase64(QByteArray::fromStdString(file[key].get<std::string>()));
}

// Settings of a configured client in an order of their own, with the keys that
// must stay on this computer mixed in.
Json clientSettings() {
    // Fourteen members, three of which must not be exported: management_url, portable_role and
    // station_secret. They stand first, in the middle and last, so the export has to pick by name.
    // The other eleven are expected in this same order.
    return Json::parse(R"({
        "management_url": "https://10.77.0.2:8788",
        "source": "vps", "vpn_enabled": true, "ca_pem": "-----BEGIN CERTIFICATE-----\nA\n",
        "demo_topic": "", "host": "10.77.0.2", "port": 8883, "tls": true,
        "portable_role": "client", "username": "reader", "enabled": true,
        "filters": ["scada/+/telemetry/#"], "bindings": {"t1": "scada/ST1/telemetry/t1"},
        "station_secret": "x"
    })");
}

// Status of a running client tunnel, the case in which a grant may be asked for. Tests change one
// member at a time, so a refusal can be traced to that member.
Json vpnStatus(const Json& hub) {
    Json status = Json::parse(R"({"ok": true, "installed": true, "running": true,
                                  "role": "client", "address": "10.77.0.5"})");
    // A null hub leaves the member out altogether instead of storing null, which gives the
    // "absent" row of hubAddressRule_data() its meaning.
    if (!hub.is_null())
        status["hub_address"] = hub;
    return status;
}

// The parameter goes where accessDocument() takes the MQTT password, so by default the text of the
// file password also lies inside the document. Encryption gets its own password separately.
Json documentOf(const QString& password = kFilePassword) {
    return PortableClientFile::accessDocument(clientSettings(), QStringLiteral("CA"),
                                              QStringLiteral("https://10.77.0.2:8788"), password,
                                              Json{{"kind", "direct"}});
}

} // namespace

// Qt Test runs the private slots in the order declared here, initTestCase() first, and a slot
// ending in _data fills the rows for the slot of the same name just before it runs. The gateway
// and the encrypted file are shared by the tests: those that alter the file work on a copy, and
// those that count requests reset the gateway beforehand.
class TestPortableClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void associatedTextNamesFormatInAscii();
    void encryptedFileHasItsMembersInOrder();
    void exportedFileHoldsOnlyClientAccess();
    void decryptionNeedsEverythingUnchanged_data();
    void decryptionNeedsEverythingUnchanged();
    void damagedFilesAreRefused_data();
    void damagedFilesAreRefused();
    void checksBeforeEncryption_data();
    void checksBeforeEncryption();
    void eventLoopRunsWhileEncrypting();
    void eventLoopRunsWhileDecrypting();
    void hubAddressRule_data();
    void hubAddressRule();
    void grantNeedsRunningClientTunnel_data();
    void grantNeedsRunningClientTunnel();
    void gatewayAnswers_data();
    void gatewayAnswers();
    void grantFromAnswerBounds_data();
    void grantFromAnswerBounds();
    void defaultProxyIsTheApplications();
    void gatewayClosingWithoutAnswerIsAskedOnce();
    void knownFileReadsAsItsDocument();
    void wipeOverwritesOnlyTheLastHolder();
    void createLeavesNoSecretBehind();

private:
    std::unique_ptr<GatewaySim> gateway_;
    Json file_; // one file, encrypted once: the key derivation takes a second
    // The plaintext file_ was made from, kept to compare with what decryption returns.
    Json document_;
};

// A failed check here makes Qt Test skip the remaining tests, and the gateway's own output is
// given as the reason. The document has to exist before the encryption, as file_ and document_
// must stay a matching pair.
void TestPortableClient::initTestCase() {
    gateway_ = std::make_unique<GatewaySim>();
    QVERIFY2(gateway_->ready(), qPrintable(gateway_->output()));
    document_ = documentOf();
    file_ = awaitTask(PortableClientFile::encrypt(document_, kFilePassword));
}

// The bounds leave out the space (0x20) and everything outside ASCII. A non-ASCII byte fails
// whether char is signed (negative, below 0x21) or unsigned (above 0x7e).
void TestPortableClient::associatedTextNamesFormatInAscii() {
    const std::string_view text = PortableClientFile::kAssociatedText;
    // The length 24 is repeated as a plain number in decryptionNeedsEverythingUnchanged_data(), so
    // a longer or shorter text has to be changed in both places.
    QCOMPARE(text.size(), std::size_t(24));
    for (const char c : text)
        QVERIFY(c >= 0x21 && c <= 0x7e);
}

void TestPortableClient::encryptedFileHasItsMembersInOrder() {
    QCOMPARE(keysOf(file_), (std::vector<std::string>{"format", "version", "kdf", "salt", "nonce",
                                                      "ciphertext", "tag"}));
    QVERIFY(file_["format"] == "talvero-encrypted-client");
    // The type is checked besides the value because a floating 2.0 would compare equal to 2, while
    // the reader refuses it.
    QVERIFY(file_["version"].is_number_integer() && file_["version"] == 2);
    QVERIFY(file_["kdf"] == "pbkdf2-sha256-600000");
    // Sizes are those of the decoded bytes, not of the Base64 text: 32 bytes of salt are 44
    // characters in the file, 12 bytes of nonce are 16, and 16 bytes of tag are 24.
    QCOMPARE(base64Member(file_, "salt").size(), 32);
    QCOMPARE(base64Member(file_, "nonce").size(), 12);
    QCOMPARE(base64Member(file_, "tag").size(), 16);
    // The ciphertext is exactly as long as the compact JSON, so the cipher adds no padding and the
    // tag is not appended to it but kept in its own member.
    QCOMPARE(base64Member(file_, "ciphertext").size(), dumpJson(document_).size());
    // The document's secrets do not show through.
    QVERIFY(!dumpJson(file_).contains("reader"));

    // The written bytes read back as the same object; salt and nonce are fresh each time.
    QVERIFY(PortableClientFile::parseEncryptedFile(dumpJson(file_)) == file_);
    // Same document and same password as file_, so any difference comes from the random values. A
    // repeated salt would give the same key for both files, and a repeated nonce under one key
    // would break the cipher's protection.
    const Json again = awaitTask(PortableClientFile::encrypt(document_, kFilePassword));
    QVERIFY(again["salt"] != file_["salt"]);
    QVERIFY(again["nonce"] != file_["nonce"]);
}

// Runs the whole path of an export: create(), the written bytes, parseEncryptedFile() and
// decrypt(). What is checked is therefore what a reader of the file gets, not an intermediate
// object.
void TestPortableClient::exportedFileHoldsOnlyClientAccess() {
    const Json grant = Json::parse(R"({"kind": "wireguard-enrollment", "grant_id": "g1"})");
    const Json file = awaitTask(PortableClientFile().create(
        clientSettings(), kFilePassword, QStringLiteral("MANAGEMENT CA"),
        QStringLiteral("https://10.77.0.2:8788"), QStringLiteral("mqtt-secret"), grant));
    const Json document = PortableClientFile::decrypt(
        PortableClientFile::parseEncryptedFile(dumpJson(file)), kFilePassword);

    QCOMPARE(keysOf(document),
             (std::vector<std::string>{"format", "version", "role", "client", "mqtt_password",
                                       "network", "source_management_url", "management_ca"}));
    QVERIFY(document["format"] == "talvero-client-access");
    QVERIFY(document["version"].is_number_integer() && document["version"] == 2);
    QVERIFY(document["role"] == "client");
    // The transferable settings in the order the settings hold them; nothing else.
    QCOMPARE(
        keysOf(document["client"]),
        (std::vector<std::string>{"source", "vpn_enabled", "ca_pem", "demo_topic", "host", "port",
                                  "tls", "username", "enabled", "filters", "bindings"}));
    // The names were compared above; this loop compares the values with a fresh copy of the
    // settings, so a member exported under the right name with a changed value is caught too.
    const Json settings = clientSettings();
    for (const auto& [key, value] : document["client"].items())
        QVERIFY2(value == settings[key], key.c_str());
    QVERIFY(document["mqtt_password"] == "mqtt-secret");
    QVERIFY(document["network"] == grant);
    QVERIFY(document["source_management_url"] == "https://10.77.0.2:8788");
    QVERIFY(document["management_ca"] == "MANAGEMENT CA");
    // Names in quotes match a complete JSON text. That matters for management_url: without the
    // quotes it would also be found inside source_management_url, which belongs in the document.
    // The entries without quotes must not occur even as part of another text.
    const QByteArray text = dumpJson(document);
    for (const char* absent : {"\"server\"", "\"auth\"", "\"client_id\"", "\"management_url\"",
                               "portable_role", "station_secret", "admin", "second"})
        QVERIFY2(!text.contains(absent), absent);

    // A client without user name and password exports with an empty MQTT password.
    Json plain = clientSettings();
    // With no user name the missing MQTT password is not an error, and the null QString has to
    // arrive as an empty JSON text, not as null or an absent member.
    plain["username"] = "";
    const Json plainFile = awaitTask(PortableClientFile().create(
        plain, kFilePassword, QString(), QString(), QString(), Json{{"kind", "direct"}}));
    QVERIFY(PortableClientFile::decrypt(plainFile, kFilePassword)["mqtt_password"] == "");
}

void TestPortableClient::decryptionNeedsEverythingUnchanged_data() {
    QTest::addColumn<QString>("member"); // "" = the file as written
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("associatedText");
    QTest::addColumn<bool>("authentic");
    // Kept as a QString because rows are easier to read that way. The text is ASCII, so converting
    // it back to UTF-8 in the test gives the same 24 bytes.
    const QString aad = QString::fromLatin1(PortableClientFile::kAssociatedText.data(), 24);
    QTest::newRow("as written") << "" << 0 << kFilePassword << aad << true;
    QTest::newRow("ciphertext, first byte") << "ciphertext" << 0 << kFilePassword << aad << false;
    QTest::newRow("ciphertext, last byte") << "ciphertext" << -1 << kFilePassword << aad << false;
    QTest::newRow("nonce") << "nonce" << 5 << kFilePassword << aad << false;
    QTest::newRow("tag") << "tag" << 15 << kFilePassword << aad << false;
    // The salt is an input of the key derivation. Changing it yields another key, so the damage
    // shows up as a failed authentication and not as a format error.
    QTest::newRow("salt") << "salt" << 0 << kFilePassword << aad << false;
    // This text is also 24 characters long, so the row shows that the content counts and not just
    // the length.
    QTest::newRow("another associated text")
        << "" << 0 << kFilePassword << QStringLiteral("talvero-client-access-v1") << false;
    QTest::newRow("another password")
        << "" << 0 << QStringLiteral("файл-пароль-11") << aad << false;
}

// Each row changes at most one input of decrypt(). Only the unchanged row may return a document;
// the others have to end in the common authentication failure.
void TestPortableClient::decryptionNeedsEverythingUnchanged() {
    QFETCH(QString, member);
    QFETCH(int, byte);
    QFETCH(QString, password);
    QFETCH(QString, associatedText);
    QFETCH(bool, authentic);
    Json file = file_;
    if (!member.isEmpty()) {
        QByteArray bytes = base64Member(file, member.toLatin1().constData());
        // Flips the lowest bit of one decoded byte. A negative index counts from the end: -1 in a
        // ciphertext of n bytes is byte n - 1. The bytes are encoded again afterwards, so the
        // member stays valid Base64 of the same length and only authentication can notice.
        bytes[byte < 0 ? bytes.size() + byte : byte] ^= 0x01;
        file[member.toStdString()] = bytes.toBase64().toStdString();
    }
    const std::string aad = associatedText.toStdString();
    try {
        const Json document = PortableClientFile::decrypt(file, password, aad);
        QVERIFY(authentic);
        QVERIFY(document == document_);
        QCOMPARE(keysOf(document), keysOf(document_));
    } catch (const std::exception& error) {
        QVERIFY2(!authentic, qPrintable(textForm(error)));
        QCOMPARE(textForm(error), kNotAuthentic);
    }
}

// Rows start from the valid file and damage one thing, with the exact message expected. They need
// file_, which initTestCase() has filled by the time this runs.
void TestPortableClient::damagedFilesAreRefused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failure");
    const QByteArray written = dumpJson(file_);
    // Assigning to an existing key keeps its position, so a row made this way fails on the new
    // value and not on the order of the members.
    auto with = [this](const char* key, const Json& value) {
        Json file = file_;
        file[key] = value;
        return dumpJson(file);
    };
    auto defect = [](const char* text) {
        return QStringLiteral("FormatException: Файл клиентского доступа: ") +
               QString::fromUtf8(text);
    };
    const QString notJson = defect("обрезан или не является JSON.");
    QTest::newRow("truncated") << written.left(written.size() - 10) << notJson;
    QTest::newRow("not JSON") << QByteArrayLiteral("talvero") << notJson;
    // The bytes are replaced in the finished file, not through a Json text. FF and FE occur in no
    // valid UTF-8, and the row expects the encoding to be reported ahead of the unknown format
    // name.
    QTest::newRow("not UTF-8") << QByteArray(written).replace("talvero-encrypted",
                                                              "talv\xff\xfero-encrypted")
                               << defect("текст не в кодировке UTF-8.");
    QTest::newRow("a list") << QByteArrayLiteral("[1,2]") << defect("должен быть объектом JSON.");
    QTest::newRow("another format")
        << with("format", "talvero-encrypted-profile")
        << QStringLiteral("FormatException: Это не файл клиентского доступа TALVERO: формат "
                          "«talvero-encrypted-profile».");
    // The message names the version found, so an older and a newer file are both refused with a
    // text that says what this program reads.
    const auto version = [](const char* number) {
        return QStringLiteral("FormatException: Файл клиентского доступа версии «%1» не "
                              "поддерживается; эта программа читает версию 2.")
            .arg(QLatin1String(number));
    };
    QTest::newRow("version 1") << with("version", 1) << version("1");
    QTest::newRow("version 3") << with("version", 3) << version("3");
    // A number equal to 2 but written as 2.0 is a type error and not an unsupported version, so
    // the type is examined before the value.
    QTest::newRow("version 2.0") << with("version", 2.0)
                                 << defect("поле «version» должно быть целым числом.");
    QTest::newRow("version as text")
        << with("version", "2") << defect("поле «version» должно быть целым числом.");
    QTest::newRow("another kdf") << with("kdf", "pbkdf2-sha256-1000")
                                 << defect(
                                        "неизвестный способ получения ключа «pbkdf2-sha256-1000».");
    QTest::newRow("kdf as number")
        << with("kdf", 600000) << defect("поле «kdf» должно быть текстом.");
    QTest::newRow("nonce not Base64")
        << with("nonce", "!!!!") << defect("поле «nonce» не в Base64.");
    // Sixteen bytes encode to 22 characters and two padding signs, so cutting at 22 removes just
    // the padding. The reader insists on it.
    QTest::newRow("tag without padding")
        << with("tag", file_["tag"].get<std::string>().substr(0, 22))
        << defect("поле «tag» не в Base64.");
    // 31 and 32 bytes both encode to 44 characters. The length of the text cannot tell them apart;
    // the size has to be checked after decoding.
    QTest::newRow("salt of 31 bytes") << with("salt", QByteArray(31, 'x').toBase64().toStdString())
                                      << defect("поле «salt» неверной длины.");
    Json extra = file_;
    extra["comment"] = "x";
    QTest::newRow("a member more") << dumpJson(extra) << defect("лишнее поле «comment».");
    Json missing = file_;
    missing.erase("tag");
    QTest::newRow("a member missing") << dumpJson(missing) << defect("нет поля «tag».");
    // Same seven members with nonce and salt exchanged. The fourth place should hold salt, so
    // nonce is the first member out of place and the one named in the message.
    Json reordered = Json::object();
    for (const char* key : {"format", "version", "kdf", "nonce", "salt", "ciphertext", "tag"})
        reordered[key] = file_[key];
    QTest::newRow("members out of order")
        << dumpJson(reordered) << defect("поле «nonce» стоит не на своём месте.");
    const QString nested = defect("вложенные значения; это не файл доступа.");
    QTest::newRow("nested") << with("salt", Json::array({Json::array()})) << nested;
    // These brackets are never closed, so a parser would report broken JSON. Expecting the nesting
    // message shows that the depth is examined before the text is parsed.
    QTest::newRow("deeply nested") << QByteArray(200000, '[') << nested;
    // Four MiB of the letter A are valid Base64, since the length divides by four. Size is thus
    // the only thing wrong, and it is refused before the tag gets a say.
    QTest::newRow("too large") << with("ciphertext", std::string(4 * 1024 * 1024, 'A'))
                               << defect("больше 1 МБ; это не файл доступа.");
}

// Damage may be found by parseEncryptedFile() or later by decrypt(), so both calls stand in one
// try block and the row names just the message.
void TestPortableClient::damagedFilesAreRefused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failure);
    try {
        const Json file = PortableClientFile::parseEncryptedFile(bytes);
        // A file that parses must still fail on its sizes before any key is derived.
        PortableClientFile::decrypt(file, kFilePassword);
        QFAIL("a damaged file was read");
    } catch (const std::exception& error) {
        QCOMPARE(textForm(error), failure);
    }
}

void TestPortableClient::checksBeforeEncryption_data() {
    QTest::addColumn<Json>("settings");
    QTest::addColumn<QString>("mqttPassword");
    QTest::addColumn<QString>("filePassword");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("extraMember");
    QTest::addColumn<QString>("failure"); // "" = encrypted

    // TLS is on in the sample settings, so an empty CA alone is enough to make them incomplete.
    Json noCa = clientSettings();
    noCa["ca_pem"] = "";
    Json noUser = clientSettings();
    noUser["username"] = "";
    // Built on noCa, so it has no CA either. The row passes because the text "true" does not
    // switch TLS on, and without TLS no CA is required.
    Json tlsText = noCa;
    tlsText["tls"] = "true"; // only the boolean true counts as on
    const QString ten = QStringLiteral("abcdefghij");
    const QString shortPassword = QStringLiteral("Exception: Пароль файла: минимум 10 символов.");
    const QString onlyClient =
        QStringLiteral("Exception: Переносятся только параметры клиентского доступа.");

    QTest::newRow("complete") << clientSettings() << "m" << ten << "client"
                              << ""
                              << "";
    QTest::newRow("user without MQTT password") << clientSettings() << "" << ten << "client"
                                                << ""
                                                << "Exception: Пароль MQTT отсутствует в текущем "
                                                   "сеансе. Сначала выполните Старт этого клиента.";
    QTest::newRow("no user, no MQTT password") << noUser << "" << ten << "client"
                                               << ""
                                               << "";
    QTest::newRow("TLS without broker CA") << noCa << "m" << ten << "client"
                                           << ""
                                           << "Exception: Не настроен доверенный CA брокера.";
    QTest::newRow("tls as text") << tlsText << "m" << ten << "client"
                                 << ""
                                 << "";
    QTest::newRow("9 characters") << clientSettings() << "m"
                                  << "abcdefghi"
                                  << "client"
                                  << "" << shortPassword;
    // Characters, not bytes or UTF-16 units, count.
    QTest::newRow("9 Cyrillic characters (18 bytes)") << clientSettings() << "m"
                                                      << "пароль-ок"
                                                      << "client"
                                                      << "" << shortPassword;
    // The shortest password that is accepted, ten characters exactly; together with the rows of
    // nine it fixes both sides of the limit.
    QTest::newRow("10 Cyrillic characters") << clientSettings() << "m"
                                            << "пароль-ок!"
                                            << "client"
                                            << ""
                                            << "";
    // Five characters take 10 UTF-16 units and 20 bytes of UTF-8, so a count by either of those
    // would let this password through.
    QTest::newRow("5 emoji (10 UTF-16 units)")
        << clientSettings() << "m" << QString::fromUtf8("😀😀😀😀😀") << "client"
        << "" << shortPassword;
    QTest::newRow("role server") << clientSettings() << "m" << ten << "server"
                                 << "" << onlyClient;
    // The columns here are role "client" and extra member "server". The role alone is acceptable;
    // the presence of the member makes encrypt() refuse.
    QTest::newRow("with server") << clientSettings() << "m" << ten << "client"
                                 << "server" << onlyClient;
    QTest::newRow("with auth") << clientSettings() << "m" << ten << "client"
                               << "auth" << onlyClient;
    QTest::newRow("with client_id") << clientSettings() << "m" << ten << "client"
                                    << "client_id" << onlyClient;
}

void TestPortableClient::checksBeforeEncryption() {
    QFETCH(Json, settings);
    QFETCH(QString, mqttPassword);
    QFETCH(QString, filePassword);
    QFETCH(QString, role);
    QFETCH(QString, extraMember);
    QFETCH(QString, failure);
    // Built outside the coroutine: GCC 12 cannot keep literal arrays in a coroutine frame.
    const Json direct = Json{{"kind", "direct"}};
    // accessDocument() itself accepts incomplete settings; the rules are applied later, by
    // create() or encrypt(). Building the document for every row is therefore harmless.
    Json document =
        PortableClientFile::accessDocument(settings, QString(), QString(), mqttPassword, direct);
    document["role"] = utf8(role);
    if (!extraMember.isEmpty())
        document[utf8(extraMember)] = "x";
    // A complete client goes through create; the other rows give encrypt a document
    // built elsewhere, where the same rules hold.
    const bool throughCreate = role == QLatin1String("client") && extraMember.isEmpty();
    QCoro::Task<Json> task = throughCreate
                                 ? PortableClientFile().create(settings, filePassword, QString(),
                                                               QString(), mqttPassword, direct)
                                 : PortableClientFile::encrypt(document, filePassword);
    // A task can be moved but not copied, so it is handed over. On success failureText() returns a
    // null text, which Qt compares as equal to the "" in the row.
    QCOMPARE(failureText(std::move(task)), failure);
}

void TestPortableClient::eventLoopRunsWhileEncrypting() {
    // Ticks of the event loop counted between the start and the end of one
    // encryption: with the key derivation on the UI thread there would be none.
    int ticks = 0;
    QTimer ticker;
    // One tick per millisecond at best. The derivation takes about a second, so the five ticks
    // required below leave a wide margin for a slow or busy machine.
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start();
    bool done = false;
    int ticksDuring = -1;
    // References as parameters: a coroutine lambda's captures die with the closure.
    auto encryptCounting = [](Json document, const int& counter, int& during,
                              bool& finished) -> QCoro::Task<> {
        const int atStart = counter;
        co_await PortableClientFile::encrypt(std::move(document), kFilePassword);
        during = counter - atStart;
        finished = true;
    };
    // The coroutine runs at once up to its first suspension, so the starting count is taken during
    // this call. The task is held in a variable until the wait is over.
    auto task = encryptCounting(document_, ticks, ticksDuring, done);
    // Waiting has to turn the event loop: both the ticker and the resumption of the coroutine
    // depend on it. The 60 seconds are just an upper bound against a hang.
    QVERIFY(waitUntil([&] { return done; }, 60s));
    QVERIFY2(ticksDuring >= 5, qPrintable(QString::number(ticksDuring)));
}

void TestPortableClient::eventLoopRunsWhileDecrypting() {
    // As above, for the import: the key derivation of open() runs on a worker,
    // and the document comes back whole.
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start();
    Json document = PortableClientFile::accessDocument(
        clientSettings(), QString(), QStringLiteral("https://10.77.0.2:8788"), QStringLiteral("m"),
        Json{{"kind", "direct"}});
    // The sample CA is a cut-off certificate, so this document goes without one. TLS has to be
    // switched off with it, as encrypt() refuses TLS without a broker CA.
    document["client"]["ca_pem"] = "";
    document["client"]["tls"] = false;
    const Json file = awaitTask(PortableClientFile::encrypt(document, kFilePassword));
    bool done = false;
    int ticksDuring = -1;
    Json opened;
    auto openCounting = [](Json sealed, const int& counter, int& during, bool& finished,
                           Json& result) -> QCoro::Task<> {
        const int atStart = counter;
        // The result is written through the reference before finished is set, so once the wait
        // below ends the document can be compared.
        result = co_await PortableClientFile::open(std::move(sealed), kFilePassword);
        during = counter - atStart;
        finished = true;
    };
    auto task = openCounting(file, ticks, ticksDuring, done, opened);
    QVERIFY(waitUntil([&] { return done; }, 60s));
    QVERIFY2(ticksDuring >= 5, qPrintable(QString::number(ticksDuring)));
    QVERIFY(opened == document);
}

void TestPortableClient::hubAddressRule_data() {
    QTest::addColumn<Json>("hub");
    QTest::addColumn<bool>("asked");
    QTest::newRow("172.15.0.1") << Json("172.15.0.1") << false;
    QTest::newRow("172.32.0.1") << Json("172.32.0.1") << false;
    QTest::newRow("IPv6") << Json("fd00::1") << false;
    QTest::newRow("IPv4-mapped IPv6") << Json("::ffff:10.0.0.1") << false;
    QTest::newRow("public") << Json("203.0.113.7") << false;
    QTest::newRow("host name") << Json("10.example.org") << false;
    QTest::newRow("short form") << Json("10.1") << false;
    QTest::newRow("leading zero") << Json("010.0.0.1") << false;
    QTest::newRow("with port") << Json("10.0.0.1:8790") << false;
    QTest::newRow("absent") << Json() << false;
    QTest::newRow("a number") << Json(10) << false;
    QTest::newRow("172.16.0.1") << Json("172.16.0.1") << true;
    QTest::newRow("172.31.255.1") << Json("172.31.255.1") << true;
    QTest::newRow("10.77.0.1") << Json("10.77.0.1") << true;
    QTest::newRow("192.168.7.1") << Json("192.168.7.1") << true;
}

// An address that fails the rule must give the failure and also leave the gateway without a
// request, so the rule is applied before anything is sent.
void TestPortableClient::hubAddressRule() {
    QFETCH(Json, hub);
    QFETCH(bool, asked);
    gateway_->setAnswer(QStringLiteral("grant"));
    gateway_->reset();
    PortableClientFile portable;
    portable.gatewayProxy = gateway_->proxy();
    try {
        const Json grant = awaitTask(portable.issueNetworkGrant(vpnStatus(hub)));
        QVERIFY(asked);
        // The grant has no ok member: it belongs to the gateway's answer and is taken off before
        // the grant is returned.
        QCOMPARE(keysOf(grant),
                 (std::vector<std::string>{"kind", "grant_id", "hub_address", "endpoint", "devices",
                                           "valid_days", "expires_at"}));
        QVERIFY(grant["kind"] == "wireguard-enrollment");
        QVERIFY(grant["hub_address"] == hub);
    } catch (const std::exception& error) {
        QVERIFY2(!asked, qPrintable(textForm(error)));
        QCOMPARE(textForm(error), kGatewayUnconfirmed);
    }
    const Json seen = gateway_->requests();
    QCOMPARE(seen.size(), std::size_t(asked ? 1 : 0));
    if (!asked)
        return;
    const Json& request = seen[0];
    QVERIFY(request["method"] == "POST");
    // A request through an HTTP proxy carries the complete URL as its target. That is how the test
    // can see the private address, the port 8790 and the path without anything listening there.
    QCOMPARE(qstr(request["target"]), QStringLiteral("http://%1:8790/grant").arg(qstr(hub)));
    QCOMPARE(headerOf(request, QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    // isNull() means the header is absent, which is stricter than empty. The request must carry no
    // credentials or cookies of any kind.
    QVERIFY(headerOf(request, QStringLiteral("Authorization")).isNull());
    QVERIFY(headerOf(request, QStringLiteral("Proxy-Authorization")).isNull());
    QVERIFY(headerOf(request, QStringLiteral("Cookie")).isNull());
    QVERIFY(request["body"] == "{}");
}

// The hub address stays valid in the first three rows, so the refusal can only come from the
// tunnel state or the role. As with tls, the text "true" does not count as running.
void TestPortableClient::grantNeedsRunningClientTunnel_data() {
    QTest::addColumn<Json>("status");
    Json stopped = vpnStatus("10.77.0.1");
    stopped["running"] = false;
    Json station = vpnStatus("10.77.0.1");
    station["role"] = "station";
    Json runningText = vpnStatus("10.77.0.1");
    runningText["running"] = "true";
    QTest::newRow("tunnel stopped") << stopped;
    QTest::newRow("station role") << station;
    QTest::newRow("running as text") << runningText;
    QTest::newRow("local failure record")
        << Json::parse(R"({"installed": false, "running": false, "hostname": "pc", "error": "x"})");
}

void TestPortableClient::grantNeedsRunningClientTunnel() {
    QFETCH(Json, status);
    gateway_->reset();
    PortableClientFile portable;
    portable.gatewayProxy = gateway_->proxy();
    QCOMPARE(failureText(portable.issueNetworkGrant(status)), kNoTunnel);
    // The failure text alone would not show when the check happened; the empty list proves that it
    // came before any request.
    QVERIFY(gateway_->requests().empty());
}

// Two messages are told apart. A status other than 200, a time-out or no connection count as
// refused; an answer whose content is not an acceptable grant counts as unconfirmed. Status 0
// stands in rows where the answer kind does not need one.
void TestPortableClient::gatewayAnswers_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("failure");
    QTest::newRow("refused 403") << "refuse" << 403 << kGatewayRefused;
    QTest::newRow("refused 500") << "refuse" << 500 << kGatewayRefused;
    QTest::newRow("201 is not 200") << "refuse" << 201 << kGatewayRefused;
    QTest::newRow("garbage") << "garbage" << 0 << kGrantUnconfirmed;
    QTest::newRow("another kind") << "other-kind" << 0 << kGrantUnconfirmed;
    QTest::newRow("ok false") << "not-ok" << 0 << kGrantUnconfirmed;
    QTest::newRow("nested 100 000 deep") << "deep" << 0 << kGrantUnconfirmed;
    // Cut off at the size limit, long before the shortened time limit.
    QTest::newRow("endless") << "huge" << 0 << kGrantUnconfirmed;
    // Without the shortened limit the stand-in would grant after 20 s.
    QTest::newRow("hangs") << "hang" << 0 << kGatewayRefused;
    QTest::newRow("nobody listening") << "" << 0 << kGatewayRefused;
}

void TestPortableClient::gatewayAnswers() {
    QFETCH(QString, answer);
    QFETCH(int, status);
    QFETCH(QString, failure);
    PortableClientFile portable;
    portable.gatewayLimit = 500ms;
    if (answer.isEmpty()) {
        // A loopback port that was found free, so the connection to the proxy itself fails. No
        // requests can be counted in this row.
        portable.gatewayProxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                              freeLoopbackPort());
    } else {
        gateway_->setAnswer(answer, status, 20000);
        portable.gatewayProxy = gateway_->proxy();
    }
    gateway_->reset();
    QCOMPARE(failureText(portable.issueNetworkGrant(vpnStatus("10.77.0.1"))), failure);
    // Asked once, never again on its own.
    if (!answer.isEmpty())
        QCOMPARE(gateway_->requests().size(), std::size_t(1));
    gateway_->setAnswer(QStringLiteral("grant"));
}

void TestPortableClient::grantFromAnswerBounds_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure");
    // An unknown member with a list inside is part of the accepted answer: extra members and
    // moderate nesting are no reason to refuse.
    const QByteArray grant = R"({"ok":true,"kind":"wireguard-enrollment","x":[1]})";
    QTest::newRow("grant") << 200 << grant << "";
    // 204 is also a success code, and the body is a perfect grant, yet the row is refused: nothing
    // but 200 is taken as consent.
    QTest::newRow("status 204") << 204 << grant << kGatewayRefused;
    QTest::newRow("ok as text") << 200
                                << QByteArray(R"({"ok":"true","kind":"wireguard-enrollment"})")
                                << kGrantUnconfirmed;
    QTest::newRow("kind missing") << 200 << QByteArray(R"({"ok":true})") << kGrantUnconfirmed;
    QTest::newRow("a list") << 200 << QByteArray(R"([{"ok":true}])") << kGrantUnconfirmed;
    // C3 opens a two-byte character, but the closing quote follows, so the sequence is incomplete.
    QTest::newRow("not UTF-8")
        << 200 << QByteArray("{\"ok\":true,\"kind\":\"wireguard-enrollment\",\"x\":\"\xc3\"}")
        << kGrantUnconfirmed;
    // A depth count that ignored text boundaries would see 1000 levels here; brackets within
    // quotes must be passed over.
    QTest::newRow("brackets inside a text do not nest")
        << 200
        << QByteArray(R"({"ok":true,"kind":"wireguard-enrollment","x":")") + QByteArray(1000, '[') +
               "\"}"
        << "";
    // The outer object is one level and the sixteen lists add sixteen, which makes 17, one of them
    // too many.
    QTest::newRow("17 levels") << 200
                               << QByteArray(R"({"ok":true,"kind":"wireguard-enrollment","x":)") +
                                      QByteArray(16, '[') + QByteArray(16, ']') + "}"
                               << kGrantUnconfirmed;
}

// grantFromAnswer() needs just a status and a body, so these limits are tested without a gateway.
// If a row that should fail returns a grant, the expected text is shown as the message.
void TestPortableClient::grantFromAnswerBounds() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    try {
        const Json grant = PortableClientFile::grantFromAnswer(status, body);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(!grant.contains("ok"));
        QVERIFY(grant["kind"] == "wireguard-enrollment");
    } catch (const std::exception& error) {
        QCOMPARE(textForm(error), failure);
    }
}

void TestPortableClient::defaultProxyIsTheApplications() {
    gateway_->setAnswer(QStringLiteral("grant"));
    gateway_->reset();
    // This proxy applies to the whole process. It stands in for a user's setting, which a
    // PortableClientFile with no gatewayProxy assigned has to follow.
    QNetworkProxy::setApplicationProxy(gateway_->proxy());
    const QString failure =
        failureText(PortableClientFile().issueNetworkGrant(vpnStatus("10.77.0.1")));
    // Restored before the checks, because a failed check leaves the function and the later tests
    // would then run with this proxy.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY2(failure.isNull(), qPrintable(failure));
    QCOMPARE(gateway_->requests().size(), std::size_t(1));
}

void TestPortableClient::gatewayClosingWithoutAnswerIsAskedOnce() {
    // A proxy that reads each request and hangs up without a word.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    int requests = 0;
    connect(&peer, &QTcpServer::newConnection, [&] {
        // One signal may announce several connections, so the queue is emptied. Counting chunks
        // that contain "POST " keeps a body arriving separately from being counted as a second
        // request.
        while (QTcpSocket* socket = peer.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket, &requests] {
                if (socket->readAll().contains("POST "))
                    ++requests;
                socket->disconnectFromHost();
            });
        }
    });
    PortableClientFile portable;
    portable.gatewayProxy =
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), peer.serverPort());
    // An HTTP client may repeat a request when the connection closes before an answer. Here that
    // must not happen, since asking again could create a second grant; the closed connection is
    // reported as a refusal.
    QCOMPARE(failureText(portable.issueNetworkGrant(vpnStatus("10.77.0.1"))), kGatewayRefused);
    // Lets a second connection that is already waiting be delivered before the count is taken.
    QCoreApplication::processEvents();
    QCOMPARE(requests, 1);
}

void TestPortableClient::knownFileReadsAsItsDocument() {
    // Written once by this program and kept: any change to the key derivation,
    // the cipher, the associated text or the encoding makes it unreadable.
    QFile written(QFINDTESTDATA("data/client-access.talvero"));
    QFile expected(QFINDTESTDATA("data/client-access.json"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(expected.open(QIODevice::ReadOnly));
    const Json file = PortableClientFile::parseEncryptedFile(written.readAll());
    try {
        const Json read = PortableClientFile::decrypt(file, QStringLiteral("известный-пароль"));
        // The plaintext is the document's compact JSON, members in their order.
        QCOMPARE(dumpJson(read), expected.readAll().trimmed());
    } catch (const std::exception& error) {
        QFAIL(qPrintable(textForm(error)));
    }
}

void TestPortableClient::wipeOverwritesOnlyTheLastHolder() {
    const HiddenText secret;
    QString text = secret.text();
    QVERIFY(secret.inMemory()); // the scan sees what is there
    // Copying a QString shares its buffer. Overwriting it through one holder would spoil the
    // other, so the first wipe() may merely let go of its share.
    QString holder = text;
    wipe(text);
    QVERIFY(text.isEmpty());
    // Another holder keeps a valid text; only the last one overwrites it.
    QVERIFY(secret.matches(holder));
    QVERIFY(secret.inMemory());
    wipe(holder);
    QVERIFY(!secret.inMemory());

    // A text that once was longer: the bytes past its end go too.
    const HiddenText longer;
    const HiddenText pastTheEnd = longer.tail(2);
    QByteArray bytes = longer.bytes();
    // Truncating shortens the length but keeps the buffer, so the rest of the secret is still
    // there, as the next check confirms. A wipe that went by the current length would clear a
    // single byte.
    bytes.truncate(1);
    QVERIFY(pastTheEnd.inMemory());
    { SecretWipe wipeOnExit(bytes); }
    QVERIFY(bytes.isEmpty());
    QVERIFY(!pastTheEnd.inMemory());

    // Standard strings, also inside a document, at any depth.
    const HiddenText member;
    Json document = Json::object();
    document["network"]["tokens"] = Json::array({member.stdString()});
    QVERIFY(member.inMemory());
    // The whole tree has to be walked: the text sits in a list inside an object inside the
    // document. Afterwards the document is null, not an empty object.
    wipe(document);
    QVERIFY(document.is_null());
    QVERIFY(!member.inMemory());

    // A literal has no allocation of its own: it is let go, never written to.
    QString literal = QStringLiteral("постоянный текст");
    wipe(literal);
    QCOMPARE(QStringLiteral("постоянный текст").size(), 16);
}

void TestPortableClient::createLeavesNoSecretBehind() {
    // The file password, the MQTT password and a grant credential, each only in
    // the copies handed to create(): once the file is made, none is left.
    const HiddenText filePassword;
    const HiddenText mqttPassword;
    const HiddenText credential;
    Json grant = Json{{"kind", "wireguard-enrollment"}};
    grant["token"] = credential.stdString();
    QString password = filePassword.text();
    QString mqtt = mqttPassword.text();
    // Confirms that the scan finds the three secrets at this point. Without it the checks after
    // create() would pass even if the scan found nothing at all.
    QVERIFY(filePassword.inMemory() && mqttPassword.inMemory() && credential.inMemory());
    const Json file =
        awaitTask(PortableClientFile::create(clientSettings(), std::move(password), QString(),
                                             QString(), std::move(mqtt), std::move(grant)));
    QVERIFY(!filePassword.inMemory());
    QVERIFY(!mqttPassword.inMemory());
    QVERIFY(!credential.inMemory());
    // And the file holds them.
    const Json document = PortableClientFile::decrypt(file, filePassword.text());
    QVERIFY(mqttPassword.matches(qstr(document["mqtt_password"])));
    QVERIFY(credential.matches(qstr(document["network"]["token"])));
}

// Provides a QCoreApplication, which the timers, sockets and coroutines need for their event loop,
// without requiring a display.
QTEST_GUILESS_MAIN(TestPortableClient)
#include "test_portable_client.moc"
