/*
 * Talks to the local VPN service over a fresh socket for each request, written as coroutines on
 * one thread. request() connects, sends a line, collects the answer and stores it as the shared
 * status, except for a plan; refresh() wraps it and turns a failure into a status record. All
 * waiting goes through wakeOn(), which only says that something may have happened, so callers test
 * the socket, the clock and the link again after it. The link can be disposed or destroyed during
 * a wait, hence the QPointer and disposed_ checks after each one.
 */
#include "services/vpn.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/vpn_answer.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QScopeGuard>
#include <QSysInfo>
#include <qcoro/qcorosignal.h>

namespace talvero {

// Wakes a waiting request. Every connection to it is queued, so a request never
// resumes inside a signal of its own socket (it may close that socket).
class VpnWakeup : public QObject {
    Q_OBJECT
signals:
    void woke();
};

namespace {

const QString kDisposed = QStringLiteral("VPN controller disposed");
// An answer is one short JSON line; a peer streaming without a line end is cut off here.
constexpr qsizetype kMaxAnswerBytes = 4 * 1024 * 1024;

// Suspends until the socket or the link signals something or the limit runs out, without telling
// which. The connections and the timer have the local `wake` as context, so they end with this
// coroutine and cannot fire into a dead frame.
QCoro::Task<> wakeOn(VpnLink* link, QLocalSocket* socket, std::chrono::milliseconds limit) {
    VpnWakeup wake;
    auto poke = [&wake] { emit wake.woke(); };
    QObject::connect(socket, &QLocalSocket::connected, &wake, poke, Qt::QueuedConnection);
    QObject::connect(socket, &QLocalSocket::readyRead, &wake, poke, Qt::QueuedConnection);
    QObject::connect(socket, &QLocalSocket::disconnected, &wake, poke, Qt::QueuedConnection);
    QObject::connect(socket, &QLocalSocket::errorOccurred, &wake, poke, Qt::QueuedConnection);
    QObject::connect(link, &VpnLink::closing, &wake, poke, Qt::QueuedConnection);
    // The remaining time can already be negative; it is raised to zero, which still returns
    // through the event loop.
    QTimer::singleShot(std::max(limit, std::chrono::milliseconds(0)), &wake, poke);
    co_await qCoro(&wake, &VpnWakeup::woke);
}

// Why the service could not be reached, in the operator's words.
QString connectFailure(const QLocalSocket& socket, const QString& path) {
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("сокет службы не найден (%1)").arg(path);
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("служба не принимает подключения (%1)").arg(path);
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("нет доступа к сокету службы (%1)").arg(path);
    default:
        return socket.errorString();
    }
}

std::chrono::milliseconds remaining(const QElapsedTimer& clock, std::chrono::milliseconds limit) {
    return limit - std::chrono::milliseconds(clock.elapsed());
}

} // namespace

// Starting with an empty object keeps status() valid before the first answer; running() is then
// false.
VpnLink::VpnLink(QObject* parent)
    : QObject(parent), status_(std::make_unique<Json>(Json::object())) {}

VpnLink::~VpnLink() {
    dispose();
}

QString VpnLink::socketPath() {
    const QString home = qEnvironmentVariable("HOME");
    // Both branches lead to the same socket: a sandboxed process has the container's Data
    // directory as HOME, another process has to spell out the path to it. Only the ending of HOME
    // is tested.
    if (home.endsWith(QLatin1String("/Data")))
        return home + QLatin1String("/vpn.sock");
    return home + QLatin1String("/Library/Containers/") + QLatin1String(kContainerIdentifier) +
           QLatin1String("/Data/vpn.sock");
}

QCoro::Task<> VpnLink::load() {
    QPointer<VpnLink> self(this);
    co_await refresh();
    // The first refresh may have outlived the link or its disposal, and a second load() may have
    // created the timer meanwhile.
    if (!self || disposed_ || timer_)
        co_return;
    timer_ = new QTimer(this);
    timer_->setInterval(refreshPeriod);
    // The task is dropped, but a QCoro coroutine runs on without it. A tick during a slow refresh
    // returns at once, so requests do not pile up.
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
}

QCoro::Task<> VpnLink::refresh() {
    if (refreshing_ || disposed_)
        co_return;
    refreshing_ = true;
    QPointer<VpnLink> self(this);
    QString failure;
    try {
        co_await request(QStringLiteral("status"));
    } catch (const std::exception& error) {
        failure = textForm(error);
    }
    if (!self)
        co_return;
    refreshing_ = false;
    // A null text means success: request() has then already stored the status and notified the
    // listeners.
    if (!failure.isNull()) {
        Json record = Json::object();
        record["installed"] = false;
        record["running"] = false;
        record["hostname"] = utf8(QSysInfo::machineHostName());
        record["error"] = utf8(failure);
        *status_ = std::move(record);
        notifyListeners();
    }
    // Once `status` holds the outcome, whichever it was.
    if (self)
        emit refreshEnded();
}

QCoro::Task<> VpnLink::awaitRefresh() {
    if (!refreshing_) {
        co_await refresh();
        co_return;
    }
    // The refresh in flight ends by its own limits, or at once on dispose();
    // the margin only keeps this wait bounded should it not.
    constexpr std::chrono::milliseconds kMargin{1000};
    // The connection and the answer have separate limits, so both are added: by default 3 + 35 + 1
    // = 39 s.
    co_await qCoro(this, &VpnLink::refreshEnded, connectLimit + answerLimit + kMargin);
}

QCoro::Task<Json> VpnLink::request(QString action) {
    co_return co_await request(std::move(action), Json::object());
}

QCoro::Task<Json> VpnLink::request(QString action, const Json& arguments) {
    if (disposed_)
        throw Failure(kDisposed);
    Json message = Json::object();
    message["action"] = utf8(action);
    // `arguments` is only a reference, so it is read completely before the first suspension;
    // `action` is a copy because it is needed after the waits. A member named "action" in the
    // arguments would replace the action set above.
    if (arguments.is_object())
        for (auto it = arguments.begin(); it != arguments.end(); ++it)
            message[it.key()] = it.value();
    const QByteArray line = dumpJson(message) + '\n';

    QPointer<VpnLink> self(this);
    auto socket = std::make_unique<QLocalSocket>();
    QLocalSocket* raw = socket.get();
    sockets_.insert(raw);
    // Whatever happens from here on, the connection ends with the request.
    auto release = qScopeGuard([self, raw] {
        if (self)
            self->sockets_.remove(raw);
        raw->abort();
    });

    QElapsedTimer clock;
    clock.start();
    const QString path = socketPath();
    raw->connectToServer(path);
    // A local connection can succeed or fail within connectToServer() itself, so the state decides
    // whether to wait, not a signal.
    while (raw->state() == QLocalSocket::ConnectingState &&
           remaining(clock, connectLimit).count() > 0) {
        co_await wakeOn(this, raw, remaining(clock, connectLimit));
        if (!self || disposed_)
            throw Failure(kDisposed);
    }
    if (!self || disposed_)
        throw Failure(kDisposed);
    if (raw->state() != QLocalSocket::ConnectedState) {
        if (raw->state() == QLocalSocket::ConnectingState)
            throw Failure(QStringLiteral("Служба VPN не приняла подключение за %1 с")
                              .arg(connectLimit.count() / 1000.0));
        throw Failure(QStringLiteral("Служба VPN недоступна: ") + connectFailure(*raw, path));
    }

    raw->write(line);
    // The answer gets its full limit, however long connecting took.
    clock.restart();
    QByteArray buffer;
    for (;;) {
        // Reading comes before the time test, so an answer that has arrived by the deadline is
        // still accepted.
        buffer += raw->readAll();
        if (vpnLineEnd(buffer) >= 0)
            break;
        if (buffer.size() > kMaxAnswerBytes)
            throw Failure(QStringLiteral("Ответ службы VPN слишком длинный"));
        // A closed socket can still hold unread bytes; the loop gives up only when those are
        // drained too.
        if (raw->state() != QLocalSocket::ConnectedState && raw->bytesAvailable() == 0) {
            // A last line without its line end is still the answer.
            if (!buffer.isEmpty())
                break;
            throw Failure(QStringLiteral("Служба VPN закрыла соединение без ответа"));
        }
        if (remaining(clock, answerLimit).count() <= 0)
            throw Failure(
                QStringLiteral("Служба VPN не ответила за %1 с").arg(answerLimit.count() / 1000.0));
        co_await wakeOn(this, raw, remaining(clock, answerLimit));
        if (!self || disposed_)
            throw Failure(kDisposed);
    }

    // If decoding throws, the previous status stays in place.
    Json answer = decodeVpnAnswer(buffer);
    if (action != QLatin1String("plan")) {
        *status_ = answer;
        notifyListeners();
    }
    co_return answer;
}

QCoro::Task<Json> VpnLink::enroll(const Json& grant) {
    Json arguments = Json::object();
    arguments["grant"] = grant;
    co_return co_await request(QStringLiteral("enroll"), arguments);
}

bool VpnLink::hasProfile(const Json& status) {
    // A node of the network knows the hub it talks to; a fresh computer does not.
    return status.is_object() && !stringMember(status, "endpoint").value_or(QString()).isEmpty() &&
           !stringMember(status, "peer_public_key").value_or(QString()).isEmpty();
}

bool VpnLink::running() const {
    const auto it = status_->find("running");
    return it != status_->end() && it->is_boolean() && it->get<bool>();
}

QString VpnLink::description() const {
    return describe(*status_);
}

QString VpnLink::describe(const Json& status) {
    auto flag = [&status](const char* key) {
        const auto it = status.find(key);
        return it != status.end() && it->is_boolean() && it->get<bool>();
    };
    // The first condition that fails decides the text, so the local failure record, with
    // "installed" false, reads as an unavailable component.
    if (!flag("installed"))
        return QStringLiteral("Системный компонент недоступен");
    if (!flag("running"))
        return QStringLiteral("Туннель остановлен");
    if (stringMember(status, "channel") == QStringLiteral("handshake_recent"))
        return QStringLiteral("VPS отвечает • handshake ") + handshakeAge(status) +
               QStringLiteral(" с назад");
    return QStringLiteral("Интерфейс включён • ожидается handshake VPS");
}

QString VpnLink::handshakeAge(const Json& status) {
    // A number of seconds. Absent or null it is a missing value, shown as
    // every missing value is; so is anything that is not a number.
    const auto it = status.find("handshake_age");
    if (it == status.end() || !it->is_number())
        return QStringLiteral("—");
    return jsonText(*it);
}

void VpnLink::dispose() {
    if (disposed_)
        return;
    // Set before the signal, so that woken requests find it and fail. Their wakeups are queued and
    // they resume only after this method has returned.
    disposed_ = true;
    emit closing();
    if (timer_)
        timer_->stop();
    // The loop works on a copy, so a change to the member set cannot disturb it; a request's later
    // removal from the cleared set does nothing.
    const auto open = sockets_;
    sockets_.clear();
    for (QLocalSocket* socket : open)
        socket->abort();
}

void VpnLink::notifyListeners() {
    if (!disposed_)
        emit changed();
}

} // namespace talvero

#include "vpn.moc"
