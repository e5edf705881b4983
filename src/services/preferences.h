#pragma once
// The one gateway to the persistent preferences store (QSettings, organisation
// "TALVERO", application "TALVERO SCADA"). Only the keys below exist; secrets
// (the MQTT password, the session token) have no key and are never written.

#include <QSettings>
#include <QString>
#include <optional>

namespace talvero {

class Preferences {
public:
    static constexpr const char* kDashboardLink = "dashboard_link";
    static constexpr const char* kClientInstanceId = "client_instance_id";
    static constexpr const char* kClientRunIntent = "client_run_intent";
    static constexpr const char* kLocalDemo = "local_demo";
    static constexpr const char* kServerUrl = "server_url";
    static constexpr const char* kServerCa = "server_ca";
    static constexpr const char* kPortableClientRole = "portable_client_role";
    static constexpr const char* kHistoryRetentionDays = "history_retention_days";
    // A group: one entry per station (its server address), the limits as JSON text.
    static constexpr const char* kAlarmLimits = "alarm_limits";
    static constexpr const char* kAlarmSound = "alarm_sound";

    static constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8787";
    static constexpr int kDefaultHistoryRetentionDays = 90;
    static constexpr int kMaxHistoryRetentionDays = 3650;

    Preferences();

    // The stored settings map text, nullopt when absent (the caller applies defaults and repairs).
    std::optional<QString> dashboardLink() const;
    void setDashboardLink(const QString& compactJson);

    std::optional<QString> clientInstanceId() const;
    void setClientInstanceId(const QString& id);

    bool clientRunIntent() const;
    void setClientRunIntent(bool intent);

    bool localDemo() const;
    void setLocalDemo(bool on);

    QString serverUrl() const;
    void setServerUrl(const QString& url);

    QString serverCa() const;
    void setServerCa(const QString& pem);

    // Read only: nothing in this client writes it.
    bool portableClientRole() const;

    // How many days the local history keeps: a whole number from 1 to
    // kMaxHistoryRetentionDays; anything else reads as the default.
    int historyRetentionDays() const;
    void setHistoryRetentionDays(int days);

    // The alarm limits document stored for `station` (alarm_limits.h), nullopt
    // when none: the defaults apply. The station is named by its server address.
    std::optional<QString> alarmLimits(const QString& station) const;
    void setAlarmLimits(const QString& station, const QString& json);
    // A short tone on every new alarm; off unless chosen.
    bool alarmSound() const;
    void setAlarmSound(bool on);

    // Flushes to disk; throws Failure with the store's status when it cannot be written.
    void sync();

private:
    std::optional<QString> text(const char* key) const;
    bool flag(const char* key) const;

    mutable QSettings settings_;
};

} // namespace talvero
