/*
 * Turns a client's access settings into a password-encrypted JSON file and back, and asks the
 * hub's gateway for the network grant that such a file can carry. On the way out create() builds
 * the document and encrypt() has sealDocument() derive a key and seal the text on a worker thread.
 * On the way in parseEncryptedFile() checks the outer object, open() decrypts it on a worker and
 * checkAccessDocument() vets the result. Both directions rely on the same PortableClientFile
 * constants and member orders, so a change on one side has to be matched on the other. Problems
 * are thrown as Failure or FormatFailure with Russian text for the user.
 */
#include "services/portable_client.h"
#include "services/once_only_body.h"

#include "common/certificates.h"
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
const QString kOnlyClientAccess =
    QStringLiteral("Переносятся только параметры клиентского доступа.");
const QString kNoTunnel = QStringLiteral(
    "Для сохранения полного доступа нужен работающий защищённый канал исходного клиента.");
const QString kGatewayUnconfirmed = QStringLiteral("Шлюз защищённого канала не подтверждён.");
const QString kGatewayRefused =
    QStringLiteral("Шлюз не разрешил создать переносимый доступ. Исходный клиент не изменён.");
const QString kGrantUnconfirmed = QStringLiteral("Не подтверждено ограниченное право регистрации.");
const QString kEncryptionFailed =
    QStringLiteral("Не удалось зашифровать файл клиентского доступа.");
const QString kNotAuthentic = QStringLiteral("Неверный пароль файла или файл изменён.");
const QString kDecryptionFailed =
    QStringLiteral("Не удалось расшифровать файл клиентского доступа.");
// These two are prefixes, not whole messages: the first marks a defect in the outer encrypted
// object, the second one in the decrypted document.
const QString kFileDefect = QStringLiteral("Файл клиентского доступа: ");
const QString kDocumentDefect = QStringLiteral("Содержимое файла доступа: ");

constexpr const char* kGrantKind = PortableClientFile::kGrantKind;
constexpr int kMaxDocumentDepth = PortableClientFile::kMaxDocumentDepth;
// Names and values from a file are quoted in messages only this long.
constexpr qsizetype kQuotedChars = 64;

// The encrypted file object's members, in their order.
constexpr std::array<const char*, 7> kFileOrder = {"format", "version",    "kdf", "salt",
                                                   "nonce",  "ciphertext", "tag"};
// The access document's members, in their order.
constexpr std::array<const char*, 8> kDocumentOrder = {"format",
                                                       "version",
                                                       "role",
                                                       "client",
                                                       "mqtt_password",
                                                       "network",
                                                       "source_management_url",
                                                       "management_ca"};

// What the client settings may hand over; everything else of this copy stays here.
constexpr std::array<const char*, 11> kTransferredClientKeys = {
    "host",    "port",   "tls",         "username", "filters",   "bindings",
    "enabled", "source", "vpn_enabled", "ca_pem",   "demo_topic"};

// Lets a secret's bytes go now rather than with their scope.
void releaseSecret(SecretBuffer& bytes) {
    // The old storage moves into the temporary and dies with it at the end of this statement,
    // which leaves the caller's buffer empty.
    SecretBuffer().swap(bytes);
}

// Looks a member up without throwing: a missing key and a value that is not an object both give a
// null Json. Callers can therefore compare at once, as in memberOf(x, "tls") == true, which is
// false for an absent key and for the text "true" alike. The result refers into `object`, which
// has to outlive it.
const Json& memberOf(const Json& object, const char* key) {
    // Static because a reference to it is returned.
    static const Json absent;
    if (!object.is_object())
        return absent;
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

// Reads kSaltBytes from `salt` and writes kKeyBytes to `key`, so both arrays must be at least that
// long. Sealing and opening share this one function; the file does not record the round count in a
// member of its own, so a different kIterations would leave files already written unreadable.
bool deriveKey(const SecretBuffer& password, const unsigned char* salt, unsigned char* key) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt,
                             PortableClientFile::kSaltBytes, PortableClientFile::kIterations,
                             EVP_sha256(), PortableClientFile::kKeyBytes, key) == 1;
}

// AES-256-GCM in one pass. `out` holds `length` bytes; the tag is written (seal)
// or checked (open). Open fails on any mismatch of key, nonce, associated text,
// ciphertext or tag.
bool gcm(bool seal, const unsigned char* key, const unsigned char* nonce,
         std::string_view associatedText, const unsigned char* in, int length, unsigned char* out,
         unsigned char* tag) {
    // Owned by a smart pointer because the chains below return from the middle at the first
    // failing call.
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
        // The order is fixed by GCM: the associated text goes in first, with a null output, then
        // the data, and the tag exists only after the final call. GCM adds no padding, so `out`
        // needs exactly `length` bytes.
        return EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(ctx, nullptr, &written, aad, aadLength) == 1 &&
               EVP_EncryptUpdate(ctx, out, &written, in, length) == 1 &&
               EVP_EncryptFinal_ex(ctx, out + written, &tail) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, PortableClientFile::kTagBytes, tag) ==
                   1;
    }
    // The expected tag has to be set before the final call, which does the comparison. By then the
    // update has already written unverified plaintext to `out`, so a caller must not use those
    // bytes unless this returns true.
    return EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &written, aad, aadLength) == 1 &&
           EVP_DecryptUpdate(ctx, out, &written, in, length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, PortableClientFile::kTagBytes, tag) ==
               1 &&
           EVP_DecryptFinal_ex(ctx, out + written, &tail) == 1;
}

// The bytes of a sealed document: null when authentication failed.
std::optional<SecretBuffer> openSealed(const QByteArray& salt, const QByteArray& nonce,
                                       const QByteArray& ciphertext, QByteArray tag,
                                       SecretBuffer& password, std::string_view associatedText) {
    // Consumes the password: the caller's buffer is empty afterwards, whether or not the document
    // opened. The salt, nonce and tag must already have their exact lengths, because the calls
    // below read fixed byte counts from them.
    std::array<unsigned char, PortableClientFile::kKeyBytes> key{};
    const bool derived =
        deriveKey(password, reinterpret_cast<const unsigned char*>(salt.constData()), key.data());
    // The key is all that is needed from here on, so the password goes before decryption starts,
    // also when the derivation failed.
    releaseSecret(password);
    // GCM plaintext is as long as its ciphertext, so the buffer is sized from the latter.
    SecretBuffer plaintext(std::size_t(ciphertext.size()));
    const bool authentic =
        derived &&
        gcm(false, key.data(), reinterpret_cast<const unsigned char*>(nonce.constData()),
            associatedText, reinterpret_cast<const unsigned char*>(ciphertext.constData()),
            int(ciphertext.size()), reinterpret_cast<unsigned char*>(plaintext.data()),
            reinterpret_cast<unsigned char*>(tag.data()));
    // Unlike a memset on an array that is never read again, this wipe is not removed by the
    // optimiser.
    OPENSSL_cleanse(key.data(), key.size());
    if (!authentic)
        return std::nullopt;
    return plaintext;
}

// fromRawData() borrows the bytes without copying them; toBase64() makes the first copy, so `data`
// has to live only for the duration of the call.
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
    // The salt and nonce are drawn anew for each file, so the same document and password give a
    // different file each time. The derivation comes last in the chain because it reads the salt.
    bool ok = RAND_bytes(salt.data(), int(salt.size())) == 1 &&
              RAND_bytes(nonce.data(), int(nonce.size())) == 1 &&
              deriveKey(password, salt.data(), key.data());
    releaseSecret(password);
    std::vector<unsigned char> ciphertext(plaintext.size());
    ok = ok && gcm(true, key.data(), nonce.data(), PortableClientFile::kAssociatedText,
                   reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()),
                   ciphertext.data(), tag.data());
    // The key and the plaintext are wiped before `ok` is tested, so the failing path clears them
    // as well.
    OPENSSL_cleanse(key.data(), key.size());
    releaseSecret(plaintext);
    if (!ok)
        return Json();
    // Assigned in kFileOrder's order, the one checkMembers() compares against when the file is
    // read back.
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
    // Encoding the result again catches spellings that decode but are not canonical. For example
    // "QR==" decodes to "A", whose encoding is "QQ==", so it is refused; text without its padding
    // fails the same comparison.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return std::move(decoded.decoded);
}

// Each caller runs this before parsing, so excessive nesting is refused before the parser builds a
// tree from it.
bool depthWithin(const QByteArray& bytes, int limit) {
    return jsonDepthWithin(std::string_view(bytes.constData(), std::size_t(bytes.size())), limit);
}

} // namespace

// Counts code points, not UTF-16 units: "ab" followed by an emoji outside the basic plane is four
// units but three characters.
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

// Measures characters, so an emoji cannot count twice towards the minimum. kShortPassword spells
// the limit out as 10, so a new kMinPasswordChars needs a new text there too.
bool PortableClientFile::isLongEnough(QStringView filePassword) {
    return characterCount(filePassword) >= kMinPasswordChars;
}

// Builds the plaintext document without validating it; create() checks the settings beforehand.
// Keys outside kTransferredClientKeys are dropped silently, and settings that are not an object
// give an empty client.
Json PortableClientFile::accessDocument(const Json& settings, const QString& managementCa,
                                        const QString& managementUrl, const QString& mqttPassword,
                                        const Json& network) {
    Json client = Json::object();
    if (settings.is_object()) {
        for (const auto& [key, value] : settings.items()) {
            for (const char* transferred : kTransferredClientKeys)
                if (key == transferred)
                    client[key] = value;
        }
    }
    // The members are assigned in kDocumentOrder's order, which checkAccessDocument() insists on
    // when the file is opened.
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

// Takes its arguments by value because a coroutine may suspend, and references to a caller's
// variables might not last until it resumes. Returns the encrypted file object, not the document.
QCoro::Task<Json> PortableClientFile::create(Json settings, QString filePassword,
                                             QString managementCa, QString managementUrl,
                                             QString mqttPassword, Json network) {
    // The frame's copies go with the action; the caller's own copies stay
    // (see common/secret.h).
    SecretWipe wipeOnExit(settings, filePassword, mqttPassword, network);
    // A missing or empty username means the broker is used without a login, so no password is
    // required. With a username the password must be there, since checkAccessDocument() would
    // refuse the finished file otherwise.
    const std::optional<QString> username = stringMember(settings, "username");
    if (username && !username->isEmpty() && mqttPassword.isEmpty())
        throw Failure(kNoMqttPassword);
    // A "tls" that is absent or not a boolean counts as off. With TLS on, checkClient() demands
    // the CA on opening, so it is demanded here before anything is encrypted.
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

// Can be called with a ready document as well as through create(), so it makes its own checks on
// the password and the role before any work is handed to the worker.
QCoro::Task<Json> PortableClientFile::encrypt(Json document, QString filePassword) {
    SecretWipe wipeOnExit(document, filePassword);
    if (!isLongEnough(filePassword))
        throw Failure(kShortPassword);
    // The three names are looked for at the top level of the document; inside "client",
    // accessDocument()'s key list has already kept them out.
    if (memberOf(document, "role") != "client" || document.contains("server") ||
        document.contains("auth") || document.contains("client_id"))
        throw Failure(kOnlyClientAccess);
    // 600 000 key-derivation rounds take about a second: off the UI thread, with
    // nothing but the two texts handed over. Both live only in wiped memory
    // from here on.
    SecretBuffer text = secretCompactJson(document);
    SecretBuffer password = secretUtf8(filePassword);
    // Wipes the JSON tree and the password string now, before the coroutine suspends, rather than
    // leaving them in the frame while the worker runs.
    wipeOnExit.wipeNow();
    // Started in a statement of its own: GCC 12 corrupts the coroutine frame when
    // the lambda stands inside the co_await operand.
    QFuture<Json> sealing =
        QtConcurrent::run([text = std::move(text), password = std::move(password)]() mutable {
            // The lambda is mutable because sealDocument() empties both captured buffers as it
            // goes.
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

// Keeps two failures apart: any status but 200 means the gateway refused, while a 200 with an
// unfit body means the grant is unconfirmed. What it returns can serve as the document's "network"
// member.
Json PortableClientFile::grantFromAnswer(int status, const QByteArray& body) {
    if (status != 200)
        throw Failure(kGatewayRefused);
    // Size and depth come first because both can be judged without parsing.
    if (body.size() > kMaxGatewayAnswerBytes || !depthWithin(body, kMaxGatewayAnswerDepth))
        throw Failure(kGrantUnconfirmed);
    std::optional<Json> answer = parseJsonObject(body);
    // "ok" must be the boolean true; the number 1 or the text "true" does not compare equal to it.
    if (!answer || memberOf(*answer, "ok") != true || memberOf(*answer, "kind") != kGrantKind)
        throw Failure(kGrantUnconfirmed);
    // "ok" describes the answer, not the grant. "kind" stays, because checkAccessDocument() tells
    // the network types apart by it.
    answer->erase("ok");
    return std::move(*answer);
}

// Posts an empty JSON object to the hub and waits for the answer under a time limit and a size
// limit, then leaves the judgement to grantFromAnswer(). A tunnel that is not running as a client,
// or a hub address that is not private, throws before any request is made.
QCoro::Task<Json> PortableClientFile::issueNetworkGrant(Json vpnStatus) const {
    // Copied before the first suspension: this object need not outlive the request.
    const std::optional<QNetworkProxy> proxy = gatewayProxy;
    const std::chrono::milliseconds limit = gatewayLimit;

    if (memberOf(vpnStatus, "running") != true || memberOf(vpnStatus, "role") != "client")
        throw Failure(kNoTunnel);
    // Refers into vpnStatus, which is a by-value parameter and so lives in the coroutine frame. A
    // missing address becomes empty text, which isPrivateHubAddress() refuses.
    const Json& hub = memberOf(vpnStatus, "hub_address");
    const QString address = hub.is_null() ? QString() : jsonText(hub);
    if (!isPrivateHubAddress(address))
        throw Failure(kGatewayUnconfirmed);

    // Its own HTTP client, never the station API's; deleted later rather than at
    // once, because this coroutine resumes inside the reply's finished signal.
    const auto laterDeleted = [](QNetworkAccessManager* client) { client->deleteLater(); };
    std::unique_ptr<QNetworkAccessManager, decltype(laterDeleted)> client(new QNetworkAccessManager,
                                                                          laterDeleted);
    if (proxy)
        client->setProxy(*proxy);

    QNetworkRequest request(
        QUrl(QStringLiteral("http://%1:%2/grant").arg(address).arg(kGatewayPort)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A redirect is not followed but comes back as its own 3xx status, which grantFromAnswer()
    // treats as a refusal, so the request stays with the checked address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const QByteArray body = QByteArrayLiteral("{}");
    // Qt cannot ask a sequential device for its length, so the length must be stated when upload
    // buffering is off.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // With buffering allowed, Qt would copy the body into memory of its own that it can rewind,
    // and OnceOnlyBody would no longer prevent a second send.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // post() does not take ownership of the body, so the client is made its parent; it must stay
    // alive until the reply has finished.
    QNetworkReply* reply = client->post(request, new OnceOnlyBody(body, client.get()));

    // Owned by the reply, so neither outlives the client; the flags live in the frame,
    // which the reply's signals no longer reach once it has finished.
    bool expired = false;
    bool tooLarge = false;
    int statusWhenCut = 0; // abort() may take the status with it
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    // A coarse timer, Qt's default, may be off by about five percent.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, reply, [&expired, reply] {
        // Set before abort(), which emits finished() before it returns and so can resume the
        // coroutine while this handler is still running.
        expired = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&tooLarge, &statusWhenCut, reply](qint64 received, qint64 total) {
                         // `total` is the announced length, so an oversized answer can be cut
                         // before its body arrives. It is -1 when no length was announced, and
                         // then the running count decides.
                         if (received > kMaxGatewayAnswerBytes || total > kMaxGatewayAnswerBytes) {
                             tooLarge = true;
                             statusWhenCut =
                                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                             reply->abort();
                         }
                     });
    timer->start(limit);
    co_await qCoro(reply).waitForFinished();
    // The reply and its timer live on until the client's deferred deletion, after this frame and
    // its flags are gone. Stopping the one and disconnecting the other keeps the two handlers from
    // writing to them.
    timer->stop();
    reply->disconnect();

    // Tested first, because a cut reply has no complete body to read. The split matches
    // grantFromAnswer(): an oversized 200 is an unconfirmed grant, an oversized 500 a refusal.
    if (tooLarge)
        throw Failure(statusWhenCut == 200 ? kGrantUnconfirmed : kGatewayRefused);
    // No status means that no HTTP answer arrived, for instance because the connection failed or
    // the body could not be sent again. An expired request is refused even if its status had come,
    // since its body may be incomplete.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (expired || !status.isValid())
        throw Failure(kGatewayRefused);
    // The answer may carry the grant's own credentials: its bytes go once read.
    QByteArray answer = reply->readAll();
    SecretWipe wipeAnswer(answer);
    co_return grantFromAnswer(status.toInt(), answer);
}

namespace {

// Cuts by UTF-16 units: a text of 65 units is shown as its first 64 and an ellipsis, one of 64
// units in full.
QString quoted(const QString& text) {
    return QStringLiteral("«") +
           (text.size() > kQuotedChars ? text.left(kQuotedChars) + QStringLiteral("…") : text) +
           QStringLiteral("»");
}

// Decodes at most 256 bytes, so a huge key is not converted whole. One UTF-16 unit takes at most
// three bytes of UTF-8, so 256 bytes of valid text give more than 64 units: the ellipsis still
// appears, and a sequence split by the cut lies beyond the quoted part.
QString quoted(const std::string& text) {
    return quoted(QString::fromUtf8(
        text.data(), qsizetype(std::min<std::size_t>(text.size(), 4 * kQuotedChars))));
}

// Exactly `order`'s members in that order: the first extra, missing or
// misplaced one is named.
template <std::size_t N>
void checkMembers(const Json& object, const std::array<const char*, N>& order,
                  const QString& prefix) {
    // Extra names are reported before missing ones, and order is looked at last. A file that
    // starts "format", "kdf", "version" and is otherwise complete passes the first two loops and
    // fails in the third at "kdf", where order[1] is "version".
    for (const auto& member : object.items()) {
        const std::string& key = member.key();
        if (std::find_if(order.begin(), order.end(),
                         [&key](const char* name) { return key == name; }) == order.end())
            throw FormatFailure(prefix + QStringLiteral("лишнее поле ") + quoted(key) +
                                QStringLiteral("."));
    }
    for (const char* name : order)
        if (!object.contains(name))
            throw FormatFailure(prefix + QStringLiteral("нет поля ") + quoted(std::string(name)) +
                                QStringLiteral("."));
    // With nothing extra and nothing missing, the object has exactly N members, so `index` stays
    // within `order`.
    std::size_t index = 0;
    for (const auto& [key, value] : object.items()) {
        if (key != order[index])
            throw FormatFailure(prefix + QStringLiteral("поле ") + quoted(key) +
                                QStringLiteral(" стоит не на своём месте."));
        ++index;
    }
}

// The key must exist, because operator[] on a const object does not handle a missing one.
// checkMembers() has to run first; the same holds for needVersion().
void needText(const Json& object, const char* key, const QString& prefix) {
    if (!object[key].is_string())
        throw FormatFailure(prefix + QStringLiteral("поле ") + quoted(std::string(key)) +
                            QStringLiteral(" должно быть текстом."));
}

void needVersion(const Json& object, const QString& prefix, const QString& what) {
    const Json& version = object["version"];
    // A version written as 2.0 is a floating-point number and is refused here, although it would
    // compare equal to 2 below.
    if (!version.is_number_integer())
        throw FormatFailure(prefix + QStringLiteral("поле «version» должно быть целым числом."));
    // The message names version 2 literally, so it has to change along with kVersion.
    if (version != PortableClientFile::kVersion)
        throw FormatFailure(what + QStringLiteral(" версии ") + quoted(version.dump()) +
                            QStringLiteral(" не поддерживается; эта программа читает версию 2."));
}

} // namespace

// Checks the outer object without needing the password, so a wrong or damaged file is reported
// before the user's password matters. Each step relies on the one before: size, nesting, encoding,
// syntax, members and then their values.
Json PortableClientFile::parseEncryptedFile(const QByteArray& bytes) {
    if (bytes.size() > kMaxFileBytes)
        throw FormatFailure(kFileDefect + QStringLiteral("больше 1 МБ; это не файл доступа."));
    // The file object is flat: one level of members.
    if (!depthWithin(bytes, 1))
        throw FormatFailure(kFileDefect +
                            QStringLiteral("вложенные значения; это не файл доступа."));
    // The decoded text is dropped; the call serves as a check ahead of the parser.
    if (!decodeUtf8Strict(bytes))
        throw FormatFailure(kFileDefect + QStringLiteral("текст не в кодировке UTF-8."));
    Json file = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (file.is_discarded())
        throw FormatFailure(kFileDefect + QStringLiteral("обрезан или не является JSON."));
    if (!file.is_object())
        throw FormatFailure(kFileDefect + QStringLiteral("должен быть объектом JSON."));
    checkMembers(file, kFileOrder, kFileDefect);
    needText(file, "format", kFileDefect);
    // needText() above guarantees a string, so the get() in the message cannot throw a type error.
    if (file["format"] != kFileFormat)
        throw FormatFailure(QStringLiteral("Это не файл клиентского доступа TALVERO: формат ") +
                            quoted(file["format"].get<std::string>()) + QStringLiteral("."));
    needVersion(file, kFileDefect, QStringLiteral("Файл клиентского доступа"));
    needText(file, "kdf", kFileDefect);
    if (file["kdf"] != kKdf)
        throw FormatFailure(kFileDefect + QStringLiteral("неизвестный способ получения ключа ") +
                            quoted(file["kdf"].get<std::string>()) + QStringLiteral("."));
    // A size of -1 stands for any length but zero; the other three must match exactly.
    const std::array<std::pair<const char*, qsizetype>, 4> sized = {
        {{"salt", kSaltBytes}, {"nonce", kNonceBytes}, {"ciphertext", -1}, {"tag", kTagBytes}}};
    for (const auto& [key, size] : sized) {
        needText(file, key, kFileDefect);
        const std::optional<QByteArray> decoded = strictBase64(file[key]);
        if (!decoded)
            throw FormatFailure(kFileDefect + QStringLiteral("поле ") + quoted(std::string(key)) +
                                QStringLiteral(" не в Base64."));
        if (size >= 0 ? decoded->size() != size : decoded->isEmpty())
            throw FormatFailure(kFileDefect + QStringLiteral("поле ") + quoted(std::string(key)) +
                                QStringLiteral(" неверной длины."));
    }
    return file;
}

namespace {

// The parts of a parsed file object, decoded; FormatFailure when they do not fit.
struct SealedParts {
    QByteArray salt, nonce, ciphertext, tag;
};

// Repeats the Base64 and length checks because decrypt() and open() accept any Json, not just one
// from parseEncryptedFile(). A missing member arrives as null and is reported as not being Base64.
SealedParts sealedParts(const Json& file) {
    auto part = [&file](const char* key) {
        std::optional<QByteArray> decoded = strictBase64(memberOf(file, key));
        if (!decoded)
            throw FormatFailure(kFileDefect + QStringLiteral("поле ") + quoted(std::string(key)) +
                                QStringLiteral(" не в Base64."));
        return std::move(*decoded);
    };
    SealedParts parts{part("salt"), part("nonce"), part("ciphertext"), part("tag")};
    // deriveKey() and gcm() read fixed byte counts from these arrays, so a shorter one would be
    // read past its end. The ciphertext limit bounds the size that openSealed() narrows to int.
    if (parts.salt.size() != PortableClientFile::kSaltBytes ||
        parts.nonce.size() != PortableClientFile::kNonceBytes ||
        parts.tag.size() != PortableClientFile::kTagBytes ||
        parts.ciphertext.size() > PortableClientFile::kMaxFileBytes)
        throw FormatFailure(kFileDefect + QStringLiteral("соль, nonce или тег неверной длины."));
    return parts;
}

// The document in the plaintext's bytes, read in place: no copy of the
// plaintext outside wiped memory, but for the strict UTF-8 check's, which is
// wiped at once.
Json documentOf(const SecretBuffer& plaintext) {
    // Borrows the plaintext's bytes, so `plaintext` must outlive `text`; the parsed document holds
    // its own copies.
    const QByteArray text = QByteArray::fromRawData(plaintext.data(), qsizetype(plaintext.size()));
    if (!depthWithin(text, kMaxDocumentDepth))
        throw FormatFailure(kDocumentDefect + QStringLiteral("вложенность глубже ") +
                            QString::number(kMaxDocumentDepth) + QStringLiteral(" уровней."));
    std::optional<QString> decoded = decodeUtf8Strict(text);
    if (!decoded)
        throw FormatFailure(kDocumentDefect + QStringLiteral("текст не в кодировке UTF-8."));
    wipe(*decoded);
    Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // A syntax error gives a discarded value, which is not an object either, so both cases end
    // here with the same message.
    if (!document.is_object()) {
        wipe(document);
        throw FormatFailure(kDocumentDefect + QStringLiteral("не объект JSON."));
    }
    return document;
}

// What the worker hands back: the document, or the failure to throw on the UI thread.
struct Opened {
    Json document;
    // Null on success. When it is set, `document` has nothing to use.
    std::exception_ptr failure;
};

bool isTrue(const Json& object, const char* key) {
    return memberOf(object, key) == true;
}

} // namespace

// Works on the calling thread, key derivation included, and lets the caller choose the associated
// text, which must equal the one used for sealing. The content is not checked: the result has not
// been through checkAccessDocument().
Json PortableClientFile::decrypt(const Json& file, const QString& filePassword,
                                 std::string_view associatedText) {
    SealedParts parts = sealedParts(file);
    SecretBuffer password = secretUtf8(filePassword);
    std::optional<SecretBuffer> plaintext = openSealed(
        parts.salt, parts.nonce, parts.ciphertext, std::move(parts.tag), password, associatedText);
    if (!plaintext)
        throw Failure(kNotAuthentic);
    return documentOf(*plaintext);
}

// The asynchronous counterpart of decrypt(), with kAssociatedText fixed and the document checked
// before it is returned. The file object holds just ciphertext and public parameters, so the
// password alone is wiped on exit.
QCoro::Task<Json> PortableClientFile::open(Json file, QString filePassword) {
    SecretWipe wipeOnExit(filePassword);
    // Decoded before the worker starts, so a malformed file fails without the cost of a key
    // derivation.
    SealedParts parts = sealedParts(file);
    SecretBuffer password = secretUtf8(filePassword);
    wipeOnExit.wipeNow();
    // Started in a statement of its own, as in encrypt().
    QFuture<Opened> opening =
        QtConcurrent::run([parts = std::move(parts), password = std::move(password)]() mutable {
            Opened opened;
            try {
                std::optional<SecretBuffer> plaintext =
                    openSealed(parts.salt, parts.nonce, parts.ciphertext, std::move(parts.tag),
                               password, kAssociatedText);
                // A failed tag check looks the same for a wrong password and for altered bytes,
                // which is why the message names both.
                if (!plaintext)
                    throw Failure(kNotAuthentic);
                opened.document = documentOf(*plaintext);
            } catch (const std::exception&) {
                // Keeps the exception object itself, so the caller catches the same type and
                // message that were thrown in the worker.
                opened.failure = std::current_exception();
            } catch (...) {
                opened.failure = std::make_exception_ptr(Failure(kDecryptionFailed));
            }
            return opened;
        });
    Opened opened = co_await opening;
    // Set up before the content check, so a document that checkAccessDocument() refuses is wiped
    // as the exception leaves.
    SecretWipe wipeDocument(opened.document);
    if (opened.failure)
        std::rethrow_exception(opened.failure);
    checkAccessDocument(opened.document);
    // Moved out first, so that the wipe on exit meets the emptied source and not the document
    // being returned.
    Json document = std::move(opened.document);
    co_return document;
}

namespace {

[[noreturn]] void clientDefect(const std::string& key, const QString& what) {
    throw FormatFailure(kDocumentDefect + QStringLiteral("ключ клиента ") + quoted(key) +
                        QStringLiteral(" ") + what + QStringLiteral("."));
}

// Refuses unknown keys instead of skipping them, using the list that accessDocument() filters by.
// A key added to that list is taken to be text unless it gets a branch of its own here.
void checkClient(const Json& client) {
    if (!client.is_object())
        throw FormatFailure(kDocumentDefect +
                            QStringLiteral("поле «client» должно быть объектом."));
    // Named members rather than a structured binding: Debian's clang (the fuzz
    // build) cannot capture a structured binding in a lambda.
    for (const auto& member : client.items()) {
        const std::string& key = member.key();
        const Json& value = member.value();
        if (std::find_if(kTransferredClientKeys.begin(), kTransferredClientKeys.end(),
                         [&key](const char* name) { return key == name; }) ==
            kTransferredClientKeys.end())
            throw FormatFailure(kDocumentDefect + QStringLiteral("неизвестный ключ клиента ") +
                                quoted(key) + QStringLiteral("."));
        if (key == "port") {
            // The type test excludes 1883.0 and "1883"; the bounds exclude 0 and 65536.
            if (!value.is_number_integer() || value < 1 || value > 65535)
                clientDefect(key, QStringLiteral("должен быть целым числом от 1 до 65535"));
        } else if (key == "tls" || key == "enabled" || key == "vpn_enabled") {
            if (!value.is_boolean())
                clientDefect(key, QStringLiteral("должен быть true или false"));
        } else if (key == "filters") {
            // An empty list passes, since all_of() is true for no elements; the same goes for
            // empty "bindings".
            if (!value.is_array() || !std::all_of(value.begin(), value.end(),
                                                  [](const Json& v) { return v.is_string(); }))
                clientDefect(key, QStringLiteral("должен быть списком текстов"));
        } else if (key == "bindings") {
            if (!value.is_object() || !std::all_of(value.begin(), value.end(),
                                                   [](const Json& v) { return v.is_string(); }))
                clientDefect(key, QStringLiteral("должен быть объектом с текстовыми значениями"));
        } else if (key == "source") {
            // A value that is not text equals none of the three, so no separate type check is
            // needed.
            if (value != "direct" && value != "lan" && value != "vps")
                clientDefect(key, QStringLiteral("должен быть «direct», «lan» или «vps»"));
        } else if (!value.is_string()) {
            // Reached by "host", "username", "ca_pem" and "demo_topic".
            clientDefect(key, QStringLiteral("должен быть текстом"));
        }
    }
    // The loop has already made sure that "host", if present, is text, so get() cannot fail. Apart
    // from host and port, members are optional, except that TLS brings in the need for a CA.
    if (!client.contains("host") || client["host"].get<std::string>().empty())
        throw FormatFailure(kDocumentDefect + QStringLiteral("нет адреса брокера."));
    if (!client.contains("port"))
        throw FormatFailure(kDocumentDefect + QStringLiteral("нет порта брокера."));
    if (isTrue(client, "tls") && stringMember(client, "ca_pem").value_or(QString()).isEmpty())
        throw FormatFailure(kDocumentDefect + QStringLiteral("TLS включён, но нет CA брокера."));
}

} // namespace

// A matching tag shows that the bytes are the ones that were sealed, not that they make a usable
// document, so each part is still checked. The member check comes first because the later lookups
// with operator[] rely on the names being there.
void PortableClientFile::checkAccessDocument(const Json& document) {
    if (!document.is_object())
        throw FormatFailure(kDocumentDefect + QStringLiteral("не объект JSON."));
    checkMembers(document, kDocumentOrder, kDocumentDefect);
    needText(document, "format", kDocumentDefect);
    if (document["format"] != kDocumentFormat)
        throw FormatFailure(kDocumentDefect +
                            QStringLiteral("это не документ клиентского доступа ") +
                            quoted(document["format"].get<std::string>()) + QStringLiteral("."));
    needVersion(document, kDocumentDefect, QStringLiteral("Документ клиентского доступа"));
    // Throws Failure with the same text as encrypt(), since the fault is the kind of access and
    // not the format.
    if (document["role"] != "client")
        throw Failure(kOnlyClientAccess);
    checkClient(document["client"]);
    needText(document, "mqtt_password", kDocumentDefect);
    const std::string username =
        utf8(stringMember(document["client"], "username").value_or(QString()));
    // The counterpart of the check in create(): a username without a password could not log in.
    if (!username.empty() && document["mqtt_password"].get<std::string>().empty())
        throw FormatFailure(kDocumentDefect + QStringLiteral("нет пароля MQTT для пользователя ") +
                            quoted(username) + QStringLiteral("."));
    const Json& network = document["network"];
    if (!network.is_object() || !memberOf(network, "kind").is_string())
        throw FormatFailure(
            kDocumentDefect +
            QStringLiteral("поле «network» должно быть объектом с текстом «kind»."));
    // A size of 1 means that "kind" is the sole member.
    if (network["kind"] == "direct") {
        if (network.size() != 1)
            throw FormatFailure(kDocumentDefect +
                                QStringLiteral("прямое подключение не несёт других полей сети."));
    } else if (network["kind"] != kGrantKind) {
        throw FormatFailure(kDocumentDefect + QStringLiteral("неизвестный вид сети ") +
                            quoted(network["kind"].get<std::string>()) + QStringLiteral("."));
    }
    needText(document, "source_management_url", kDocumentDefect);
    // Strict mode makes a malformed address invalid instead of letting QUrl repair it.
    const QUrl url(QString::fromStdString(document["source_management_url"].get<std::string>()),
                   QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty())
        throw FormatFailure(
            kDocumentDefect +
            QStringLiteral("адрес API станции должен быть адресом http:// или https://."));
    needText(document, "management_ca", kDocumentDefect);
    // Both CA texts must be ones the connections would trust, or the preview
    // would show a fingerprint that no connection uses.
    const std::array<std::pair<QString, QString>, 2> authorities = {
        {{stringMember(document["client"], "ca_pem").value_or(QString()),
          QStringLiteral("CA брокера: ")},
         {qstr(document["management_ca"].get<std::string>()), QStringLiteral("CA API станции: ")}}};
    for (const auto& [pem, caption] : authorities) {
        // An empty text means no CA was supplied. That is allowed for the station API, and for the
        // broker as long as TLS is off, which checkClient() has already settled.
        if (pem.isEmpty())
            continue;
        try {
            // Called for its exception alone; the loaded certificates are dropped. The handler
            // adds the caption so that the user learns which of the two texts is at fault.
            loadTrustedCertificates(pem.toUtf8());
        } catch (const Failure& failure) {
            throw FormatFailure(kDocumentDefect + caption + failure.message());
        }
    }
}

} // namespace talvero
