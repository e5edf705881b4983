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
    // The state document was asked under the present session, address and run
    // state: nothing sent since could have changed what it says. A document put
    // back by restoreConnection, or one older than a change sent since, is not.
    bool stateCurrent() const { return state_ && stateAsked_ == generation_; }

    // Only for tests: shorter exchange and connection limits; the defaults stay 25 s and 4 s.
    void setLimits(std::chrono::milliseconds exchange, std::chrono::milliseconds connect);

    // Reads server_url, server_ca and portable_client_role, configures the HTTP client, notifies.
    QCoro::Task<> load();
    // Trusts the system roots when caPem is empty, otherwise exactly the
    // certificates in it (a text without any certificate trusts nothing).
    // Replaces the HTTP client; requests still running on the old one are aborted.
    // The TLS set-up itself (Qt's TLS backend, OpenSSL, the roots) waits for the
    // first https request: a client that never sends one never pays for it.
    void configureHttp(const QString& caPem);

    // One authenticated request to managementUrl. GET without a body, POST with one.
    QCoro::Task<Json> request(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<Json> requestAt(QString base, QString path, std::optional<Json> body,
                                bool authenticated);
    // POST, then refresh(); the reply is discarded.
    QCoro::Task<> action(QString path, Json body);
    // GET /state into state; never throws; does nothing while logged out. Only
    // one /state is in flight at a time: a caller that finds one waits for it,
    // and asks again once it has ended when it was asked before the latest change.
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
    // GET /events, /logs, /archive into their rows. A reply (or failure) that
    // comes back after the session, the address or the run state it was asked
    // under has changed, or after a newer request for the same rows was sent
    // (other filters, say), is dropped: the call then ends quietly, changing nothing.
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
    // The HTTP client and the TLS trust of the present configuration, made on first use.
    QNetworkAccessManager* httpClient();
    const QSslConfiguration& trust();
    QString statePath() const;
    QCoro::Task<Json> exchange(QUrl url, QString shown, QString path,
                               std::optional<Json> body, bool authenticated);
    // Every reply that the console keeps counts only while what it was asked
    // under is still current: the session, the address and the run state.
    // Anything that changes one of them calls this; a request notes the
    // generation when it leaves and compares it when it returns.
    void supersedeReplies() { ++generation_; }
    // A failure that returns late is dropped like a reply, unless the only
    // change since it left is the end of the session that such a failure reports.
    bool failureCounts(quint64 asked) const;
    // A GET whose reply the console keeps in the rows that `latest` counts the
    // requests of; nothing when it came back too late.
    QCoro::Task<std::optional<Json>> fetchCurrent(QString path, quint64& latest);
    // Waits until the /state request in flight has ended; false if it outlasts any exchange.
    QCoro::Task<bool> refreshEnded();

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
    quint64 generation_ = 0;
    quint64 stateAsked_ = 0;     // the generation the stored state was asked under (0: never)
    quint64 refreshAsked_ = 0;   // the generation the /state in flight was asked under
    quint64 refreshesEnded_ = 0; // tells a waiting caller that the one in flight has ended
    quint64 sessionEndedAt_ = 0; // the generation that a reported session expiry started
    // Every sign-in, sign-out, adopted session and change of address starts a
    // new one: a login that finds another begun meanwhile leaves it alone.
    quint64 sessions_ = 0;
    quint64 eventsAsked_ = 0;    // requests for each list so far: only the newest one counts
    quint64 logsAsked_ = 0;
    quint64 archiveAsked_ = 0;
    QTimer* refreshTimer_ = nullptr;
    QPointer<QNetworkAccessManager> httpClient_;
    std::optional<QSslConfiguration> trust_;
    QString caPem_;
    std::chrono::milliseconds exchangeLimit_ = kExchangeLimit;
    std::chrono::milliseconds connectLimit_ = kConnectLimit;
};

} // namespace talvero
