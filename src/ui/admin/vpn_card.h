#pragma once
// The VPN card "Доступ через VPS • защищённая сеть": the tunnel of this
// computer (from the local VPN service) and of the station server (from the
// state), the use of the channel on this computer, the server's VPN-side
// services and broker listener, and the tunnel profiles of both sides,
// planned by the service or the station, confirmed and then applied.

#include "common/json.h"
#include "ui/admin/administration.h"

#include <QFrame>

class QLabel;
class QPushButton;

namespace talvero {

// A tinted box with the facts of one tunnel: who, where, its state line, the
// VPS endpoint with the bytes moved, the node's public key and an error.
class FactBox : public QFrame {
    Q_OBJECT
public:
    explicit FactBox(QWidget* parent = nullptr);
    // `status`: a VPN status object (members as the VPN service reports them).
    void showStatus(const QString& title, const Json& status, const QString& line);

    QLabel* titleLabel() const { return title_; }
    QLabel* hostLine() const { return host_; }
    QLabel* stateLine() const { return state_; }
    QLabel* endpointLine() const { return endpoint_; }
    QLabel* keyLine() const { return key_; }
    QLabel* errorLine() const { return error_; }

private:
    QLabel* title_;
    QLabel* host_;
    QLabel* state_;
    QLabel* endpoint_;
    QLabel* key_;
    QLabel* error_;
};

class VpnSection : public AdminSection {
    Q_OBJECT
public:
    explicit VpnSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

    // The server VPN-side settings of the state (config.vpn) over their defaults.
    static Json serverVpnSettings(const Json* state);
    // The tunnel state line of a status, as the boxes show it; `server` names
    // the missing component as the server's.
    static QString tunnelLine(const Json& status, bool server);
    // "a/32, , b/32," → ["a/32", "b/32"].
    static Json allowedAddresses(const QString& text);

private:
    QCoro::Task<> useChannel(bool on);
    QCoro::Task<> switchServer(const char* key, bool on);
    QCoro::Task<> brokerListener();
    QCoro::Task<> serverVpn(Json settings);
    QCoro::Task<> networkSettings(bool server);
    QCoro::Task<> checkStatus();

    FactBox* local_;
    FactBox* server_;
    SwitchTile* channel_;
    QLabel* httpsLine_;
    QLabel* controlError_;
    SwitchTile* serverControl_;
    SwitchTile* exposeBroker_;
    QWidget* serverButtons_;
    QWidget* vpsTestButtons_;
};

} // namespace talvero
