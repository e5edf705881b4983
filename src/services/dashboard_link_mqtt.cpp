// The MQTT side of the telemetry link: start and stop, the session reactions,
// incoming messages through the bindings, the journal and test publishing.

#include "services/dashboard_link.h"

#include "common/failures.h"
#include "common/json.h"
#include "common/text.h"
#include "services/mqtt_client.h"
#include "services/preferences.h"
#include "services/telemetry_payload.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>

namespace talvero {

namespace {

// Runs the MQTT session from start to stop and turns incoming messages into tag values.
// startSelected() checks the preconditions and hands over to connect(), which first closes the old
// session, then builds a client and wires its signals before opening it. Batches reach
// onMessages(), which journals them and feeds either the demo stream or the bound tags; value()
// later judges their age at reading time. Each close raises generation_, and a connect() resuming
// from its wait compares it to learn whether it has been overtaken.
constexpr int kKeepAliveSeconds = 20;
constexpr auto kTickerPeriod = std::chrono::seconds(1);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const QString kNotConnected = QStringLiteral("Клиент MQTT не подключён");
const QString kRefused = QStringLiteral("MQTT отказал в подключении");

// A broker drops the older of two sessions with the same client id, so each connect makes a new
// one from the time in microseconds and a random number from 0 to 9998.
QString clientIdentifier() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QStringLiteral("talvero-dashboard-%1-%2")
        .arg(micros)
        .arg(QRandomGenerator::global()->bounded(9999));
}

QString textOf(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return QString();
    return jsonText(*it);
}

// Accepts 1883 as well as "1883". A missing port, 0, 65536, "abc" or a fractional number ends in
// the throw.
int portOf(const Json& map) {
    const auto it = map.find("port");
    if (it != map.end()) {
        if (it->is_number_integer()) {
            // Read wide and checked before narrowing: 4294969179 cut to 32 bits would pass as
            // 1883.
            const auto port = it->get<long long>();
            if (port >= 1 && port <= 65535)
                return int(port);
        } else if (it->is_string()) {
            bool ok = false;
            const int port = qstr(it->get_ref<const std::string&>()).toInt(&ok);
            if (ok && port >= 1 && port <= 65535)
                return port;
        }
    }
    throw Failure(QStringLiteral("Порт брокера должен быть целым числом от 1 до 65535"));
}

QString nowText(const QDateTime& now) { return now.toString(Qt::ISODateWithMs); }

} // namespace

// The VPN comes up before the "enabled" check, so a copy with MQTT switched off still gets its
// VPN. It also has to precede the VPS check, which asks whether the VPN is running.
QCoro::Task<> DashboardLink::startSelected() {
    QPointer<DashboardLink> self(this);
    if (vpnEnabled()) {
        co_await vpn.request(QStringLiteral("up"));
        // The link may be destroyed during the wait, so self is tested before the member disposed_
        // is read.
        if (!self || disposed_)
            co_return;
    }
    const auto enabled = settings_->find("enabled");
    // Only an explicit false stops here; a missing or non-boolean "enabled" counts as on.
    if (enabled != settings_->end() && enabled->is_boolean() && !enabled->get<bool>())
        co_return;
    if (usesVps()) {
        if (!(vpnEnabled() && vpn.running()))
            throw Failure(QStringLiteral("Для источника VPS включите VPN на этом компьютере"));
        const auto tls = settings_->find("tls");
        const bool tlsOn = tls != settings_->end() && tls->is_boolean() && tls->get<bool>();
        if (!tlsOn || textOf(*settings_, "ca_pem").isEmpty())
            throw Failure(QStringLiteral("Для VPS нужны TLS и доверенный CA ГЭС"));
    }
    // No password set differs from an empty one: an empty password passes, and without a username
    // none is needed.
    if (!clientPassword_ && !textOf(*settings_, "username").isEmpty())
        throw Failure(QStringLiteral(
            "Задайте пароль клиента в настройках или импортируйте защищённый пакет"));
    co_await connect(*settings_, clientPassword_.value_or(QString()));
}

QCoro::Task<> DashboardLink::stopSelected() {
    // Closing comes first, so the session is down even if storing the intent fails.
    disconnect();
    co_await setIntent(false);
}

QCoro::Task<> DashboardLink::connect(Json settings, QString password) {
    // The old session is closed even when the new settings are then refused as not being an
    // object; in that case the old settings stay.
    disconnect();
    if (!settings.is_object())
        throw Failure(QStringLiteral("Настройки клиента должны быть объектом JSON"));
    *settings_ = std::move(settings);
    (*settings_)["enabled"] = true;
    clientPassword_ = std::move(password);
    clearValues();
    rebuildBindingIndex();

    // Taken after disconnect() has raised the counter. If it is 5 here and another disconnect()
    // makes it 6 during the wait, the check after open() fails and this call gives up without
    // touching the newer state.
    const quint64 generation = generation_;
    QPointer<DashboardLink> self(this);
    try {
        MqttOptions options;
        options.clientId = clientIdentifier();
        options.host = textOf(*settings_, "host");
        options.port = portOf(*settings_);
        const auto tls = settings_->find("tls");
        options.tls = tls != settings_->end() && tls->is_boolean() && tls->get<bool>();
        options.caPem = textOf(*settings_, "ca_pem").toUtf8();
        options.username = textOf(*settings_, "username");
        options.password = *clientPassword_;
        options.keepAliveSeconds = kKeepAliveSeconds;
        options.attemptLimit = attemptLimit;
        const auto filters = settings_->find("filters");
        if (filters != settings_->end() && filters->is_array())
            for (const Json& filter : *filters)
                options.filters.append(jsonText(filter));

        client_ = std::make_unique<MqttClient>();
        MqttClient* client = client_.get();
        QObject::connect(client, &MqttClient::connected, this, [this] {
            connected_ = true;
            statusText_ = QStringLiteral("MQTT подключён");
            notifyListeners();
        });
        QObject::connect(client, &MqttClient::reconnecting, this, [this] {
            connected_ = false;
            // Readings from before the break must not pass as live ones, and the invalid
            // lastDemoAt_ keeps the demo stream stale until a new frame is accepted.
            clearValues();
            lastDemoAt_ = QDateTime();
            statusText_ = QStringLiteral("MQTT: переподключение");
            notifyListeners();
        });
        QObject::connect(client, &MqttClient::reconnected, this, [this] {
            connected_ = true;
            statusText_ = QStringLiteral("MQTT: связь восстановлена");
            notifyListeners();
        });
        QObject::connect(client, &MqttClient::disconnected, this, [this] {
            connected_ = false;
            clearValues();
            lastDemoAt_ = QDateTime();
            statusText_ = QStringLiteral("MQTT отключён");
            notifyListeners();
        });
        // Listening before the session opens: the broker delivers retained values right
        // after the subscription is acknowledged, possibly before open() resumes here.
        subscription_ = QObject::connect(client, &MqttClient::messagesArrived, this,
                                         &DashboardLink::onMessages);
        statusText_ = QStringLiteral("Подключение…");
        notifyListeners();

        co_await client->open(std::move(options));
        // This test must precede any use of client: closeSession() may have scheduled its deletion
        // during the wait.
        if (!self || generation != generation_)
            throw Failure(QStringLiteral("MQTT отключён"));
        // The client subscribes every filter (QoS 1) right after acceptance, on reconnects too.
        if (!client->isConnected())
            throw Failure(kRefused);
        // Settings are stored only once the session stands; after a failed attempt they remain in
        // memory alone.
        storeSettings();
        // Values go stale by time alone, with no message to announce it, so a tick each second
        // lets the screens read them again.
        ticker_ = new QTimer(this);
        QObject::connect(ticker_, &QTimer::timeout, this, &DashboardLink::notifyListeners);
        ticker_->start(kTickerPeriod);
    } catch (const std::exception& error) {
        // A connect overtaken by a disconnect (or a link gone) leaves the newer state alone.
        if (!self || generation != generation_)
            throw;
        // Also cleans up when the failure came before a client existed, such as a bad port. The
        // error text is set afterwards because the disconnected reaction writes its own status.
        disconnect();
        statusText_ = QStringLiteral("Ошибка MQTT: ") + textForm(error);
        notifyListeners();
        throw;
    }
}

void DashboardLink::closeSession() {
    ++generation_; // a connect still waiting leaves everything alone
    if (ticker_) {
        ticker_->stop();
        // Deferred because a listener may get here from inside the timer's own timeout signal.
        ticker_->deleteLater();
        ticker_ = nullptr;
    }
    // Cut before closing, so that no late batch refills the values while the client awaits
    // deletion.
    QObject::disconnect(subscription_);
    if (client_) {
        // close() turns reconnection off first; its disconnected reaction runs here.
        client_->close();
        // Deferred: this may run inside one of the client's own signals.
        client_.release()->deleteLater();
    }
}

void DashboardLink::disconnect() {
    closeSession();
    // Reset here as well, since the disconnected reaction cannot run when there is no client.
    connected_ = false;
    lastDemoAt_ = QDateTime();
    clearValues();
    notifyListeners();
}

void DashboardLink::clearValues() {
    values_.clear();
    stamps_.clear();
}

void DashboardLink::journal(JournalEntry entry) {
    entry.serial = ++journalSerial_;
    messages_.push_front(std::move(entry));
    while (messages_.size() > std::size_t(kJournalLimit))
        messages_.pop_back();
}

void DashboardLink::onMessages(const std::vector<MqttMessage>& batch) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString time = nowText(now);
    const QString topicOfDemo = demoTopic();
    const bool demo = !topicOfDemo.isEmpty();
    // Only the newest entries of a long batch would survive in the journal anyway.
    const std::size_t firstJournaled =
        batch.size() > std::size_t(kJournalLimit) ? batch.size() - kJournalLimit : 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const MqttMessage& message = batch[i];
        const QString topic = QString::fromUtf8(message.topic);
        const std::optional<QString> decoded = decodeUtf8Strict(message.payload);
        const QString payload = decoded.value_or(QString());
        // In a batch of 500, only indexes 300 to 499 are journaled, but the earlier messages still
        // update values.
        if (i >= firstJournaled)
            journal({QStringLiteral("in"), topic, journalPayload(payload, kJournalPayloadChars), time});
        if (demo) {
            if (topic == topicOfDemo)
                acceptDemo(topic, decoded ? message.payload : QByteArray());
            // In demo mode the bindings are bypassed: other topics are journaled and nothing more.
            continue;
        }
        const auto keys = bindingIndex_.constFind(topic);
        if (keys == bindingIndex_.constEnd())
            continue;
        const std::optional<double> number = payloadNumber(payload);
        // A payload without a number leaves the previous value and its stamp, which then ages out.
        if (!number)
            continue;
        for (const QString& key : *keys) {
            values_.insert(key, *number);
            stamps_.insert(key, now);
        }
    }
    notifyListeners();
}

double DashboardLink::value(const QString& key, const QDateTime& now) const {
    if (networkDemo() && !demoFresh(now))
        return kNaN;
    if (!connected_)
        return kNaN;
    const auto stamp = stamps_.constFind(key);
    if (stamp == stamps_.constEnd())
        return kNaN;
    // Whole seconds, rounded down: with a limit of 30, an age of 30,999 ms still passes and 31,000
    // ms does not.
    const qint64 ageSeconds = stamp->msecsTo(now) / 1000;
    if (ageSeconds > staleLimit.count())
        return kNaN;
    return values_.value(key, kNaN);
}

void DashboardLink::publishTest(const QString& topic, const QString& payload) {
    if (!connected_ || !client_)
        throw Failure(kNotConnected);
    static const QRegularExpression testTopic(
        QStringLiteral("^scada/[a-zA-Z0-9_-]+/(telemetry/test|commands/test|test)/"));
    // The pattern checks only the start of the topic, so the wildcards # and +, which MQTT forbids
    // when publishing, are looked for separately. "scada/s1/test/x" passes, "scada/s1/telemetry/x"
    // does not.
    if (!testTopic.match(topic).hasMatch() || topic.contains(QLatin1Char('#')) ||
        topic.contains(QLatin1Char('+')))
        throw Failure(QStringLiteral("Публикация разрешена только в scada/<station>/telemetry/test/…, "
                                     "commands/test/… или test/…"));
    client_->publish(topic, payload.toUtf8());
    // Journaled after publish() returns, so a publish that throws leaves no entry.
    journal({QStringLiteral("out"), topic, payload, nowText(QDateTime::currentDateTime())});
    notifyListeners();
}

} // namespace talvero
