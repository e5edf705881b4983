// vpn-sim: a stand-in for the local VPN service. Listens on the client's socket
// path and answers "status", "up", "plan", "apply" and "enroll" with one JSON
// line each, from a state set on the command line or, at run time, with the
// extra action "sim_set" (members merged into the state, and a few test
// controls) that tests use. "enroll" asks the stand-in enrolment gateway, which
// is reached only as an HTTP proxy on 127.0.0.1, so nothing leaves loopback.

#include "common/json.h"
#include "services/portable_client.h"
#include "services/vpn.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <utility>

using talvero::dumpJson;
using talvero::Json;
using talvero::parseJsonObject;

namespace {

// Members of a tunnel profile: what a fresh computer lacks and an enrolment brings.
const std::array<const char*, 6> kProfileMembers = {"address",  "station_address", "hub_address",
                                                    "endpoint", "peer_public_key", "allowed_ips"};
// Bounds the whole exchange with the gateway, from sending the request to the end of the answer,
// because the timer starts once and is not restarted by progress.
constexpr int kGatewayLimitMs = 15000;
// Largest gateway answer accepted, in bytes: 65536 still passes, one byte more aborts the reply.
constexpr qint64 kMaxGatewayAnswer = 64 * 1024;

// One instance serves every connection from the single Qt event loop, so its members need no lock.
// A change made through one connection shows in the next status asked through another.
struct Simulator {
    // Free-form members of a status; the code here reads just a few of them, such as `installed`,
    // `running` and `endpoint`.
    Json state = Json::object();
    bool silent = false; // accept connections but never answer
    int plans = 0;
    // Id of the newest plan not yet applied; empty when there is none. A later plan overwrites it,
    // which makes the earlier id stale.
    std::string lastPlan;
    // Verdict on `lastPlan`, fixed when the plan is made. Stopping the tunnel afterwards does not
    // lift it; a new plan is needed.
    bool lastPlanBlocked = false;
    // Set by sim_set "plan_reply": the raw line sent back to "plan" instead of a plan.
    std::optional<std::string> planReply;
    // Set by sim_set "hold_status": status requests wait, unanswered, until it is
    // cleared; then each gets the state of that moment (a refresh held in flight).
    bool holdStatus = false;
    // QPointer, because a waiting client may hang up and its socket is then deleted; the entry
    // turns null instead of dangling.
    QList<QPointer<QLocalSocket>> heldStatus;
    // The stand-in gateway's proxy port on 127.0.0.1; 0: no gateway.
    quint16 gatewayPort = 0;
    // Enrolment requests seen (tests check that a refused file sent none).
    int enrolments = 0;
    // Must be constructed after QCoreApplication, which is why main creates the Simulator second.
    QNetworkAccessManager network;

    static bool ipv4(const Json& value) {
        // Tests the shape alone: four dotted groups of one to three digits. The whole string has
        // to match, so an address with a "/24" suffix is refused.
        static const std::regex pattern(R"((\d{1,3}\.){3}\d{1,3})");
        return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
    }

    // A plan of the given profile against the current state: what changes, what
    // blocks it (conflicts, or a running tunnel that a change would cut) and
    // what deserves a remark.
    Json plan(const Json& request) {
        // The presence check has to come first: `operator[]` on a const Json has no defined result
        // for a missing key. A refusal here leaves the previous plan valid.
        if (!request.contains("profile") || !request["profile"].is_object())
            return failure("Нет профиля туннеля");
        const Json& profile = request["profile"];
        // The id is issued before the checks, so a plan with conflicts has one too. The first plan
        // is "plan-1".
        lastPlan = "plan-" + std::to_string(++plans);
        // Compares just the members the profile names; one that the state has and the profile
        // lacks is not reported. Values are printed as JSON, so strings keep their quotes, and a
        // member new to the state shows a dash on the left.
        Json changes = Json::array();
        for (auto it = profile.begin(); it != profile.end(); ++it)
            if (!state.contains(it.key()) || state[it.key()] != it.value())
                changes.push_back(
                    it.key() + ": " +
                    (state.contains(it.key()) ? state[it.key()].dump() : std::string("—")) + " → " +
                    it.value().dump());
        Json conflicts = Json::array();
        // A missing address becomes null, which `ipv4` rejects like any other non-string.
        if (!ipv4(profile.value("address", Json())))
            conflicts.push_back("Адрес этого узла VPN должен быть IPv4-адресом");
        const Json allowed = profile.value("allowed_ips", Json());
        // Starts false for a missing, non-array or empty list, so these end in the same conflict
        // as a wide entry. Otherwise one entry that is not a string ending in "/32" turns it false
        // for good.
        bool only32 = allowed.is_array() && !allowed.empty();
        if (only32)
            for (const Json& entry : allowed)
                only32 = only32 && entry.is_string() && entry.get<std::string>().ends_with("/32");
        if (!only32)
            conflicts.push_back("Разрешённые адреса: только адреса /32");
        const std::string endpoint = profile.value("endpoint", std::string());
        if (endpoint.find(':') == std::string::npos)
            conflicts.push_back("Адрес VPS: нужен адрес:UDP-порт");
        Json warnings = Json::array();
        const std::string hub = profile.value("hub_address", std::string());
        // A remark, not a conflict: the plan can still be applied. It is skipped when the list
        // itself is already in conflict, and `only32` also guarantees that `allowed` is an array
        // to search.
        if (only32 && !hub.empty() &&
            std::find(allowed.begin(), allowed.end(), Json(hub + "/32")) == allowed.end())
            warnings.push_back("Адрес VPS " + hub + "/32 не входит в разрешённые адреса");
        // A running tunnel is cut by any change of its profile.
        const bool requiresStop = state.value("running", false) && !changes.empty();
        lastPlanBlocked = !conflicts.empty() || requiresStop;
        // "ok" means that a plan was made, not that it can be applied: conflicts travel inside a
        // successful answer, and "apply" is what refuses them.
        return Json{{"ok", true},
                    {"plan_id", lastPlan},
                    {"changes", changes},
                    {"conflicts", conflicts},
                    {"warnings", warnings},
                    {"requires_stop", requiresStop},
                    {"note", "vpn-sim: сохранение не поднимает туннель"}};
    }

    // "ok" is written before the state is copied over it, so a state member named "ok" replaces
    // it; a test can use this to make a status report failure.
    Json status() const {
        Json answer = Json::object();
        answer["ok"] = true;
        for (auto it = state.begin(); it != state.end(); ++it)
            answer[it.key()] = it.value();
        return answer;
    }

    // Ends the conversation: one line, then the connection closes. disconnectFromServer waits for
    // unwritten data, so a long line is not cut off.
    static void answerWith(QLocalSocket* socket, const QByteArray& line) {
        socket->write(line + '\n');
        socket->flush();
        socket->disconnectFromServer();
    }

    // The status is serialized once, so all waiting clients get the same snapshot. The list is
    // emptied before the first write, since closing a socket can run other handlers while the loop
    // is still going.
    void releaseHeld() {
        const QByteArray line = dumpJson(status());
        for (const QPointer<QLocalSocket>& socket : std::exchange(heldStatus, {}))
            if (socket && socket->state() == QLocalSocket::ConnectedState)
                answerWith(socket, line);
    }

    static Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

    // Registers this node with a one-device grant: the gateway checks the grant
    // and hands out the node's profile, and the tunnel comes up with it.
    void enroll(const Json& request, QLocalSocket* socket) {
        // The answer may come seconds later, when the client has already gone, hence the guarded
        // pointer. `silent` is read when the reply is sent, not when the request arrives.
        QPointer<QLocalSocket> peer(socket);
        auto reply = [this, peer](const Json& answer) {
            if (peer && !silent && peer->state() == QLocalSocket::ConnectedState)
                answerWith(peer, dumpJson(answer));
        };
        // Counted before any check, so requests refused below are included.
        ++enrolments;
        if (!state.value("installed", false))
            return reply(failure("Системный компонент VPN не установлен"));
        // A missing grant becomes null. The type test must stay first, because `value()` throws on
        // anything but an object.
        const Json grant = request.value("grant", Json());
        if (!grant.is_object() || grant.value("kind", Json()) != "wireguard-enrollment")
            return reply(failure("В запросе нет права регистрации wireguard-enrollment"));
        // A non-empty endpoint marks a registered computer. The default state has one, so
        // enrolment needs --fresh or a "sim_set" that removes the endpoint.
        if (!state.value("endpoint", std::string()).empty())
            return reply(failure("Этот компьютер уже зарегистрирован в сети VPS"));
        const QString hub = QString::fromStdString(grant.value("hub_address", std::string()));
        // Checked before the hub is put into the URL below.
        if (!talvero::PortableClientFile::isPrivateHubAddress(hub))
            return reply(failure("Адрес шлюза в праве регистрации не подтверждён"));
        if (gatewayPort == 0)
            return reply(failure("Шлюз регистрации не задан (vpn-sim --gateway PORT)"));

        // The hub's private address is asked through the stand-in gateway, a
        // proxy on loopback: the request itself never leaves this machine.
        network.setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), gatewayPort));
        QNetworkRequest post(QUrl(QStringLiteral("http://%1:8790/enroll").arg(hub)));
        post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        const Json body{{"grant", grant}, {"public_key", state.value("public_key", Json(""))}};
        QNetworkReply* answer = network.post(post, dumpJson(body));
        // Child of the reply, so it goes away with it. On timeout `abort` makes the reply emit
        // `finished`, and the handler below answers the client as for other failures.
        auto* limit = new QTimer(answer);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, answer, &QNetworkReply::abort);
        limit->start(kGatewayLimitMs);
        QObject::connect(answer, &QNetworkReply::downloadProgress, answer,
                         [answer](qint64 received, qint64) {
                             if (received > kMaxGatewayAnswer)
                                 answer->abort();
                         });
        // Runs on success, network error and abort alike, which makes it the one place that
        // answers after the request was sent. The state is updated even if the client has hung up
        // meanwhile.
        QObject::connect(answer, &QNetworkReply::finished, answer, [this, answer, reply] {
            answer->deleteLater();
            // Without an HTTP response the attribute is empty and the code is 0.
            const int code = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const auto profile = parseJsonObject(answer->readAll());
            if (code != 200 || !profile || profile->value("ok", false) != true) {
                // The gateway's own text comes first, then the code, then a fixed phrase: a 403
                // without "error" gives "HTTP 403", and code 0 gives the phrase for an unreachable
                // gateway.
                std::string why = profile ? profile->value("error", std::string()) : std::string();
                if (why.empty())
                    why = code ? "HTTP " + std::to_string(code) : "шлюз недоступен";
                return reply(failure("Шлюз регистрации отказал: " + why));
            }
            // Copies the listed members alone, so "ok" and other extras of the gateway's answer
            // stay out of the state.
            for (const char* key : kProfileMembers)
                if (profile->contains(key))
                    state[key] = (*profile)[key];
            state["running"] = true;
            state["channel"] = "handshake_recent";
            state["handshake_age"] = 0;
            state["role"] = "client";
            reply(status());
        });
    }

    // Gets the requests that `serve` does not take itself: enrolments, held status requests and
    // scripted plans do not reach it. "status" and "sim_set" come before the installed check, so
    // they work on a computer without the component.
    Json handle(const Json& request) {
        const std::string action = request.value("action", std::string());
        const bool installed = state.value("installed", false);
        if (action == "status")
            return status();
        if (action == "sim_set") {
            // Merges everything first, including control members; the blocks below take
            // "plan_reply", "remove" and "hold_status" out again so that a status does not show
            // them.
            for (auto it = request.begin(); it != request.end(); ++it)
                if (it.key() != "action")
                    state[it.key()] = it.value();
            // Takes effect for this very request: switching silence on suppresses the answer to
            // it, and switching it off lets the answer through, because `serve` looks at the flag
            // after this method returns.
            if (request.contains("silent"))
                silent = request["silent"].is_boolean() && request["silent"].get<bool>();
            if (request.contains("plan_reply")) {
                const Json& reply = request["plan_reply"];
                // A string is kept as the scripted reply; another type, such as null, brings real
                // plans back.
                planReply =
                    reply.is_string() ? std::optional(reply.get<std::string>()) : std::nullopt;
                state.erase("plan_reply");
            }
            // "remove": members taken out of the state, so that a status lacks them.
            if (request.contains("remove")) {
                // Runs after the merge, so a member both set and removed in one request ends up
                // absent.
                if (request["remove"].is_array())
                    for (const Json& key : request["remove"])
                        if (key.is_string())
                            state.erase(key.get<std::string>());
                state.erase("remove");
            }
            if (request.contains("hold_status")) {
                holdStatus =
                    request["hold_status"].is_boolean() && request["hold_status"].get<bool>();
                state.erase("hold_status");
                // Comes after the merge and the removals, so the held clients see the state this
                // request leaves behind.
                if (!holdStatus)
                    releaseHeld();
            }
            Json answer = status();
            // The counters go into this answer alone, not into the state. When this request ended
            // the hold, the list has already been emptied and the count is 0.
            answer["held_status"] = int(heldStatus.size());
            answer["enrolments"] = enrolments;
            return answer;
        }
        if (!installed)
            return failure("Системный компонент VPN не установлен");
        if (action == "up") {
            state["running"] = true;
            state["channel"] = "handshake_recent";
            state["handshake_age"] = 0;
            return status();
        }
        if (action == "plan")
            return plan(request);
        if (action == "apply") {
            // The test for an empty `lastPlan` matters: a request without "plan_id" yields an
            // empty string, which would otherwise match when no plan is pending. After plan-1 and
            // plan-2, applying plan-1 is refused.
            if (request.value("plan_id", std::string()) != lastPlan || lastPlan.empty())
                return failure("План устарел; составьте его заново");
            if (lastPlanBlocked)
                return failure("План не может быть применён: есть конфликты или нужен Стоп");
            if (!request.contains("profile") || !request["profile"].is_object())
                return failure("Нет профиля туннеля");
            // Merges into the state: members the profile does not name keep their values, and the
            // tunnel is not started.
            for (auto it = request["profile"].begin(); it != request["profile"].end(); ++it)
                state[it.key()] = it.value();
            // A plan is good for one apply; repeating the request is refused as stale. The
            // refusals above leave the id in place.
            lastPlan.clear();
            return status();
        }
        return failure("Неизвестное действие: " + action);
    }
};

// The handlers keep a reference to `sim`, so it has to outlive the socket.
void serve(Simulator& sim, QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [&sim, socket] {
        // A line can arrive in pieces; an incomplete one stays buffered until the next readyRead.
        if (!socket->canReadLine())
            return;
        const QByteArray line = socket->readLine().trimmed();
        auto request = parseJsonObject(line);
        // A scripted plan reply goes out as it is, in place of a plan.
        const bool scripted = request && request->value("action", std::string()) == "plan" &&
                              sim.planReply.has_value();
        // Leaves without an answer and with the connection open; `releaseHeld` finishes it later.
        // In silent mode nothing is queued, so ending the hold does not answer that request.
        if (request && request->value("action", std::string()) == "status" && sim.holdStatus &&
            !sim.silent) {
            sim.heldStatus.append(socket);
            return;
        }
        // Enrolment is asynchronous and sends its own reply, so it must not fall through to the
        // common answer below.
        if (request && request->value("action", std::string()) == "enroll") {
            sim.enroll(*request, socket);
            return;
        }
        // A scripted plan bypasses `handle`: no id is issued, and `lastPlan` keeps its earlier
        // value. The empty Json is a filler that is not sent.
        const Json answer = scripted  ? Json()
                            : request ? sim.handle(*request)
                                      : Simulator::failure("Нужен объект JSON");
        // Tested after `handle`, so a silent service still carries out requests; the client just
        // sees an open connection without an answer.
        if (sim.silent)
            return;
        Simulator::answerWith(socket, scripted ? QByteArray::fromStdString(*sim.planReply)
                                               : dumpJson(answer));
    });
    // deleteLater, not delete: the signal can be emitted from inside the readyRead handler above,
    // while the socket is still in use.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in local VPN service for TALVERO SCADA"));
    parser.addHelpOption();
    const QCommandLineOption socketOption(
        QStringLiteral("socket"), QStringLiteral("Socket path (default: the client's, from HOME)."),
        QStringLiteral("path"));
    const QCommandLineOption stateOption(
        QStringLiteral("state"),
        QStringLiteral("Initial state as a JSON object (members of a status)."),
        QStringLiteral("json"));
    const QCommandLineOption notInstalled(
        QStringLiteral("not-installed"), QStringLiteral("Report the system component as missing."));
    const QCommandLineOption running(QStringLiteral("running"),
                                     QStringLiteral("Start with the tunnel up."));
    const QCommandLineOption silent(QStringLiteral("silent"),
                                    QStringLiteral("Accept connections but never answer."));
    const QCommandLineOption fresh(QStringLiteral("fresh"),
                                   QStringLiteral("A computer without a tunnel profile yet."));
    const QCommandLineOption gateway(
        QStringLiteral("gateway"),
        QStringLiteral("Port of the stand-in enrolment gateway (gateway-sim) on 127.0.0.1."),
        QStringLiteral("port"));
    parser.addOptions({socketOption, stateOption, notInstalled, running, silent, fresh, gateway});
    parser.process(app);

    Simulator sim;
    // The default is a registered computer with the tunnel down. The options below edit this
    // object in order, and --state comes last, so it wins over --not-installed, --fresh and
    // --running.
    sim.state = Json{{"installed", true},
                     {"running", false},
                     {"hostname", "vpn-sim"},
                     {"address", "10.77.0.2"},
                     {"station_address", "10.77.0.10"},
                     {"hub_address", "10.77.0.1"},
                     {"endpoint", "vps.example.invalid:51820"},
                     {"peer_public_key", "SIMULATEDHUBKEYxxxxxxxxxxxxxxxxxxxxxxxxxxxx="},
                     {"allowed_ips", Json::array({"10.77.0.1/32", "10.77.0.10/32"})},
                     {"public_key", "SIMULATEDNODEKEYxxxxxxxxxxxxxxxxxxxxxxxxxxx="},
                     {"channel", "none"},
                     {"handshake_age", 0},
                     {"received", 0},
                     {"sent", 0},
                     {"role", "client"}};
    if (parser.isSet(notInstalled))
        sim.state["installed"] = false;
    if (parser.isSet(fresh))
        for (const char* key : kProfileMembers)
            sim.state.erase(key);
    if (parser.isSet(gateway)) {
        bool valid = false;
        const uint port = parser.value(gateway).toUInt(&valid);
        // 0 is refused because `gatewayPort` uses it for "no gateway"; the upper bound makes the
        // cast to quint16 lossless.
        if (!valid || port == 0 || port > 65535) {
            QTextStream(stderr) << "--gateway takes a port number\n";
            return 2;
        }
        sim.gatewayPort = quint16(port);
    }
    if (parser.isSet(running)) {
        sim.state["running"] = true;
        sim.state["channel"] = "handshake_recent";
    }
    if (parser.isSet(stateOption)) {
        auto extra = parseJsonObject(parser.value(stateOption).toUtf8());
        if (!extra) {
            QTextStream(stderr) << "--state must be a JSON object\n";
            return 2;
        }
        // Merged member by member, so unnamed defaults stay. With --fresh, naming "address" here
        // brings just that member back.
        for (auto it = extra->begin(); it != extra->end(); ++it)
            sim.state[it.key()] = it.value();
    }
    sim.silent = parser.isSet(silent);

    const QString path =
        parser.isSet(socketOption) ? parser.value(socketOption) : talvero::VpnLink::socketPath();
    // Listening does not create missing parent directories.
    QDir().mkpath(QFileInfo(path).path());
    // A socket file left by a run that crashed would make `listen` fail with the address in use.
    QLocalServer::removeServer(path);
    // Declared after `sim`, so it is destroyed first, together with the sockets it owns, whose
    // handlers refer to `sim`.
    QLocalServer server;
    // Has to be set before `listen` to take effect; it limits access to the user running the
    // process.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(path)) {
        QTextStream(stderr) << "cannot listen on " << path << ": " << server.errorString() << '\n';
        return 1;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
        // Drains the queue, since several connections may be pending by the time the handler runs.
        while (QLocalSocket* socket = server.nextPendingConnection())
            serve(sim, socket);
    });
    // Printed after `listen` has succeeded and flushed by Qt::endl, so a test that waits for this
    // line can connect at once.
    QTextStream(stdout) << "vpn-sim listening on " << path << Qt::endl;
    return app.exec();
}
