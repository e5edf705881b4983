#include "services/mqtt_client.h"

#include "common/certificates.h"
#include "common/failures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <qcoro/qcorosignal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mosquitto.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <thread>

namespace talvero {

// Resumes open(): lives apart from the client so that a client destroyed while
// open() waits still lets the waiting coroutine finish with a failure.
class MqttOpenGate : public QObject {
    Q_OBJECT
signals:
    void finished(bool ok, const QString& error);
};

namespace detail {

namespace {

constexpr int kLoopTimeoutMs = 100;
// What a queued message costs beyond its topic and payload, for the byte bound.
constexpr qint64 kItemOverheadBytes = 64;

const QString kClosedText = QStringLiteral("MQTT отключён");

void ensureLibrary() {
    static const int initialised = [] {
        // The library sets OpenSSL up only at the first TLS connect, on a
        // session's thread, which is after the session threads' keeper below
        // exists: OpenSSL's clean-up at exit would then run before that keeper
        // joins the threads, and what OpenSSL keeps for a thread still running
        // (its random generators, its error queue) would never be given back.
        // Set up here, OpenSSL is cleaned up after the threads are joined.
        OPENSSL_init_ssl(0, nullptr);
        return mosquitto_lib_init();
    }();
    Q_UNUSED(initialised);
}

QString describe(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

enum class EventKind { Message, Connected, Reconnected, Reconnecting, Failed };

struct MqttItem {
    EventKind kind;
    MqttMessage message;
    QString text;

    qint64 bytes() const {
        return kItemOverheadBytes + message.topic.size() + message.payload.size();
    }
};

struct MqttSession : std::enable_shared_from_this<MqttSession> {
    ~MqttSession() = default;

    MqttOptions options;
    mosquitto* mosq = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> up{false};
    std::atomic<bool> finished{false};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MqttItem> inbox; // under mutex, like everything up to drainPosted
    std::size_t inboxMessages = 0;
    qint64 inboxBytes = 0;
    MqttInboxCounts counts;
    bool drainPosted = false;

    int connackRc = -1;     // network thread only
    QString subscribeError; // network thread only: a filter that did not go out

    // UI thread only.
    MqttClient* owner = nullptr;
    bool uiConnected = false;
    std::shared_ptr<MqttOpenGate> gate;

    void run();
    void enqueue(MqttItem item);
    bool inboxFull() const {
        return inboxMessages >= MqttClient::kInboxMessages || inboxBytes >= MqttClient::kInboxBytes;
    }
    void keepNewestPerTopic();
    void postDrain() {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this()] { self->drain(); },
            Qt::QueuedConnection);
    }
    void drain();
    // UI thread: hands on one batch of messages or one connection event.
    void handle(std::vector<MqttItem>& items);
    void requestStop() {
        {
            // Under the lock, so a thread about to wait cannot miss it.
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
    void sleepFor(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [this] { return stop.load(); });
    }
};

namespace {

// Threads of all sessions. A closed session's thread finishes on its own (after a
// blocking connect returns at the latest) and is reaped later; at program exit the
// remaining ones are stopped and joined, or left behind when stuck in a connect.
class SessionThreads {
public:
    void start(const std::shared_ptr<MqttSession>& session) {
        std::lock_guard lock(mutex_);
        reap();
        session->thread = std::thread([session] { session->run(); });
        live_.push_back(session);
    }
    ~SessionThreads() {
        std::lock_guard lock(mutex_);
        for (auto& session : live_)
            session->requestStop();
        for (auto& session : live_) {
            for (int i = 0; i < 100 && !session->finished; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (session->finished)
                session->thread.join();
            else
                session->thread.detach();
        }
    }

private:
    void reap() {
        std::erase_if(live_, [](const std::shared_ptr<MqttSession>& session) {
            if (!session->finished)
                return false;
            session->thread.join();
            return true;
        });
    }
    std::mutex mutex_;
    std::vector<std::shared_ptr<MqttSession>> live_;
};

SessionThreads& sessionThreads() {
    ensureLibrary(); // the library (and OpenSSL) first, so they outlive the threads at exit
    static SessionThreads threads;
    return threads;
}

void onConnect(mosquitto* mosq, void* data, int rc) {
    auto* session = static_cast<MqttSession*>(data);
    session->connackRc = rc;
    session->subscribeError.clear();
    if (rc != 0)
        return;
    // Subscribing here, before anything else is read, covers reconnects too.
    for (const QString& filter : session->options.filters) {
        const int result = mosquitto_subscribe(mosq, nullptr, filter.toUtf8().constData(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            session->subscribeError =
                QStringLiteral("Подписка MQTT на «%1» не отправлена: %2")
                    .arg(filter, QString::fromUtf8(mosquitto_strerror(result)));
            return;
        }
    }
}

void onMessage(mosquitto*, void* data, const mosquitto_message* message) {
    auto* session = static_cast<MqttSession*>(data);
    MqttItem item{EventKind::Message,
                  {QByteArray(message->topic),
                   QByteArray(static_cast<const char*>(message->payload), message->payloadlen)},
                  {}};
    session->enqueue(std::move(item));
}

constexpr qsizetype kMaxFilterBytes = 65535;

bool isAddress(const QString& host) {
    return !QHostAddress(host).isNull();
}

// The system roots plus the given PEM certificates, peer verification on, and the
// broker's name or address checked against its certificate (the library does not).
SSL_CTX* makeTlsContext(const MqttOptions& options) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        throw Failure(QStringLiteral("TLS недоступен"));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context);
    if (!options.caPem.trimmed().isEmpty()) {
        // Read as the CA check reads it, so that what the client card accepted
        // is trusted here, "TRUSTED CERTIFICATE" blocks included.
        try {
            addPemCertificates(SSL_CTX_get_cert_store(context), options.caPem);
        } catch (const Failure& failure) {
            SSL_CTX_free(context);
            // A fault of the connection's settings, not of a file being read.
            throw Failure(failure.message());
        }
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    const QByteArray host = options.host.toUtf8();
    const int ok = isAddress(options.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                                           : X509_VERIFY_PARAM_set1_host(param, host.constData(),
                                                                         std::size_t(host.size()));
    if (ok != 1) {
        SSL_CTX_free(context);
        throw Failure(QStringLiteral("Недопустимое имя брокера для TLS"));
    }
    return context;
}

} // namespace

void MqttSession::enqueue(MqttItem item) {
    bool post = false;
    {
        std::unique_lock lock(mutex);
        if (item.kind == EventKind::Message) {
            ++counts.received;
            if (inboxFull())
                keepNewestPerTopic();
            // Only a flood of distinct topics gets here: nothing is left to give up.
            wake.wait(lock, [this] { return !inboxFull() || stop.load(); });
            ++inboxMessages;
            inboxBytes += item.bytes();
        }
        inbox.push_back(std::move(item));
        if (!drainPosted) {
            drainPosted = true;
            post = true;
        }
    }
    if (post)
        postDrain();
}

// Under the lock. Between two connection events, only the newest waiting message of
// each topic stays: the value shown is then the latest the broker sent, and the UI
// thread catches up at once instead of working through what a flood left behind.
void MqttSession::keepNewestPerTopic() {
    QSet<QByteArray> seen;
    std::vector<bool> keep(inbox.size(), true);
    for (std::size_t i = inbox.size(); i-- > 0;) {
        const MqttItem& item = inbox[i];
        if (item.kind != EventKind::Message) {
            seen.clear(); // a reconnect cleared the values shown before it
            continue;
        }
        if (seen.contains(item.message.topic)) {
            keep[i] = false;
            continue;
        }
        seen.insert(item.message.topic);
    }
    std::deque<MqttItem> kept;
    inboxMessages = 0;
    inboxBytes = 0;
    for (std::size_t i = 0; i < inbox.size(); ++i) {
        if (!keep[i]) {
            ++counts.dropped;
            continue;
        }
        if (inbox[i].kind == EventKind::Message) {
            ++inboxMessages;
            inboxBytes += inbox[i].bytes();
        }
        kept.push_back(std::move(inbox[i]));
    }
    inbox.swap(kept);
}

// One turn of the UI thread: batches of messages (and the connection events between
// them, in order) until the turn's share or time is used up; the rest waits for
// another turn, posted behind whatever the event loop has queued meanwhile.
void MqttSession::drain() {
    QElapsedTimer turn;
    turn.start();
    std::size_t handed = 0;
    for (;;) {
        std::vector<MqttItem> items;
        {
            std::lock_guard lock(mutex);
            const bool overBudget =
                handed >= MqttClient::kMessagesPerTurn ||
                turn.nsecsElapsed() >= std::chrono::nanoseconds(MqttClient::kTurnBudget).count();
            if (inbox.empty() || overBudget || !owner) {
                if (inbox.empty() || !owner)
                    drainPosted = false;
                else
                    postDrain(); // drainPosted stays set: the network thread posts none
                break;
            }
            // A batch of messages, or one connection event.
            if (inbox.front().kind != EventKind::Message) {
                items.push_back(std::move(inbox.front()));
                inbox.pop_front();
            } else {
                const std::size_t room =
                    std::min(MqttClient::kMessagesPerBatch, MqttClient::kMessagesPerTurn - handed);
                while (!inbox.empty() && inbox.front().kind == EventKind::Message &&
                       items.size() < room) {
                    --inboxMessages;
                    inboxBytes -= inbox.front().bytes();
                    items.push_back(std::move(inbox.front()));
                    inbox.pop_front();
                }
                handed += items.size();
            }
        }
        wake.notify_all();
        handle(items);
    }
}

void MqttSession::handle(std::vector<MqttItem>& items) {
    if (items.empty() || !owner)
        return;
    // Every emission may close or destroy the client.
    if (items.front().kind == EventKind::Message) {
        std::vector<MqttMessage> batch;
        batch.reserve(items.size());
        for (auto& item : items)
            batch.push_back(std::move(item.message));
        emit owner->messagesArrived(batch);
        return;
    }
    for (auto& item : items) {
        if (!owner)
            return;
        MqttClient* client = owner;
        switch (item.kind) {
        case EventKind::Connected: {
            uiConnected = true;
            QPointer<MqttClient> guard(client);
            emit client->connected();
            if (guard && owner == client && gate) {
                auto pending = std::move(gate);
                emit pending->finished(true, QString());
            }
            break;
        }
        case EventKind::Reconnected:
            uiConnected = true;
            emit client->reconnected();
            break;
        case EventKind::Reconnecting:
            uiConnected = false;
            emit client->reconnecting();
            break;
        case EventKind::Failed:
            uiConnected = false;
            if (gate) {
                auto pending = std::move(gate);
                emit pending->finished(false, item.text);
            }
            break;
        case EventKind::Message:
            break;
        }
    }
}

void MqttSession::run() {
    const QByteArray host = options.host.toUtf8();
    int failures = 0;
    bool established = false;
    auto post = [this](EventKind kind, QString text = {}) {
        enqueue(MqttItem{kind, {}, std::move(text)});
    };
    while (!stop) {
        QString error;
        connackRc = -1;
        errno = 0;
        int rc = mosquitto_connect(mosq, host.constData(), options.port, options.keepAliveSeconds);
        const int connectErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            const auto deadline = std::chrono::steady_clock::now() + options.attemptLimit;
            while (!stop && connackRc < 0 && std::chrono::steady_clock::now() < deadline) {
                errno = 0;
                rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
            }
            if (stop)
                break;
            if (connackRc == 0 && !subscribeError.isEmpty()) {
                // Accepted, but a filter did not go out: its values would be missed in silence.
                mosquitto_disconnect(mosq);
                error = subscribeError;
                if (!established) {
                    post(EventKind::Failed, error);
                    break;
                }
            } else if (connackRc == 0) {
                failures = 0;
                up = true;
                post(EventKind::Connected);
                if (established)
                    post(EventKind::Reconnected);
                established = true;
                while (!stop && rc == MOSQ_ERR_SUCCESS)
                    rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
                up = false;
                if (stop)
                    break;
                post(EventKind::Reconnecting);
                sleepFor(options.retryDelay);
                continue;
            } else if (connackRc > 0)
                error = QString::fromUtf8(mosquitto_connack_string(connackRc));
            else if (rc != MOSQ_ERR_SUCCESS)
                error = describe(rc, errno);
            else
                error = QStringLiteral("Брокер не подтвердил подключение за %1 с")
                            .arg(options.attemptLimit.count() / 1000.0);
        } else {
            error = describe(rc, connectErrno);
        }
        ++failures;
        if (!established && failures >= options.attempts) {
            post(EventKind::Failed, error);
            break;
        }
        if (established && failures % options.attempts == 0)
            post(EventKind::Reconnecting);
        sleepFor(options.retryDelay);
    }
    up = false;
    if (mosquitto_disconnect(mosq) == MOSQ_ERR_SUCCESS) {
        // Let the DISCONNECT go out; the library closes the socket after writing it.
        for (int i = 0; i < 5 && mosquitto_loop(mosq, 20, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    mosquitto_destroy(mosq);
    mosq = nullptr;
    finished = true;
}

} // namespace detail

void checkSubscriptionFilters(const QStringList& filters) {
    for (const QString& filter : filters) {
        const QByteArray bytes = filter.toUtf8();
        if (bytes.isEmpty())
            throw Failure(QStringLiteral("Пустой фильтр подписки MQTT"));
        if (bytes.size() > detail::kMaxFilterBytes)
            throw Failure(QStringLiteral("Фильтр подписки MQTT длиннее 65535 байт: «%1…»")
                              .arg(filter.left(40)));
        if (mosquitto_sub_topic_check2(bytes.constData(), std::size_t(bytes.size())) !=
            MOSQ_ERR_SUCCESS)
            throw Failure(QStringLiteral("Недопустимый фильтр подписки MQTT «%1»: + и # занимают "
                                         "целый уровень, # — только последний")
                              .arg(filter));
        if (bytes.contains('\0') ||
            mosquitto_validate_utf8(bytes.constData(), int(bytes.size())) != MOSQ_ERR_SUCCESS)
            throw Failure(QStringLiteral("Недопустимый фильтр подписки MQTT «%1»: в нём "
                                         "недопустимый символ")
                              .arg(filter));
    }
}

MqttClient::MqttClient(QObject* parent) : QObject(parent) {}

MqttClient::~MqttClient() {
    blockSignals(true);
    close();
}

QCoro::Task<> MqttClient::open(MqttOptions options) {
    using detail::MqttSession;
    if (session_)
        throw Failure(QStringLiteral("Клиент MQTT уже открыт"));
    checkSubscriptionFilters(options.filters);
    detail::sessionThreads(); // initialises the library
    auto session = std::make_shared<MqttSession>();
    session->options = std::move(options);
    const MqttOptions& o = session->options;

    mosquitto* mosq = mosquitto_new(o.clientId.toUtf8().constData(), true, session.get());
    if (!mosq)
        throw Failure(QString::fromLocal8Bit(std::strerror(errno)));
    session->mosq = mosq;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect_callback_set(mosq, detail::onConnect);
    mosquitto_message_callback_set(mosq, detail::onMessage);
    // MQTT 3.1.1 has no password without a user name.
    const QByteArray user = o.username.toUtf8();
    const QByteArray password = o.password.toUtf8();
    if (!user.isEmpty())
        mosquitto_username_pw_set(mosq, user.constData(),
                                  password.isEmpty() ? nullptr : password.constData());
    if (o.tls) {
        SSL_CTX* context = nullptr;
        try {
            context = detail::makeTlsContext(o);
        } catch (...) {
            mosquitto_destroy(mosq);
            throw;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context);
        SSL_CTX_free(context); // the library keeps its own reference
    }

    auto gate = std::make_shared<MqttOpenGate>();
    session->gate = gate;
    session->owner = this;
    session_ = session;
    detail::sessionThreads().start(session);

    // A generous bound over all attempts, for a connect that the system keeps blocking.
    const auto limit = (o.attemptLimit + o.retryDelay) * o.attempts + std::chrono::seconds(30);
    auto result = co_await qCoro(gate.get(), &MqttOpenGate::finished, limit);
    if (!result) {
        if (session->owner == this)
            close();
        throw Failure(QStringLiteral("Брокер не ответил"));
    }
    const auto& [ok, error] = *result;
    if (!ok)
        throw Failure(error);
}

void MqttClient::close() {
    auto session = std::move(session_);
    if (!session)
        return;
    session->owner = nullptr;
    session->uiConnected = false;
    session->requestStop();
    if (auto gate = std::move(session->gate)) {
        // Resumed later from the event loop, never inside close() itself.
        MqttOpenGate* raw = gate.get();
        QMetaObject::invokeMethod(
            raw, [gate] { emit gate->finished(false, detail::kClosedText); }, Qt::QueuedConnection);
    }
    emit disconnected();
}

MqttInboxCounts MqttClient::inboxCounts() const {
    if (!session_)
        return {};
    std::lock_guard lock(session_->mutex);
    return session_->counts;
}

bool MqttClient::isConnected() const {
    return session_ && session_->uiConnected;
}

void MqttClient::publish(const QString& topic, const QByteArray& payload) {
    if (!session_ || !session_->uiConnected || !session_->up)
        throw Failure(QStringLiteral("Клиент MQTT не подключён"));
    const int rc = mosquitto_publish(session_->mosq, nullptr, topic.toUtf8().constData(),
                                     int(payload.size()), payload.constData(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS)
        throw Failure(QString::fromUtf8(mosquitto_strerror(rc)));
}

} // namespace talvero

#include "mqtt_client.moc"
