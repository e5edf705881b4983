#include "services/console.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/preferences.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <qcoro/qcorotimer.h>

namespace talvero {

namespace {

const QString kNotTalveroServer = QStringLiteral(
    "По этому адресу не подтверждён сервер TALVERO SCADA. Пароль не отправлялся.");
const QString kNoSession = QStringLiteral("API не вернул действительную сессию первого входа.");
const QString kVpsNeedsTls = QStringLiteral("Для управления через VPS нужны HTTPS и доверенный CA ГЭС");
const QString kVpsNotTalvero = QStringLiteral("По этому адресу не подтверждён TALVERO SCADA");
constexpr const char* kProduct = "TALVERO SCADA";
// A caller of refresh() waits for the /state in flight to end, checking this often.
constexpr std::chrono::milliseconds kRefreshPoll{10};
// How many requests in flight a caller of refresh() waits out before it gives up:
// one asked before a change and one that another waiting caller sent meanwhile.
constexpr int kRefreshWaits = 3;

// Base addresses are kept without surrounding blanks and without one trailing "/".
QString trimmedBase(const QString& url) {
    QString base = url.trimmed();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

bool isProduct(const Json& health) {
    // A reply without a "product" string gives an empty optional, which never equals the name, so
    // it counts as a foreign server.
    return stringMember(health, "product") == QLatin1String(kProduct);
}

// application/x-www-form-urlencoded: UTF-8 percent-encoding, a space as "+".
QString formValue(const QString& value) {
    // Spaces are left out of the encoding so that the next step can turn them into "+". A plus
    // sign typed by the operator is already "%2B" by then, so the two stay distinct: "a+b c"
    // becomes "a%2Bb+c".
    QByteArray encoded = QUrl::toPercentEncoding(value, QByteArrayLiteral(" "));
    encoded.replace(' ', '+');
    return QString::fromLatin1(encoded);
}

} // namespace

// The three lists exist from the start as empty arrays, because their accessors dereference the
// pointers without a test. state_ stays null until a document arrives.
ServerConsole::ServerConsole(QObject* parent)
    : QObject(parent), events_(std::make_unique<Json>(Json::array())),
      logLines_(std::make_unique<Json>(Json::array())),
      archiveRows_(std::make_unique<Json>(Json::array())) {
    // An empty CA text means the system roots, so there is an HTTP client even before load() has
    // read the preferences.
    configureHttp(QString());
}

ServerConsole::~ServerConsole() = default;

void ServerConsole::notify() {
    if (!disposed_)
        emit changed();
}

void ServerConsole::setControlServer(bool on) {
    if (controlServer_ == on)
        return;
    controlServer_ = on;
    notify();
}

void ServerConsole::setClientId(const QString& id) { clientId_ = id; }

void ServerConsole::setProfileStation(const QString& station) {
    if (profileStation_ == station)
        return;
    profileStation_ = station;
    notify();
}

void ServerConsole::setHoldClientStop(bool hold) {
    if (holdClientStop_ == hold)
        return;
    holdClientStop_ = hold;
    notify();
}

void ServerConsole::setLimits(std::chrono::milliseconds exchange,
                              std::chrono::milliseconds connect) {
    exchangeLimit_ = exchange;
    connectLimit_ = connect;
}

void ServerConsole::startRefreshTimer() {
    // Drops a timer that is still running, so a repeated call restarts the period and never leaves
    // two timers polling.
    cancelRefreshTimer();
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(kRefreshPeriod);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
    refreshTimer_->start();
}

void ServerConsole::cancelRefreshTimer() {
    if (refreshTimer_) {
        refreshTimer_->stop();
        // Deferred deletion keeps the timer object alive if this is reached from within its own
        // timeout signal. The pointer is cleared at once, since refreshTimerActive() goes by it.
        refreshTimer_->deleteLater();
        refreshTimer_ = nullptr;
    }
}

void ServerConsole::forgetSession() {
    ++sessions_;
    cancelRefreshTimer();
    token_.clear();
    state_.reset();
    supersedeReplies();
}

// Example: a request left at generation 7 and its session expired, which made the generation 8 and
// set sessionEndedAt_ to 8. The failure still counts, as it is the news of that expiry. If
// anything else then moves the generation to 9, it is dropped.
bool ServerConsole::failureCounts(quint64 asked) const {
    return generation_ == asked || (generation_ == asked + 1 && sessionEndedAt_ == generation_);
}

QCoro::Task<std::optional<Json>> ServerConsole::fetchCurrent(QString path, quint64& latest) {
    QPointer<ServerConsole> self(this);
    const quint64 asked = generation_;
    // Each list has its own counter, so a newer journal request outdates an older journal request
    // but not one for the archive.
    const quint64 mine = ++latest;
    try {
        Json reply = co_await request(std::move(path));
        // `self` is tested first because `latest` refers to a member of the console and must not
        // be read once that is gone.
        if (!self || generation_ != asked || latest != mine)
            co_return std::nullopt;
        co_return reply;
    } catch (const std::exception&) {
        if (!self || !failureCounts(asked) || latest != mine)
            co_return std::nullopt;
        throw;
    }
}

void ServerConsole::persistConnection() {
    Preferences preferences;
    preferences.setServerUrl(managementUrl_);
    preferences.setServerCa(caPem_);
    preferences.sync();
}

// The id is ours and normally 32 hex digits, which encoding leaves as they are;
// anything else must not be able to add query members.
QString ServerConsole::statePath() const {
    return QStringLiteral("/state?client_id=") + QString::fromLatin1(QUrl::toPercentEncoding(clientId_));
}

QCoro::Task<> ServerConsole::load() {
    Preferences preferences;
    QString ca;
    // The portable client role is tied to the local server: the stored address and CA are not
    // read, and control of the server is switched off.
    if (preferences.portableClientRole()) {
        managementUrl_ = QString::fromLatin1(kLocalUrl);
        controlServer_ = false;
    } else {
        managementUrl_ = preferences.serverUrl();
        ca = preferences.serverCa();
    }
    configureHttp(ca);
    notify();
    co_return;
}

QCoro::Task<Json> ServerConsole::request(QString path, std::optional<Json> body) {
    // The address is handed over by value, so a request keeps the one it left with even if
    // managementUrl_ changes while it runs.
    co_return co_await requestAt(managementUrl_, std::move(path), std::move(body), true);
}

QCoro::Task<> ServerConsole::action(QString path, Json body) {
    // A failed POST throws here and skips the refresh, so the caller gets the failure itself. A
    // failure of the refresh does not reach the caller; it can only show up in lastError_.
    co_await request(std::move(path), std::move(body));
    co_await refresh();
}

QCoro::Task<bool> ServerConsole::refreshEnded() {
    QPointer<ServerConsole> self(this);
    // Waits on the counter, not on refreshing_: between two polls another caller may already have
    // started the next request, and the flag would then look as if nothing had ended. With the
    // default limits the wait gives up after 25 + 4 + 1 = 30 seconds.
    const quint64 ended = refreshesEnded_;
    // Every exchange ends by its own limit; the margin covers the connection's.
    const auto limit = exchangeLimit_ + connectLimit_ + std::chrono::seconds(1);
    QElapsedTimer waited;
    waited.start();
    while (refreshesEnded_ == ended) {
        if (std::chrono::milliseconds(waited.elapsed()) > limit)
            co_return false;
        co_await QCoro::sleepFor(kRefreshPoll);
        if (!self)
            co_return false;
    }
    co_return true;
}

QCoro::Task<> ServerConsole::refresh() {
    QPointer<ServerConsole> self(this);
    // One /state at a time. Its answer serves every caller when it was asked under
    // the present generation; one asked before a change (a Start, say) cannot tell
    // what the change did, so the caller asks again once it has ended.
    for (int waits = 0; refreshing_ && !token_.isEmpty(); ++waits) {
        const quint64 flight = refreshAsked_;
        // Waits out at most three flights; if a fourth is running by then, the call ends without
        // an answer of its own. The loop looks at refreshing_ again after each wait, since another
        // waiting caller may have been quicker to send.
        if (waits == kRefreshWaits || !co_await refreshEnded() || !self)
            co_return;
        if (flight == generation_)
            co_return;
    }
    // The session may have ended during the waits above, and without a token there is nothing to
    // ask for.
    if (token_.isEmpty() || refreshing_)
        co_return;
    // Set before the first suspension, so a caller arriving meanwhile waits instead of sending a
    // second /state.
    refreshing_ = true;
    const quint64 asked = generation_;
    refreshAsked_ = asked;
    try {
        Json document = co_await request(statePath());
        if (!self)
            co_return;
        // An outdated answer is dropped without touching state_ or lastError_; waiting callers see
        // that its generation is old and ask again.
        if (generation_ == asked) {
            state_ = std::make_unique<Json>(std::move(document));
            stateAsked_ = asked;
            lastError_.clear();
        }
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        // The session-expiry notice, set while this very request failed, stays.
        if (failureCounts(asked) && (!token_.isEmpty() || lastError_.isEmpty()))
            lastError_ = textForm(error);
    }
    // Reached after success and after a caught failure alike. A path that skipped these two steps
    // would leave later callers waiting for a flight that is over.
    refreshing_ = false;
    ++refreshesEnded_;
    notify();
}

QCoro::Task<> ServerConsole::adoptSession(QString token) {
    QPointer<ServerConsole> self(this);
    ++sessions_;
    token_ = std::move(token);
    supersedeReplies();
    co_await refresh();
    if (!self || disposed_)
        co_return;
    startRefreshTimer();
}

QCoro::Task<> ServerConsole::login(QString url, QString username, QString password) {
    QPointer<ServerConsole> self(this);
    forgetSession();
    lastError_.clear();
    managementUrl_ = trimmedBase(url);
    // A sign-out, another login or a new address while this one waits for the
    // station belongs to the present: what this login hears back is too late.
    const quint64 session = sessions_;
    const auto superseded = [&self, this, session] { return !self || sessions_ != session; };
    try {
        Json credentials = Json::object();
        credentials["username"] = utf8(username);
        credentials["password"] = utf8(password);
        const Json reply = co_await request(QStringLiteral("/login"), std::move(credentials));
        if (superseded())
            co_return;
        const std::optional<QString> token = stringMember(reply, "token");
        if (!token || token->isEmpty())
            throw ApiFailure(kNoSession, managementUrl_);
        token_ = *token;
        const quint64 asked = generation_;
        Json document = co_await request(statePath());
        if (superseded())
            co_return;
        if (!profileStation_.isEmpty()) {
            const auto config = document.find("config");
            const std::optional<QString> station =
                config != document.end() && config->is_object() ? stringMember(*config, "station")
                                                                : std::nullopt;
            if (station && *station != profileStation_) {
                try {
                    co_await request(QStringLiteral("/logout"), Json::object());
                } catch (const std::exception&) {
                    // The other station forgets the session on its own in time.
                }
                throw ApiFailure(QStringLiteral("Это другая станция: ") + *station +
                                     QStringLiteral(". В выбранном профиле: ") + profileStation_ +
                                     QStringLiteral(". Проверьте адрес API или профиль."),
                                 managementUrl_);
            }
        }
        state_ = std::make_unique<Json>(std::move(document));
        stateAsked_ = asked;
        persistConnection();
        startRefreshTimer();
        notify();
    } catch (...) {
        if (superseded())
            co_return;
        forgetSession();
        notify();
        throw;
    }
}

QCoro::Task<> ServerConsole::logout() {
    QPointer<ServerConsole> self(this);
    try {
        co_await request(QStringLiteral("/logout"), Json::object());
    } catch (const std::exception&) {
        // Logging out never fails: the local session is forgotten below in any case.
    }
    if (!self)
        co_return;
    // Comes after the request, which still needs the token.
    forgetSession();
    *events_ = Json::array();
    *logLines_ = Json::array();
    *archiveRows_ = Json::array();
    notify();
}

QCoro::Task<Json> ServerConsole::inspectEndpoint(QString url) {
    const Json health =
        co_await requestAt(trimmedBase(url), QStringLiteral("/health"), std::nullopt, false);
    if (isProduct(health))
        co_return health;
    throw ApiFailure(kNotTalveroServer, url);
}

void ServerConsole::selectLocalClientEndpoint() {
    profileStation_.clear();
    // A session already open on the local address is kept; only a real change of address ends it.
    if (managementUrl_ == QLatin1String(kLocalUrl))
        return;
    forgetSession();
    lastError_.clear();
    configureHttp(QString());
    managementUrl_ = QString::fromLatin1(kLocalUrl);
    notify();
}

QCoro::Task<> ServerConsole::restoreConnection(QString url, QString caPem,
                                               std::optional<Json> state, bool controlServer,
                                               QString token, QString station) {
    QPointer<ServerConsole> self(this);
    cancelRefreshTimer();
    // The HTTP client is replaced below; a refresh still running on it must end first.
    while (refreshing_) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (!self)
            co_return;
    }
    ++sessions_;
    configureHttp(caPem);
    managementUrl_ = std::move(url);
    token_ = std::move(token);
    profileStation_ = std::move(station);
    controlServer_ = controlServer;
    // Put back, not asked here: the next refresh tells what holds now.
    if (state)
        state_ = std::make_unique<Json>(std::move(*state));
    else
        state_.reset();
    stateAsked_ = 0;
    persistConnection();
    if (!token_.isEmpty())
        startRefreshTimer();
    notify();
}

namespace {

ApiFailure unexpectedReply(const QString& shown) {
    return ApiFailure(
        QStringLiteral("Получен неожиданный ответ HTTP 200; проверьте адрес API, а не пароль."),
        shown);
}

// The rows of a list reply; a reply without a list is not one of ours.
Json rowsOf(const Json& reply, const QString& shown) {
    // An empty array is a valid answer and empties the list. A missing or non-array "rows" throws
    // before the caller assigns, so the former rows stay.
    const auto rows = reply.find("rows");
    if (rows == reply.end() || !rows->is_array())
        throw unexpectedReply(shown);
    return *rows;
}

} // namespace

QCoro::Task<> ServerConsole::journal(QString category, QString search, QString severity) {
    // Encoding keeps a typed "&" or "=" inside its value: searching for "a&b" sends
    // "search=a%26b". Empty filters are sent as empty values, not left out.
    const QString path = QStringLiteral("/events?category=") + formValue(category) +
                         QStringLiteral("&severity=") + formValue(severity) +
                         QStringLiteral("&search=") + formValue(search);
    const std::optional<Json> reply = co_await fetchCurrent(path, eventsAsked_);
    if (!reply)
        co_return;
    *events_ = rowsOf(*reply, managementUrl_ + QStringLiteral("/events"));
    notify();
}

QCoro::Task<> ServerConsole::technical() {
    const std::optional<Json> reply = co_await fetchCurrent(QStringLiteral("/logs"), logsAsked_);
    if (!reply)
        co_return;
    *logLines_ = rowsOf(*reply, managementUrl_ + QStringLiteral("/logs"));
    notify();
}

QCoro::Task<> ServerConsole::archive() {
    const std::optional<Json> reply =
        co_await fetchCurrent(QStringLiteral("/archive"), archiveAsked_);
    if (!reply)
        co_return;
    // The station's own account of a failure comes first: a reply that names
    // one need not carry any rows.
    const auto rows = reply->find("rows");
    const bool listed = rows != reply->end() && rows->is_array();
    if (listed)
        *archiveRows_ = *rows;
    const auto error = reply->find("error");
    if (error != reply->end() && !error->is_null())
        throw Failure(jsonText(*error));
    // With neither rows nor an error, nothing in the reply marks it as an archive answer.
    if (!listed)
        throw unexpectedReply(managementUrl_ + QStringLiteral("/archive"));
    notify();
}

QCoro::Task<> ServerConsole::useVpsControl(QString url, QString caPem) {
    QPointer<ServerConsole> self(this);
    // Refused before anything is changed or sent, so the present session and address survive a bad
    // entry.
    if (QUrl(url).scheme().toLower() != QLatin1String("https") || caPem.isEmpty())
        throw Failure(kVpsNeedsTls);
    // Choosing the same address and CA again keeps the session and only repeats the health check.
    const bool switched = url != managementUrl_ || caPem != caPem_;
    if (switched) {
        forgetSession();
        lastError_.clear();
        configureHttp(caPem);
        managementUrl_ = url;
        persistConnection();
    }
    try {
        // Asked without the session token; the server has yet to identify itself.
        const Json health =
            co_await requestAt(managementUrl_, QStringLiteral("/health"), std::nullopt, false);
        if (!self)
            co_return;
        if (!isProduct(health))
            throw Failure(kVpsNotTalvero);
    } catch (...) {
        // The switch stands even when the check fails; the screens must not go on
        // showing the session it ended.
        if (self && switched)
            notify();
        throw;
    }
    notify();
}

void ServerConsole::dispose() {
    if (disposed_)
        return;
    // Set before the HTTP client is closed, so that whatever the closing sets off can no longer
    // notify. The new generation makes replies that still come back count as outdated.
    disposed_ = true;
    cancelRefreshTimer();
    supersedeReplies();
    closeHttp();
    disconnect(this, &ServerConsole::changed, nullptr, nullptr);
}

} // namespace talvero
