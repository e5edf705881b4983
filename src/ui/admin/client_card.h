#pragma once
// The dashboard client card "Подключение дашборда • независимый MQTT-клиент":
// where this copy's own MQTT client gets its source, broker, TLS trust,
// credentials, filters and bindings, whether the profile uses it at all, the
// local demo flag, and the two guarded test publications.

#include "ui/admin/administration.h"

class QLabel;
class QPushButton;

namespace talvero {

class SegmentedChoice;
class ServerConsole;

class ClientSection : public AdminSection {
    Q_OBJECT
public:
    // A CA file larger than this is refused before it is read.
    static constexpr qint64 kCaFileLimit = 128 * 1024;
    // Where "VPS" points when neither the VPN service nor the station names the
    // station's address inside the VPN.
    static constexpr const char* kDefaultStationVpnAddress = "192.0.2.2";
    static constexpr int kVpsBrokerPort = 8883;
    // Lifetime of the test echo command, in seconds.
    static constexpr double kEchoLifetime = 30.0;

    explicit ClientSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

    SegmentedChoice* sourceChoice() const { return source_; }

private:
    QCoro::Task<> chooseSource(QString source);
    QCoro::Task<> chooseCa();
    QCoro::Task<> useClient(bool on);
    QCoro::Task<> settings();
    QCoro::Task<> testTelemetry();
    QCoro::Task<> echo();

    QLabel* statusLine_;
    SegmentedChoice* source_;
    QLabel* vpsNote_;
    QLabel* caNote_;
    SwitchTile* enabled_;
    SwitchTile* demo_;
};

// POST /client/save: the MQTT password that the copy with `clientId` will use.
// Every caller sends the password it has just given to the link's configure().
QCoro::Task<> saveClientPassword(ServerConsole* api, QString clientId, QString password);

} // namespace talvero
