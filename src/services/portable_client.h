#pragma once
// PortableClientFile: the password-protected portable client access file.
//
// A configured, running client hands its access over as one file: the access
// document (client settings, MQTT password, network grant, management address
// and CA) encrypted under a file password with PBKDF2-HMAC-SHA256 and
// AES-256-GCM. When the client works through the VPS network, the enrolment
// gateway of the VPN is asked for a one-device grant first.
//
// Thread: the operations are started and completed on the calling (UI) thread;
// only the key derivation with encryption or decryption runs on a worker of the
// global thread pool, which receives the texts it needs and nothing else.
// Failures are plain talvero::Failure with the operator's sentence; reading a
// file back throws FormatFailure naming what is wrong with a malformed file or
// document, and Failure for a wrong password or altered data.
//
// Secrets: the operations wipe their own copies of the file password, the MQTT
// password, the grant and the document before they return (common/secret.h);
// copies the caller still holds are the caller's to wipe. The file format is
// written down in docs/access-file.md.

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>
#include <QStringView>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string_view>

namespace talvero {

using Json = nlohmann::ordered_json;

class PortableClientFile {
public:
    // Authenticated with every file and by every reader: the access format and
    // its version, 24 ASCII characters.
    static constexpr std::string_view kAssociatedText = "talvero-client-access-v2";
    static_assert(kAssociatedText.size() == 24);

    static constexpr const char* kFileFormat = "talvero-encrypted-client";
    static constexpr const char* kDocumentFormat = "talvero-client-access";
    static constexpr int kVersion = 2;
    static constexpr const char* kKdf = "pbkdf2-sha256-600000";
    static constexpr int kIterations = 600000;
    static constexpr int kSaltBytes = 32;
    static constexpr int kNonceBytes = 12;
    static constexpr int kTagBytes = 16;
    static constexpr int kKeyBytes = 32;
    static constexpr int kMinPasswordChars = 10;

    static constexpr quint16 kGatewayPort = 8790;
    static constexpr std::chrono::milliseconds kGatewayLimit{15000};
    // A grant is a handful of short members; anything near this is not one.
    static constexpr qsizetype kMaxGatewayAnswerBytes = 64 * 1024;
    static constexpr int kMaxGatewayAnswerDepth = 16;
    // Two CA texts of at most 128 KB each, bindings and filters, Base64-encoded,
    // stay far below this; the size is checked before a file is read.
    static constexpr qsizetype kMaxFileBytes = 1024 * 1024;
    // The access document is flat but for the settings' bindings and filters
    // and the gateway's own grant members.
    static constexpr int kMaxDocumentDepth = 16;
    // The grant kind the enrolment gateway issues.
    static constexpr const char* kGrantKind = "wireguard-enrollment";

    // How the enrolment gateway is reached. nullopt: the application's default
    // proxy, as for any other request. Tests route it through a loopback proxy.
    std::optional<QNetworkProxy> gatewayProxy;
    // The gateway request's whole time limit; tests shorten it.
    std::chrono::milliseconds gatewayLimit = kGatewayLimit;

    // Characters as the operator counts them: code points, not UTF-16 units
    // or bytes. The export dialog and encrypt() both count this way.
    static qsizetype characterCount(QStringView text);
    // At least kMinPasswordChars characters.
    static bool isLongEnough(QStringView filePassword);

    // Checks the MQTT password and the broker CA, builds the access document and
    // encrypts it on a worker. Returns the encrypted file object.
    static QCoro::Task<Json> create(Json settings, QString filePassword, QString managementCa,
                                    QString managementUrl, QString mqttPassword, Json network);

    // Derives the key and encrypts the document's compact JSON on a worker; the
    // UI thread keeps running meanwhile. Returns the encrypted file object.
    static QCoro::Task<Json> encrypt(Json document, QString filePassword);

    // Asks the enrolment gateway at the hub address of the local VPN status for a
    // one-device grant. Returns the gateway's answer without its `ok` member.
    QCoro::Task<Json> issueNetworkGrant(Json vpnStatus) const;

    // The access document, members in the file's order; the client settings are
    // reduced to the transferable keys.
    static Json accessDocument(const Json& settings, const QString& managementCa,
                               const QString& managementUrl, const QString& mqttPassword,
                               const Json& network);

    // A hub address the gateway may be asked at: a canonical IPv4 address in
    // 10/8, 172.16/12 or 192.168/16.
    static bool isPrivateHubAddress(const QString& address);

    // The grant from the gateway's status and body (steps after the request);
    // throws the operator's texts.
    static Json grantFromAnswer(int status, const QByteArray& body);

    // Reading a file back: the encrypted file object from the file's bytes,
    // bounded in size and nesting before it is parsed, with exactly the
    // members of the format in their order and of their types. FormatFailure
    // names the first defect.
    static Json parseEncryptedFile(const QByteArray& bytes);
    // The access document of an encrypted file object, decrypted on the calling
    // thread. A wrong password, another associated text or any altered byte
    // fails authentication; the document is not checked beyond being an object.
    static Json decrypt(const Json& file, const QString& filePassword,
                        std::string_view associatedText = kAssociatedText);
    // The same on a worker, so that the UI thread keeps running through the key
    // derivation, followed by checkAccessDocument(). The password's copies
    // here are wiped; the returned document holds secrets for the caller to wipe.
    static QCoro::Task<Json> open(Json file, QString filePassword);
    // Checks every member of a decrypted access document, its type and its
    // order, and that `client` holds only the transferable keys with their
    // types; FormatFailure names the first defect (Failure for another role).
    static void checkAccessDocument(const Json& document);
};

} // namespace talvero
