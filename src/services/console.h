#pragma once
// ServerConsole: this client's only channel to the station server's HTTP
// management API. It owns the API base address, the TLS trust (the system roots
// or exactly one custom CA), the first-level session token, the last /state
// document and the rows of the last journal, broker-log and archive replies.
//
// Thread: the UI thread only. Ownership: the page host owns the one instance;
// pages hold plain pointers. changed() is emitted synchronously after every
// change of the fields below and never after dispose().
//
// Failures: everything that went wrong on the way to or from the API is an
// ApiFailure (message for the operator + the address asked); a bad address is
// refused with a plain Failure before any network activity. The session token
// and passwords are never written to preferences or logs.

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace talvero {

class ServerConsole : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLocalUrl = "http://127.0.0.1:8787";
    static constexpr std::chrono::milliseconds kExchangeLimit{25000};
    static constexpr std::chrono::milliseconds kConnectLimit{4000};
    static constexpr std::chrono::milliseconds kRefreshPeriod{4000};

    explicit ServerConsole(QObject* parent = nullptr);
    ~ServerConsole() override;

    bool disposed() const { return disposed_; }
    bool controlServer() const { return controlServer_; }
    void setControlServer(bool on);
    const QString& clientId() const { return clientId_; }
    void setClientId(const QString& id); // set by the page host before load()
    const QString& managementUrl() const { return managementUrl_; }
    const QString& token() const { return token_; }
    const QString& profileStation() const { return profileStation_; }
    void setProfileStation(const QString& station);
    // The last /state document; nullptr when absent.
    const Json* state() const { return state_.get(); }
    // JSON arrays of rows of the last /events, /logs and /archive replies.
    const Json& events() const { return *events_; }
    const Json& logLines() const { return *logLines_; }
    const Json& archiveRows() const { return *archiveRows_; }
    const QString& lastError() const { return lastError_; }
    bool refreshing() const { return refreshing_; }
    bool holdClientStop() const { return holdClientStop_; }
    void setHoldClientStop(bool hold);
    const QString& caPem() const { return caPem_; }
    bool refreshTimerActive() const { return refreshTimer_ != nullptr; }

    // Only for tests: shorter exchange and connection limits; the defaults stay 25 s and 4 s.
    void setLimits(std::chrono::milliseconds exchange, std::chrono::milliseconds connect);

    // Reads server_url, server_ca and portable_client_role, configures the HTTP client, notifies.
    QCoro::Task<> load();
    // Trusts the system roots when caPem is empty, otherwise exactly the
    // certificates in it (a text without any certificate trusts nothing).
    // Replaces the HTTP client; requests still running on the old one are aborted.
    void configureHttp(const QString& caPem);

    // One authenticated request to managementUrl. GET without a body, POST with one.
    QCoro::Task<Json> request(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<Json> requestAt(QString base, QString path, std::optional<Json> body,
                                bool authenticated);
    // POST, then refresh(); the reply is discarded.
    QCoro::Task<> action(QString path, Json body);
    // GET /state into state; never throws; does nothing while logged out or
    // while another refresh runs.
    QCoro::Task<> refresh();
    QCoro::Task<> adoptSession(QString token);
    QCoro::Task<> login(QString url, QString username, QString password);
    // Never throws: the local session is forgotten whatever the server says.
    QCoro::Task<> logout();
    // GET /health without a token at `url`; the reply when it is a TALVERO SCADA server.
    QCoro::Task<Json> inspectEndpoint(QString url);
    void selectLocalClientEndpoint();
    QCoro::Task<> restoreConnection(QString url, QString caPem, std::optional<Json> state,
                                    bool controlServer, QString token, QString station);
    QCoro::Task<> journal(QString category, QString search, QString severity);
    QCoro::Task<> technical();
    QCoro::Task<> archive();
    QCoro::Task<> useVpsControl(QString url, QString caPem);
    // Cancels the timer, closes the HTTP client; afterwards nothing is notified.
    void dispose();

signals:
    void changed();

private:
    void notify();
    void startRefreshTimer();
    void cancelRefreshTimer();
    void forgetSession(); // token, state, timer
    void persistConnection();
    void closeHttp();
    QString statePath() const;
    QCoro::Task<Json> exchange(QUrl url, QString shown, QString path,
                               std::optional<Json> body, bool authenticated);

    bool disposed_ = false;
    bool controlServer_ = false;
    QString clientId_;
    QString managementUrl_ = QString::fromLatin1(kLocalUrl);
    QString token_;
    QString profileStation_;
    std::unique_ptr<Json> state_;
    std::unique_ptr<Json> events_;
    std::unique_ptr<Json> logLines_;
    std::unique_ptr<Json> archiveRows_;
    QString lastError_;
    bool refreshing_ = false;
    bool holdClientStop_ = false;
    QTimer* refreshTimer_ = nullptr;
    QPointer<QNetworkAccessManager> httpClient_;
    QSslConfiguration trust_;
    QString caPem_;
    std::chrono::milliseconds exchangeLimit_ = kExchangeLimit;
    std::chrono::milliseconds connectLimit_ = kConnectLimit;
};

} // namespace talvero
