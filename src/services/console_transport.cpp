// The transport of ServerConsole: trust, address rules, one exchange with its
// time limits, and the mapping of every outcome to the operator's sentence.

#include "services/console.h"
#include "services/once_only_body.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/api_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>
#include <qcoro/qcoronetworkreply.h>

namespace talvero {

namespace {

const QString kAddressForm = QStringLiteral("Адрес API: http(s)://адрес:порт, без пароля в адресе");
const QString kPlainRemote =
    QStringLiteral("Для удалённого API нужен HTTPS или SSH-туннель на localhost");
const QString kTimedOut = QStringLiteral(
    "Сервер не ответил вовремя. Логин и пароль не проверены; проверьте адрес и связь.");
const QString kTlsFailed = QStringLiteral(
    "Не удалось проверить защищённое соединение с сервером. Логин и пароль не проверены.");
const QString kNoConnection = QStringLiteral(
    "Нет связи с сервером. Логин и пароль не проверены; проверьте адрес и доступность API.");
const QString kOtherFailure =
    QStringLiteral("Не удалось связаться с API. Это не ответ о неверном пароле; проверьте "
                   "адрес, сеть и доверенный сертификат.");
const QString kSessionRequired = QStringLiteral("Требуется вход администратора");
const QString kSessionExpired = QStringLiteral(
    "Сессия первого входа истекла. Войдите заново; службы продолжают работать.");
// The largest reply body taken. The largest real reply is a server profile export,
// whose file the client reads back up to 8 MiB; twice that leaves room for the
// members around it, while a peer that is no station cannot fill this process's memory.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;
const QString kReplyTooLarge =
    QStringLiteral("Ответ сервера больше 16 МБ и не принят: так не отвечает сервер TALVERO SCADA; "
                   "проверьте адрес API.");

bool isLoopbackHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
           host == QLatin1String("::1");
}

// Failures below the HTTP layer: the peer was never reached or went away.
bool isSocketLevel(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError: // closed before the answer; never sent again
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// QNetworkReply also reports 4xx/5xx statuses as errors; those are answers, not
// failures of the exchange. Codes below 200 and the protocol failures are not.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus) {
    if (error == QNetworkReply::NoError)
        return false;
    return !hasStatus || int(error) < 200 || error == QNetworkReply::ProtocolFailure ||
           error == QNetworkReply::ProtocolUnknownError;
}

void abortAll(QNetworkAccessManager* client) {
    for (QNetworkReply* reply : client->findChildren<QNetworkReply*>())
        if (reply->isRunning())
            reply->abort();
}

} // namespace

void ServerConsole::configureHttp(const QString& caPem) {
    // Before the abort below: the requests it ends resume at once and must find
    // themselves superseded.
    supersedeReplies();
    if (QNetworkAccessManager* previous = httpClient_) {
        abortAll(previous);
        previous->deleteLater();
    }
    httpClient_.clear();
    trust_.reset();
    caPem_ = caPem;
}

QNetworkAccessManager* ServerConsole::httpClient() {
    if (!httpClient_ && !disposed_)
        httpClient_ = new QNetworkAccessManager(this);
    return httpClient_;
}

const QSslConfiguration& ServerConsole::trust() {
    if (!trust_) {
        trust_ = QSslConfiguration::defaultConfiguration();
        if (!caPem_.isEmpty()) {
            // Replacing the list also stops Qt from loading the system roots on demand,
            // so a text without a usable certificate trusts nothing rather than everything.
            trust_->setCaCertificates(QSslCertificate::fromData(caPem_.toUtf8(), QSsl::Pem));
        }
    }
    return *trust_;
}

QCoro::Task<Json> ServerConsole::requestAt(QString base, QString path, std::optional<Json> body,
                                           bool authenticated) {
    const QUrl url(base + path);
    if (!url.isValid())
        throw Failure(url.errorString());
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty() ||
        !url.userInfo().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty())
        throw Failure(kAddressForm);
    // No password leaves this machine over plain http.
    if (scheme == QLatin1String("http") && !isLoopbackHost(host))
        throw Failure(kPlainRemote);
    const QString shown = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    co_return co_await exchange(url, shown, path, std::move(body), authenticated);
}

QCoro::Task<Json> ServerConsole::exchange(QUrl url, QString shown, QString path,
                                          std::optional<Json> body, bool authenticated) {
    QNetworkAccessManager* client = httpClient();
    if (!client || disposed_)
        throw ApiFailure(kOtherFailure, shown);

    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    QNetworkRequest request(url);
    if (tls)
        request.setSslConfiguration(trust());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A redirect could carry the token elsewhere or down to plain http: it is an answer, not a hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    if (authenticated && !token_.isEmpty() && path != QLatin1String("/login"))
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    // The reply as sent, so that its bound holds for what this process keeps: Qt would
    // otherwise ask for gzip and inflate it (6.4 was seen to cut a body that inflates
    // a thousandfold at 4 MiB, without an error).
    request.setRawHeader("Accept-Encoding", "identity");

    // A POST may change what the station reports: a /state document asked while it
    // is on its way, or before, may predate the change (see supersedeReplies).
    const bool changes = body.has_value();
    if (changes)
        supersedeReplies();
    const QString sentToken = token_;

    // Every request carries a body Qt cannot rewind, a GET an empty one, and goes as a
    // verb of its own: both keep the HTTP channel from re-sending it by itself.
    const QByteArray payload = body ? dumpJson(*body) : QByteArray();
    request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* upload = new OnceOnlyBody(payload, nullptr);
    QNetworkReply* reply = client->sendCustomRequest(
        request, body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"), upload);
    upload->setParent(reply);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });

    // abort() gives the same error code for both limits; the flags tell them apart.
    bool exchangeExpired = false;
    bool connectExpired = false;
    // The timers may fire the abort that resumes this coroutine, which then ends:
    // they must not be destroyed inside their own timeout signal.
    const auto laterDeleted = [](QTimer* timer) { timer->deleteLater(); };
    std::unique_ptr<QTimer, decltype(laterDeleted)> overall(new QTimer, laterDeleted);
    std::unique_ptr<QTimer, decltype(laterDeleted)> connecting(new QTimer, laterDeleted);
    for (QTimer* timer : {overall.get(), connecting.get()}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    QObject::connect(overall.get(), &QTimer::timeout, reply, [&exchangeExpired, reply] {
        exchangeExpired = true;
        reply->abort();
    });
    QObject::connect(connecting.get(), &QTimer::timeout, reply, [&connectExpired, reply] {
        connectExpired = true;
        reply->abort();
    });
    QTimer* connectTimer = connecting.get();
    const auto connectLimit = connectLimit_;
    // The connection limit is for TCP alone; the TLS handshake belongs to the exchange.
    // Qt reports nothing between the start of the connection and the end of the
    // handshake (`encrypted`), so for https a probe connection of our own to the same
    // peer tells when it accepts TCP. The probe sends nothing and goes at once.
    const QString host = url.host();
    const quint16 port = quint16(url.port(443));
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, connectTimer,
                     [connectTimer, connectLimit, tls, host, port] {
                         connectTimer->start(connectLimit);
                         if (!tls || connectTimer->findChild<QTcpSocket*>())
                             return;
                         auto* probe = new QTcpSocket(connectTimer); // goes with the timer
                         QObject::connect(probe, &QTcpSocket::connected, connectTimer, [connectTimer, probe] {
                             connectTimer->stop();
                             probe->abort();
                         });
                         probe->connectToHost(host, port);
                     });
    QObject::connect(reply, &QNetworkReply::encrypted, connectTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::requestSent, connectTimer, &QTimer::stop);
    // Stopped as soon as the body is known to be too large, declared or received.
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&tooLarge, reply](qint64 received, qint64 total) {
                         if (tooLarge || (received <= kMaxReplyBytes && total <= kMaxReplyBytes))
                             return;
                         tooLarge = true;
                         reply->abort();
                     });
    overall->start(exchangeLimit_);

    co_await qCoro(reply).waitForFinished();
    overall->stop();
    connecting->stop();
    if (changes)
        supersedeReplies();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (tooLarge || reply->bytesAvailable() > kMaxReplyBytes)
        throw ApiFailure(kReplyTooLarge, shown);
    if (exchangeExpired)
        throw ApiFailure(kTimedOut, shown);
    if (isTransportFailure(error, statusAttribute.isValid())) {
        if (error == QNetworkReply::SslHandshakeFailedError)
            throw ApiFailure(kTlsFailed, shown);
        if (connectExpired || isSocketLevel(error))
            throw ApiFailure(kNoConnection, shown);
        throw ApiFailure(kOtherFailure, shown);
    }

    ApiReply answer = decodeApiReply(statusAttribute.toInt(), reply->readAll(), shown);
    if (answer.status == 200)
        co_return std::move(answer.object);
    const bool loginPath = path == QLatin1String("/login");
    // Only the session that this request was sent under can have expired: a late
    // refusal after a logout or a new login leaves the present one alone.
    if (authenticated && answer.status == 403 && !loginPath &&
        answer.errorText == kSessionRequired && token_ == sentToken) {
        forgetSession();
        sessionEndedAt_ = generation_;
        lastError_ = kSessionExpired;
        notify();
    }
    throw refusalOf(answer, loginPath, shown);
}

void ServerConsole::closeHttp() {
    if (QNetworkAccessManager* client = httpClient_) {
        abortAll(client);
        client->deleteLater();
    }
    httpClient_.clear();
}

} // namespace talvero
