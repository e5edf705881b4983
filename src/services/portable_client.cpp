#include "services/portable_client.h"
#include "services/once_only_body.h"

#include "common/failures.h"
#include "common/json.h"
#include "common/json_depth.h"
#include "common/secret.h"
#include "common/text.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace talvero {

namespace {

const QString kNoMqttPassword = QStringLiteral(
    "Пароль MQTT отсутствует в текущем сеансе. Сначала выполните Старт этого клиента.");
const QString kNoBrokerCa = QStringLiteral("Не настроен доверенный CA брокера.");
const QString kShortPassword = QStringLiteral("Пароль файла: минимум 10 символов.");
const QString kOnlyClientAccess = QStringLiteral("Переносятся только параметры клиентского доступа.");
const QString kNoTunnel = QStringLiteral(
    "Для сохранения полного доступа нужен работающий защищённый канал исходного клиента.");
const QString kGatewayUnconfirmed = QStringLiteral("Шлюз защищённого канала не подтверждён.");
const QString kGatewayRefused =
    QStringLiteral("Шлюз не разрешил создать переносимый доступ. Исходный клиент не изменён.");
const QString kGrantUnconfirmed = QStringLiteral("Не подтверждено ограниченное право регистрации.");
const QString kEncryptionFailed =
    QStringLiteral("Не удалось зашифровать файл клиентского доступа.");
const QString kDamagedFile =
    QStringLiteral("Файл клиентского доступа повреждён или имеет другой формат.");
const QString kNotAuthentic = QStringLiteral("Неверный пароль файла или файл изменён.");

constexpr const char* kGrantKind = "wireguard-enrollment";
// The access document is flat but for the settings' bindings and filters.
constexpr int kMaxDocumentDepth = 16;

// What the client settings may hand over; everything else of this copy stays here.
constexpr std::array<const char*, 11> kTransferredClientKeys = {
    "host", "port", "tls", "username", "filters", "bindings",
    "enabled", "source", "vpn_enabled", "ca_pem", "demo_topic"};

// Lets a secret's bytes go now rather than with their scope.
void releaseSecret(SecretBuffer& bytes) {
    SecretBuffer().swap(bytes);
}

const Json& memberOf(const Json& object, const char* key) {
    static const Json absent;
    if (!object.is_object())
        return absent;
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

bool deriveKey(const SecretBuffer& password, const unsigned char* salt, unsigned char* key) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt,
                             PortableClientFile::kSaltBytes, PortableClientFile::kIterations,
                             EVP_sha256(), PortableClientFile::kKeyBytes, key) == 1;
}

// AES-256-GCM in one pass. `out` holds `length` bytes; the tag is written (seal)
// or checked (open). Open fails on any mismatch of key, nonce, associated text,
// ciphertext or tag.
bool gcm(bool seal, const unsigned char* key, const unsigned char* nonce,
         std::string_view associatedText, const unsigned char* in, int length,
         unsigned char* out, unsigned char* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    if (!context)
        return false;
    EVP_CIPHER_CTX* ctx = context.get();
    const auto* aad = reinterpret_cast<const unsigned char*>(associatedText.data());
    const int aadLength = int(associatedText.size());
    int written = 0;
    int tail = 0;
    if (seal) {
        return EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(ctx, nullptr, &written, aad, aadLength) == 1 &&
               EVP_EncryptUpdate(ctx, out, &written, in, length) == 1 &&
               EVP_EncryptFinal_ex(ctx, out + written, &tail) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, PortableClientFile::kTagBytes,
                                   tag) == 1;
    }
    return EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &written, aad, aadLength) == 1 &&
           EVP_DecryptUpdate(ctx, out, &written, in, length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, PortableClientFile::kTagBytes, tag) ==
               1 &&
           EVP_DecryptFinal_ex(ctx, out + written, &tail) == 1;
}

std::string base64(const unsigned char* data, int size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), size)
        .toBase64()
        .toStdString();
}

// The worker: the document text and the password come in, the encrypted file
// object goes out; both secrets and the derived key are wiped before it returns.
// A null result means OpenSSL failed.
Json sealDocument(SecretBuffer& plaintext, SecretBuffer& password) {
    std::array<unsigned char, PortableClientFile::kSaltBytes> salt{};
    std::array<unsigned char, PortableClientFile::kNonceBytes> nonce{};
    std::array<unsigned char, PortableClientFile::kTagBytes> tag{};
    std::array<unsigned char, PortableClientFile::kKeyBytes> key{};
    bool ok = RAND_bytes(salt.data(), int(salt.size())) == 1 &&
              RAND_bytes(nonce.data(), int(nonce.size())) == 1 &&
              deriveKey(password, salt.data(), key.data());
    releaseSecret(password);
    std::vector<unsigned char> ciphertext(plaintext.size());
    ok = ok && gcm(true, key.data(), nonce.data(), PortableClientFile::kAssociatedText,
                   reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()),
                   ciphertext.data(), tag.data());
    OPENSSL_cleanse(key.data(), key.size());
    releaseSecret(plaintext);
    if (!ok)
        return Json();
    Json file = Json::object();
    file["format"] = PortableClientFile::kFileFormat;
    file["version"] = PortableClientFile::kVersion;
    file["kdf"] = PortableClientFile::kKdf;
    file["salt"] = base64(salt.data(), int(salt.size()));
    file["nonce"] = base64(nonce.data(), int(nonce.size()));
    file["ciphertext"] = base64(ciphertext.data(), int(ciphertext.size()));
    file["tag"] = base64(tag.data(), int(tag.size()));
    return file;
}

// Standard Base64 with padding, exactly as written: anything else is damage.
std::optional<QByteArray> strictBase64(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const QByteArray text = QByteArray::fromStdString(value.get<std::string>());
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return std::move(decoded.decoded);
}

bool depthWithin(const QByteArray& bytes, int limit) {
    return jsonDepthWithin(std::string_view(bytes.constData(), std::size_t(bytes.size())), limit);
}

} // namespace

qsizetype PortableClientFile::characterCount(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is one character; a lone surrogate counts as one too,
        // as it becomes one replacement character in UTF-8.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

bool PortableClientFile::isLongEnough(QStringView filePassword) {
    return characterCount(filePassword) >= kMinPasswordChars;
}

Json PortableClientFile::accessDocument(const Json& settings, const QString& managementCa,
                                        const QString& managementUrl,
                                        const QString& mqttPassword, const Json& network) {
    Json client = Json::object();
    if (settings.is_object()) {
        for (const auto& [key, value] : settings.items()) {
            for (const char* transferred : kTransferredClientKeys)
                if (key == transferred)
                    client[key] = value;
        }
    }
    Json document = Json::object();
    document["format"] = kDocumentFormat;
    document["version"] = kVersion;
    document["role"] = "client";
    document["client"] = std::move(client);
    document["mqtt_password"] = secretUtf8String(mqttPassword);
    document["network"] = network;
    document["source_management_url"] = utf8(managementUrl);
    document["management_ca"] = utf8(managementCa);
    return document;
}

QCoro::Task<Json> PortableClientFile::create(Json settings, QString filePassword,
                                             QString managementCa, QString managementUrl,
                                             QString mqttPassword, Json network) {
    // The frame's copies go with the action; the caller's own copies stay
    // (see common/secret.h).
    SecretWipe wipeOnExit(settings, filePassword, mqttPassword, network);
    const std::optional<QString> username = stringMember(settings, "username");
    if (username && !username->isEmpty() && mqttPassword.isEmpty())
        throw Failure(kNoMqttPassword);
    if (memberOf(settings, "tls") == true &&
        stringMember(settings, "ca_pem").value_or(QString()).isEmpty())
        throw Failure(kNoBrokerCa);
    Json document = accessDocument(settings, managementCa, managementUrl, mqttPassword, network);
    // The document holds them now; the password goes on to encrypt.
    wipe(settings);
    wipe(mqttPassword);
    wipe(network);
    co_return co_await encrypt(std::move(document), std::move(filePassword));
}

QCoro::Task<Json> PortableClientFile::encrypt(Json document, QString filePassword) {
    SecretWipe wipeOnExit(document, filePassword);
    if (!isLongEnough(filePassword))
        throw Failure(kShortPassword);
    if (memberOf(document, "role") != "client" || document.contains("server") ||
        document.contains("auth") || document.contains("client_id"))
        throw Failure(kOnlyClientAccess);
    // 600 000 key-derivation rounds take about a second: off the UI thread, with
    // nothing but the two texts handed over. Both live only in wiped memory
    // from here on.
    SecretBuffer text = secretCompactJson(document);
    SecretBuffer password = secretUtf8(filePassword);
    wipeOnExit.wipeNow();
    // Started in a statement of its own: GCC 12 corrupts the coroutine frame when
    // the lambda stands inside the co_await operand.
    QFuture<Json> sealing = QtConcurrent::run(
        [text = std::move(text), password = std::move(password)]() mutable {
            return sealDocument(text, password);
        });
    Json file = co_await sealing;
    if (file.is_null())
        throw Failure(kEncryptionFailed);
    co_return file;
}

bool PortableClientFile::isPrivateHubAddress(const QString& address) {
    // Canonical dotted quads only: the text goes into the request URL as it is,
    // so forms like "10.1" or "010.0.0.1" that resolve elsewhere are refused.
    const QHostAddress parsed(address);
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol || parsed.toString() != address)
        return false;
    static const QRegularExpression range172(QStringLiteral("^172\\.(1[6-9]|2[0-9]|3[01])\\."));
    return address.startsWith(QLatin1String("10.")) ||
           address.startsWith(QLatin1String("192.168.")) || range172.match(address).hasMatch();
}

Json PortableClientFile::grantFromAnswer(int status, const QByteArray& body) {
    if (status != 200)
        throw Failure(kGatewayRefused);
    if (body.size() > kMaxGatewayAnswerBytes || !depthWithin(body, kMaxGatewayAnswerDepth))
        throw Failure(kGrantUnconfirmed);
    std::optional<Json> answer = parseJsonObject(body);
    if (!answer || memberOf(*answer, "ok") != true || memberOf(*answer, "kind") != kGrantKind)
        throw Failure(kGrantUnconfirmed);
    answer->erase("ok");
    return std::move(*answer);
}

QCoro::Task<Json> PortableClientFile::issueNetworkGrant(Json vpnStatus) const {
    // Copied before the first suspension: this object need not outlive the request.
    const std::optional<QNetworkProxy> proxy = gatewayProxy;
    const std::chrono::milliseconds limit = gatewayLimit;

    if (memberOf(vpnStatus, "running") != true || memberOf(vpnStatus, "role") != "client")
        throw Failure(kNoTunnel);
    const Json& hub = memberOf(vpnStatus, "hub_address");
    const QString address = hub.is_null() ? QString() : jsonText(hub);
    if (!isPrivateHubAddress(address))
        throw Failure(kGatewayUnconfirmed);

    // Its own HTTP client, never the station API's; deleted later rather than at
    // once, because this coroutine resumes inside the reply's finished signal.
    const auto laterDeleted = [](QNetworkAccessManager* client) { client->deleteLater(); };
    std::unique_ptr<QNetworkAccessManager, decltype(laterDeleted)> client(
        new QNetworkAccessManager, laterDeleted);
    if (proxy)
        client->setProxy(*proxy);

    QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2/grant").arg(address).arg(kGatewayPort)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const QByteArray body = QByteArrayLiteral("{}");
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    QNetworkReply* reply = client->post(request, new OnceOnlyBody(body, client.get()));

    // Owned by the reply, so neither outlives the client; the flags live in the frame,
    // which the reply's signals no longer reach once it has finished.
    bool expired = false;
    bool tooLarge = false;
    int statusWhenCut = 0; // abort() may take the status with it
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, reply, [&expired, reply] {
        expired = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&tooLarge, &statusWhenCut, reply](qint64 received, qint64 total) {
                         if (received > kMaxGatewayAnswerBytes || total > kMaxGatewayAnswerBytes) {
                             tooLarge = true;
                             statusWhenCut =
                                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                             reply->abort();
                         }
                     });
    timer->start(limit);
    co_await qCoro(reply).waitForFinished();
    timer->stop();
    reply->disconnect();

    if (tooLarge)
        throw Failure(statusWhenCut == 200 ? kGrantUnconfirmed : kGatewayRefused);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (expired || !status.isValid())
        throw Failure(kGatewayRefused);
    // The answer may carry the grant's own credentials: its bytes go once read.
    QByteArray answer = reply->readAll();
    SecretWipe wipeAnswer(answer);
    co_return grantFromAnswer(status.toInt(), answer);
}

Json PortableClientFile::parseEncryptedFile(const QByteArray& bytes) {
    // The file object is flat: one level of members.
    if (bytes.size() > kMaxFileBytes || !depthWithin(bytes, 1))
        throw FormatFailure(kDamagedFile);
    std::optional<Json> file = parseJsonObject(bytes);
    if (!file || memberOf(*file, "format") != kFileFormat || memberOf(*file, "version") != kVersion ||
        !memberOf(*file, "version").is_number_integer() || memberOf(*file, "kdf") != kKdf)
        throw FormatFailure(kDamagedFile);
    for (const char* key : {"salt", "nonce", "ciphertext", "tag"})
        if (!strictBase64(memberOf(*file, key)))
            throw FormatFailure(kDamagedFile);
    return std::move(*file);
}

Json PortableClientFile::decrypt(const Json& file, const QString& filePassword,
                                 std::string_view associatedText) {
    const auto salt = strictBase64(memberOf(file, "salt"));
    const auto nonce = strictBase64(memberOf(file, "nonce"));
    const auto ciphertext = strictBase64(memberOf(file, "ciphertext"));
    auto tag = strictBase64(memberOf(file, "tag"));
    if (!salt || !nonce || !ciphertext || !tag || salt->size() != kSaltBytes ||
        nonce->size() != kNonceBytes || tag->size() != kTagBytes ||
        ciphertext->size() > kMaxFileBytes)
        throw FormatFailure(kDamagedFile);

    SecretBuffer password = secretUtf8(filePassword);
    std::array<unsigned char, kKeyBytes> key{};
    const bool derived =
        deriveKey(password, reinterpret_cast<const unsigned char*>(salt->constData()), key.data());
    releaseSecret(password);
    SecretBuffer plaintext(std::size_t(ciphertext->size()));
    const bool authentic =
        derived &&
        gcm(false, key.data(), reinterpret_cast<const unsigned char*>(nonce->constData()),
            associatedText, reinterpret_cast<const unsigned char*>(ciphertext->constData()),
            int(ciphertext->size()), reinterpret_cast<unsigned char*>(plaintext.data()),
            reinterpret_cast<unsigned char*>(tag->data()));
    OPENSSL_cleanse(key.data(), key.size());
    if (!authentic)
        throw Failure(kNotAuthentic);
    // Read in place: no copy of the plaintext outside wiped memory, but for the
    // strict UTF-8 check's, which is wiped at once.
    const QByteArray text = QByteArray::fromRawData(plaintext.data(), qsizetype(plaintext.size()));
    if (!depthWithin(text, kMaxDocumentDepth))
        throw FormatFailure(kDamagedFile);
    std::optional<QString> decoded = decodeUtf8Strict(text);
    if (!decoded)
        throw FormatFailure(kDamagedFile);
    wipe(*decoded);
    Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        throw FormatFailure(kDamagedFile);
    return document;
}

} // namespace talvero
