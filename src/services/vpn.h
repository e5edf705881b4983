#pragma once
// The client of the local VPN service: one request per connection over a Unix-domain
// stream socket, one JSON line each way. Keeps the service's last status and
// refreshes it every 4 s. Lives on the UI thread; owned by DashboardLink.

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

class QLocalSocket;

namespace talvero {

using Json = nlohmann::ordered_json;

class VpnLink : public QObject {
    Q_OBJECT
public:
    // The sandbox container under which the service finds this application's socket.
    static constexpr const char* kContainerIdentifier = "ru.talvero.scada";

    explicit VpnLink(QObject* parent = nullptr);
    ~VpnLink() override;

    // HOME + "/vpn.sock" inside the container, or the container's Data directory under HOME.
    static QString socketPath();

    // First status refresh, then the 4-second refresh timer (unless disposed meanwhile).
    QCoro::Task<> load();
    // Never fails: a failed status request becomes the local failure record.
    // Returns at once while another refresh is in flight.
    QCoro::Task<> refresh();
    // The same, but while a refresh is in flight (the periodic one, say) it waits
    // for that one to end instead: afterwards `status` is at least as fresh as
    // an answer asked for now. Never fails.
    QCoro::Task<> awaitRefresh();
    // Sends {"action": action, ...arguments} and returns the answer object. Throws Failure
    // with the service's "error" when "ok" is not true, with a time-out text when no line
    // comes within the answer limit, "VPN controller disposed" after dispose(), or the
    // socket's error. Every answer but a plan's becomes `status`.
    QCoro::Task<Json> request(QString action, const Json& arguments);
    QCoro::Task<Json> request(QString action);
    // {"action":"enroll","grant":{…}}: the service registers this computer in the
    // VPS network with a one-device grant from an access file and brings the
    // tunnel up. The answer (a status) becomes `status`; a refused grant fails
    // with the service's "error".
    QCoro::Task<Json> enroll(const Json& grant);
    // This computer already has a tunnel profile of the VPS network.
    static bool hasProfile(const Json& status);

    // The last status object reported, or the local failure record.
    const Json& status() const { return *status_; }
    bool running() const;
    QString description() const;
    // The state line of any tunnel status (this computer's or the station's):
    // component, tunnel, handshake. The screens show every status through it.
    static QString describe(const Json& status);
    // `handshake_age` as that line shows it: the number, or "—" when missing.
    static QString handshakeAge(const Json& status);

    // Fails every pending request at once; no notification afterwards.
    void dispose();
    bool disposed() const { return disposed_; }

    // Limits; the defaults are the service protocol's. Tests shorten them.
    std::chrono::milliseconds connectLimit{3000};
    std::chrono::milliseconds answerLimit{35000};
    std::chrono::milliseconds refreshPeriod{4000};

signals:
    void changed();
    // Fired by dispose(): every pending read ends.
    void closing();
    // A status refresh has ended; `status` holds its outcome.
    void refreshEnded();

private:
    void notifyListeners();

    std::unique_ptr<Json> status_;
    QTimer* timer_ = nullptr;
    QSet<QLocalSocket*> sockets_;
    bool disposed_ = false;
    bool refreshing_ = false;
};

} // namespace talvero
