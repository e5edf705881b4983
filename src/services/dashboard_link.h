#pragma once
// The client's own telemetry link: its persisted settings and bindings, the one MQTT
// session of this copy, the latest bound values, the run intent, the acceptance of
// the station's demo stream, and the local VPN service link it owns.
//
// Owned by the page host for the life of the window; everything runs on the UI
// thread. `changed()` is emitted synchronously after every change and never after
// dispose(). Failures are thrown as talvero::Failure (text form via textForm()).

#include "model/demo_motion.h"
#include "model/linux_demo.h"
#include "services/vpn.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QTimer;

namespace talvero {

class MqttClient;
struct MqttMessage;

// One entry of the in-memory message journal.
struct JournalEntry {
    QString direction; // "in" or "out"
    QString topic;
    QString payload; // received payloads cut to kJournalPayloadChars
    QString time;    // local, ISO 8601 with milliseconds, no zone
    // Grows by one with every entry of the link's life, so that a screen can tell
    // the entries it shows from new ones without comparing texts.
    quint64 serial = 0;
};

class DashboardLink : public QObject {
    Q_OBJECT
public:
    static constexpr int kJournalLimit = 200;
    static constexpr int kJournalPayloadChars = 2048;

    explicit DashboardLink(QObject* parent = nullptr);
    ~DashboardLink() override;

    // The local VPN service link; owned, disposed with the link.
    VpnLink vpn;
    // The prepared VPS test description from the station server; null when none.
    std::unique_ptr<Json> vpsTest;

    // Defaults of the client settings map, in their key order.
    static Json defaultSettings();

    // Reads the preferences (instance id, run intent, local demo flag, settings with
    // repair) and loads the VPN link. Throws when the preferences store cannot be written.
    QCoro::Task<> load();
    // Replaces the settings and the in-memory password (nullopt: none). Fails with
    // "Перед изменением клиента выполните Стоп" while started, changing nothing.
    QCoro::Task<> configure(Json settings, std::optional<QString> password);
    QCoro::Task<> setIntent(bool flag);
    // Replaces the in-memory MQTT password of this copy (never stored).
    void setClientPassword(const QString& password);
    // Notifies at once; storing the flag is best effort.
    void setDemo(bool flag);
    // Adds the newer demo keys to a complete older demo binding map; true when changed.
    bool upgradeDemoBindings();

    // Start of this copy as configured: VPN "up" when enabled, then the MQTT connection.
    QCoro::Task<> startSelected();
    // disconnect(), then the run intent cleared.
    QCoro::Task<> stopSelected();
    // Opens the MQTT session with these settings (stored with "enabled" true).
    // On failure the status line reads "Ошибка MQTT: " + the failure's text form.
    QCoro::Task<> connect(Json settings, QString password);
    // Closes the session without reconnection; never fails.
    void disconnect();
    // Publishes a test message (QoS 1, no retain) to a test topic; throws Failure.
    void publishTest(const QString& topic, const QString& payload);

    // The bound value of a tag key; NaN when missing, older than the stale limit,
    // not connected, or (in demo mode) while the demo stream is not fresh.
    double value(const QString& key) const { return value(key, QDateTime::currentDateTime()); }
    // The same as of `now`: readings taken for one picture are judged at one
    // instant, so that they are all there or all missing, never a mix.
    double value(const QString& key, const QDateTime& now) const;

    // Offers one message of the demo topic; called by the message handling.
    void acceptDemo(const QString& topic, const QByteArray& payload);
    qint64 demoStaleMs() const;
    bool demoFresh() const { return demoFresh(QDateTime::currentDateTime()); }
    bool demoFresh(const QDateTime& now) const;
    QString demoSummary() const;
    // The motion clock's phase now (freezes while the stream is stale).
    double animationPhase();

    void notifyListeners();
    // Stops everything and disposes the VPN link; stores nothing.
    void dispose();

    // State, read by the screens.
    const Json& settings() const { return *settings_; }
    bool networkDemo() const;
    bool usesVps() const;
    bool vpnEnabled() const;
    QString demoTopic() const;
    const QString& statusText() const { return statusText_; }
    const QString& clientId() const { return clientId_; }
    const std::optional<QString>& clientPassword() const { return clientPassword_; }
    bool connected() const { return connected_; }
    bool localDemo() const { return localDemo_; }
    bool runIntent() const { return runIntent_; }
    bool disposed() const { return disposed_; }
    const QHash<QString, double>& values() const { return values_; }
    const QHash<QString, QDateTime>& stamps() const { return stamps_; }
    // Newest first, at most kJournalLimit entries.
    const std::deque<JournalEntry>& messages() const { return messages_; }
    const std::optional<LinuxDemoFrame>& lastFrame() const { return lastFrame_; }
    const QDateTime& lastDemoAt() const { return lastDemoAt_; }
    const QString& demoError() const { return demoError_; }
    const DemoMotionClock& motionClock() const { return motionClock_; }
    const MqttClient* client() const { return client_.get(); }

    // A bound value older than this reads as NaN. Tests shorten it.
    std::chrono::seconds staleLimit{30};
    // Per-attempt acknowledgement wait of the MQTT connection. Tests shorten it.
    std::chrono::milliseconds attemptLimit{5000};

signals:
    void changed();

private:
    void onMessages(const std::vector<MqttMessage>& batch);
    void journal(JournalEntry entry);
    void clearValues();
    // Stops the ticker and closes the MQTT session without reconnection or notification.
    void closeSession();
    void rebuildBindingIndex();
    void storeSettings();
    double monotonicSeconds() const;

    std::optional<LinuxDemoFrame> lastFrame_;
    DemoMotionClock motionClock_;
    QElapsedTimer monotonic_;
    QDateTime lastDemoAt_;
    QString demoError_;
    bool disposed_ = false;
    std::unique_ptr<Json> settings_;
    QHash<QString, double> values_;
    QHash<QString, QDateTime> stamps_;
    std::deque<JournalEntry> messages_;
    QString statusText_;
    QString clientId_;
    std::optional<QString> clientPassword_;
    bool connected_ = false;
    bool localDemo_ = false;
    bool runIntent_ = false;
    std::unique_ptr<MqttClient> client_;
    QMetaObject::Connection subscription_;
    QTimer* ticker_ = nullptr;

    // Plain topic -> tag keys bound to it.
    QHash<QString, QStringList> bindingIndex_;
    // Counts disconnects, so that a connect overtaken by one leaves the state alone.
    quint64 generation_ = 0;
    quint64 journalSerial_ = 0;
};

} // namespace talvero
