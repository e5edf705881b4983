/*
 * Gives typed access to one QSettings store, with a getter that decides what missing or damaged
 * data reads as. Text values go through text(), which tells an absent entry from an empty one, and
 * booleans through flag(). Setters store what they are given without checking it, so limits such
 * as the retention range are enforced on reading. Setters report no error either: a store that
 * cannot be written shows up only when sync() is called.
 */
#include "services/preferences.h"

#include "common/failures.h"

namespace talvero {

Preferences::Preferences() : settings_(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")) {}

std::optional<QString> Preferences::text(const char* key) const {
    const QVariant value = settings_.value(QLatin1String(key));
    // An invalid QVariant means that the key has no entry. A stored empty text is valid and comes
    // back as an empty string, not as nullopt.
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

bool Preferences::flag(const char* key) const {
    // A stored flag counts only when it reads as a boolean true; damage reads as false.
    const QVariant value = settings_.value(QLatin1String(key));
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Text-based stores hand a saved boolean back as a string. Only the exact text "true" counts:
    // "1", "TRUE" and an absent entry read as false.
    return value.toString() == QLatin1String("true");
}

std::optional<QString> Preferences::dashboardLink() const { return text(kDashboardLink); }
void Preferences::setDashboardLink(const QString& compactJson) {
    settings_.setValue(QLatin1String(kDashboardLink), compactJson);
}

std::optional<QString> Preferences::clientInstanceId() const { return text(kClientInstanceId); }
void Preferences::setClientInstanceId(const QString& id) {
    settings_.setValue(QLatin1String(kClientInstanceId), id);
}

bool Preferences::clientRunIntent() const { return flag(kClientRunIntent); }
void Preferences::setClientRunIntent(bool intent) {
    settings_.setValue(QLatin1String(kClientRunIntent), intent);
}

bool Preferences::localDemo() const { return flag(kLocalDemo); }
void Preferences::setLocalDemo(bool on) { settings_.setValue(QLatin1String(kLocalDemo), on); }

QString Preferences::serverUrl() const {
    // The default replaces an absent entry only; a stored empty address is returned as it is.
    return text(kServerUrl).value_or(QString::fromLatin1(kDefaultServerUrl));
}
void Preferences::setServerUrl(const QString& url) {
    settings_.setValue(QLatin1String(kServerUrl), url);
}

QString Preferences::serverCa() const { return text(kServerCa).value_or(QString()); }
void Preferences::setServerCa(const QString& pem) {
    settings_.setValue(QLatin1String(kServerCa), pem);
}

bool Preferences::portableClientRole() const { return flag(kPortableClientRole); }

int Preferences::historyRetentionDays() const {
    bool whole = false;
    // Going through text lets a stored number and a stored string parse alike. "30" gives 30,
    // while "0", "3651", "7.5" and an absent entry all give 90.
    const int days = settings_.value(QLatin1String(kHistoryRetentionDays)).toString().toInt(&whole);
    return whole && days >= 1 && days <= kMaxHistoryRetentionDays ? days
                                                                  : kDefaultHistoryRetentionDays;
}
void Preferences::setHistoryRetentionDays(int days) {
    settings_.setValue(QLatin1String(kHistoryRetentionDays), days);
}

namespace {

// A server address holds "/" and ":", which QSettings reads as groups and separators.
QString alarmLimitsKey(const QString& station) {
    // Percent-encoding keeps each station in a single entry directly under the group: "a:1/b"
    // becomes "alarm_limits/a%3A1%2Fb". The address is not normalised, so two spellings of one
    // server have separate limits.
    return QLatin1String(Preferences::kAlarmLimits) + QLatin1Char('/') +
           QString::fromLatin1(station.toUtf8().toPercentEncoding());
}

} // namespace

std::optional<QString> Preferences::alarmLimits(const QString& station) const {
    const QVariant value = settings_.value(alarmLimitsKey(station));
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}
void Preferences::setAlarmLimits(const QString& station, const QString& json) {
    settings_.setValue(alarmLimitsKey(station), json);
}

bool Preferences::alarmSound() const {
    return flag(kAlarmSound);
}
void Preferences::setAlarmSound(bool on) {
    settings_.setValue(QLatin1String(kAlarmSound), on);
}

void Preferences::sync() {
    settings_.sync();
    // Besides NoError, QSettings knows only AccessError and FormatError, so the second text stands
    // for a malformed store.
    if (settings_.status() != QSettings::NoError)
        throw Failure(QStringLiteral("Не удалось сохранить настройки (%1)")
                          .arg(settings_.status() == QSettings::AccessError
                                   ? QStringLiteral("нет доступа к файлу")
                                   : QStringLiteral("файл настроек повреждён")));
}

} // namespace talvero
