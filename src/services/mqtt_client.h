#pragma once
// The MQTT 3.1.1 client of this program: the only place that knows libmosquitto.
//
// One MqttClient is one broker session. Its network work runs on a private thread
// (blocking connects, the packet loop, keep-alive, automatic reconnection); every
// signal is emitted on the application's main (UI) thread, never on the network
// thread, so the object must live there. Destroying or closing it never blocks on
// the network.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <cstddef>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace talvero {

namespace detail {
struct MqttSession;
}

struct MqttMessage {
    QByteArray topic;
    QByteArray payload;
};

// What the session's inbox took in and gave up since open().
struct MqttInboxCounts {
    quint64 received = 0;
    // Older messages of a topic left out, under a flood, for a newer one of it.
    quint64 dropped = 0;
};

struct MqttOptions {
    QString clientId;
    QString host;
    int port = 1883;
    bool tls = false;
    // PEM certificates trusted in addition to the system roots; empty: system roots only.
    QByteArray caPem;
    QString username; // empty: no user name flag
    QString password; // empty: no password flag
    // Subscribed with QoS 1, in order, after every accepted connect (including reconnects).
    QStringList filters;
    int keepAliveSeconds = 20;
    int attempts = 3;                             // per connect, and per reconnection cycle
    std::chrono::milliseconds attemptLimit{5000}; // wait for the broker's acknowledgement
    std::chrono::milliseconds retryDelay{1000};   // pause between attempts
};

// Checks subscription filters before anything is sent. MQTT refuses an empty filter,
// a wildcard that does not fill a whole level ("a/+x", "a/#/b"), control characters
// and more than 65 535 bytes; the library would drop such a filter without a word.
// Throws Failure naming the first bad filter.
void checkSubscriptionFilters(const QStringList& filters);

class MqttClient : public QObject {
    Q_OBJECT
public:
    explicit MqttClient(QObject* parent = nullptr);
    // Closes the session without emitting anything.
    ~MqttClient() override;

    // Connects with up to `attempts` attempts. Completes once the broker has accepted
    // the connection and every filter went out (after `connected` was emitted); throws
    // Failure for a bad filter before connecting, with the client library's text after
    // the last failed attempt, or when close() ends the wait.
    // Call once per object. Afterwards a lost connection is re-established by itself
    // until close(): `reconnecting` before each cycle of attempts, then `connected`
    // and `reconnected` when one succeeds.
    QCoro::Task<> open(MqttOptions options);

    // Turns reconnection off and ends the session (DISCONNECT when connected).
    // Emits `disconnected` once when a session was open; nothing is emitted afterwards.
    void close();

    bool isConnected() const;

    // QoS 1, retain clear. Throws Failure when not connected or refused by the library.
    void publish(const QString& topic, const QByteArray& payload);

    // Messages wait for the UI thread in an inbox of at most kInboxMessages messages
    // and kInboxBytes bytes. When a flood fills it, every topic keeps only its newest
    // waiting message (the others are counted as dropped); only when that leaves it
    // full does the network thread wait, so that TCP slows the broker down.
    static constexpr std::size_t kInboxMessages = 2048;
    static constexpr qint64 kInboxBytes = 4 * 1024 * 1024;
    // One turn of the UI thread hands on at most this many messages, in batches of
    // at most kMessagesPerBatch, and stops early once kTurnBudget has passed; the
    // rest follows in later turns, after the event loop has painted and run timers.
    static constexpr std::size_t kMessagesPerTurn = 256;
    static constexpr std::size_t kMessagesPerBatch = 64;
    static constexpr std::chrono::milliseconds kTurnBudget{4};

    // Zero before open(). Thread-safe.
    MqttInboxCounts inboxCounts() const;

signals:
    void connected();
    void reconnecting();
    void reconnected();
    void disconnected();
    // Messages in order of arrival, a turn's share at a time (see kMessagesPerTurn).
    void messagesArrived(const std::vector<talvero::MqttMessage>& batch);

private:
    friend struct detail::MqttSession;
    std::shared_ptr<detail::MqttSession> session_;
};

} // namespace talvero
