/*
 * Holds the client's subscription settings as one JSON object, with the run intent, demo switch
 * and instance id beside it, and keeps them in step with the preferences. load() fills them from
 * storage and configure() replaces them while the run intent is off; both run the demo binding
 * upgrade before building the index from sources to bound keys. That order matters, because the
 * index is a copy that does not follow later changes of the settings. Changes here and in the VPN
 * link reach listeners through one signal, silent once dispose() has begun.
 */
#include "services/dashboard_link.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/mqtt_client.h"
#include "services/preferences.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <array>

namespace talvero {

namespace {

// Keys added to demo frames after the first demo bindings were made, in this order.
constexpr std::array<const char*, 8> kNewerDemoKeys{
    "stator_temp",       "t7",
    "t8",                "distributor_open_pct",
    "channel1_open_pct", "channel2_open_pct",
    "channel1_flow_m3_s", "channel2_flow_m3_s"};

bool isNewerDemoKey(std::string_view key) {
    for (const char* newer : kNewerDemoKeys)
        if (key == newer)
            return true;
    return false;
}

// Strict on type: a missing key, a number 1 or the text "true" all count as false.
bool isTrue(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// 128 bits from the system generator as 32 lowercase hex digits, high byte first: the word
// 0x0A1B2C3D becomes "0a1b2c3d". The zero fill keeps the length fixed.
QString newInstanceId() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QString id;
    for (quint32 word : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            id += QStringLiteral("%1").arg((word >> shift) & 0xFF, 2, 16, QLatin1Char('0'));
    return id;
}

} // namespace

DashboardLink::DashboardLink(QObject* parent)
    : QObject(parent), settings_(std::make_unique<Json>(defaultSettings())),
      statusText_(QStringLiteral("Не подключён")) {
    monotonic_.start();
    QObject::connect(&vpn, &VpnLink::changed, this, &DashboardLink::notifyListeners);
}

DashboardLink::~DashboardLink() { dispose(); }

// load() lays the stored profile over this object, so a key added here also reaches profiles saved
// without it.
Json DashboardLink::defaultSettings() {
    Json map = Json::object();
    map["source"] = "direct";
    map["vpn_enabled"] = false;
    map["ca_pem"] = "";
    map["demo_topic"] = "";
    map["host"] = "127.0.0.1";
    map["port"] = 1883;
    map["tls"] = false;
    map["username"] = "";
    map["enabled"] = false;
    map["filters"] = Json::array({"scada/+/telemetry/#"});
    map["bindings"] = Json::object();
    return map;
}

QCoro::Task<> DashboardLink::load() {
    QPointer<DashboardLink> self(this);
    {
        Preferences preferences;
        // Written once, when it is made: a write on every start would rewrite the
        // whole preferences file (a locked, renamed copy) before the first frame.
        if (const auto stored = preferences.clientInstanceId()) {
            clientId_ = *stored;
        } else {
            clientId_ = newInstanceId();
            preferences.setClientInstanceId(clientId_);
            preferences.sync();
        }
    }
    co_await vpn.load();
    // The object may be destroyed while vpn.load() is awaited, so the pointer is tested before any
    // member, disposed_ included.
    if (!self || disposed_)
        co_return;

    Preferences preferences;
    runIntent_ = preferences.clientRunIntent();
    localDemo_ = preferences.localDemo();
    if (const auto stored = preferences.dashboardLink()) {
        if (auto object = parseJsonObject(stored->toUtf8())) {
            // The merge is one level deep: a stored {"port": 8883} keeps the default host, but a
            // stored "filters" or "bindings" replaces the default one whole.
            Json merged = defaultSettings();
            for (auto it = object->begin(); it != object->end(); ++it)
                merged[it.key()] = it.value();
            *settings_ = std::move(merged);
        } else {
            localDemo_ = false;
            statusText_ = QStringLiteral("Ошибка сохранённого профиля; настройте подписку");
        }
    }
    if (upgradeDemoBindings()) {
        preferences.setDashboardLink(QString::fromUtf8(dumpJson(*settings_)));
        preferences.sync();
    }
    rebuildBindingIndex();
    notifyListeners();
}

// Both checks precede any change, so a refused call leaves the present settings alone. The new
// object replaces the old one without defaults being merged in; load() does that at the next
// start. Passing no password drops the one held before.
QCoro::Task<> DashboardLink::configure(Json settings, std::optional<QString> password) {
    if (runIntent_)
        throw Failure(QStringLiteral("Перед изменением клиента выполните Стоп"));
    if (!settings.is_object())
        throw Failure(QStringLiteral("Настройки клиента должны быть объектом JSON"));
    disconnect();
    *settings_ = std::move(settings);
    upgradeDemoBindings();
    rebuildBindingIndex();
    lastFrame_.reset();
    lastDemoAt_ = QDateTime();
    demoError_.clear();
    clientPassword_ = std::move(password);
    storeSettings();
    notifyListeners();
    co_return;
}

QCoro::Task<> DashboardLink::setIntent(bool flag) {
    runIntent_ = flag;
    Preferences preferences;
    preferences.setClientRunIntent(flag);
    preferences.sync();
    notifyListeners();
    co_return;
}

void DashboardLink::setClientPassword(const QString& password) {
    clientPassword_ = password;
    notifyListeners();
}

void DashboardLink::setDemo(bool flag) {
    localDemo_ = flag;
    notifyListeners();
    try {
        Preferences preferences;
        preferences.setLocalDemo(flag);
        preferences.sync();
    } catch (const std::exception&) {
        // The switch has already taken effect; the stored flag only matters at the next launch.
    }
}

// Adds the newer demo keys only to bindings that still point wholly at the demo topic; one older
// tag or newer key bound elsewhere leaves everything untouched. With topic "a/b", a missing "t7"
// becomes "a/b#t7". Returns true only when something was added, so a repeated run changes nothing.
// Storing and reindexing are left to the caller.
bool DashboardLink::upgradeDemoBindings() {
    if (!networkDemo())
        return false;
    const QString topic = demoTopic();
    auto boundTo = [&](const Json& bindings, const char* key) {
        return stringMember(bindings, key) == topic + QLatin1Char('#') + QLatin1String(key);
    };
    const auto existing = settings_->find("bindings");
    Json bindings = existing != settings_->end() && existing->is_object() ? *existing : Json::object();
    for (const char* key : demoTags)
        if (!isNewerDemoKey(key) && !boundTo(bindings, key))
            return false;
    for (const char* key : kNewerDemoKeys)
        if (bindings.contains(key) && !boundTo(bindings, key))
            return false;
    bool added = false;
    for (const char* key : kNewerDemoKeys) {
        if (!bindings.contains(key)) {
            bindings[key] = utf8(topic + QLatin1Char('#') + QLatin1String(key));
            added = true;
        }
    }
    if (added)
        (*settings_)["bindings"] = std::move(bindings);
    return added;
}

bool DashboardLink::networkDemo() const { return !demoTopic().isEmpty(); }

bool DashboardLink::usesVps() const { return stringMember(*settings_, "source") == QStringLiteral("vps"); }

bool DashboardLink::vpnEnabled() const { return isTrue(*settings_, "vpn_enabled"); }

QString DashboardLink::demoTopic() const {
    const auto it = settings_->find("demo_topic");
    if (it == settings_->end() || it->is_null())
        return QString();
    return jsonText(*it);
}

// Inverts the bindings: {"p": "a/b#t7", "q": "a/b#t7"} gives one entry, "a/b#t7", listing both p
// and q. Values that are not strings are skipped.
void DashboardLink::rebuildBindingIndex() {
    bindingIndex_.clear();
    const auto bindings = settings_->find("bindings");
    if (bindings == settings_->end() || !bindings->is_object())
        return;
    for (auto it = bindings->begin(); it != bindings->end(); ++it)
        if (it->is_string())
            bindingIndex_[qstr(it->get_ref<const std::string&>())].append(qstr(it.key()));
}

void DashboardLink::storeSettings() {
    Preferences preferences;
    preferences.setDashboardLink(QString::fromUtf8(dumpJson(*settings_)));
    preferences.sync();
}

void DashboardLink::notifyListeners() {
    if (!disposed_)
        emit changed();
}

void DashboardLink::dispose() {
    if (disposed_)
        return;
    // Set before the session closes, so that nothing is notified during the teardown and a second
    // call, such as the destructor's, returns at once.
    disposed_ = true;
    closeSession();
    QObject::disconnect(&vpn, nullptr, this, nullptr);
    vpn.dispose();
}

} // namespace talvero
