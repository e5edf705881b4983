/*
 * Launches the gateway-sim program as a child process and drives it over HTTP on its loopback
 * port. The constructor settles the port, the child and the ready flag, and the destructor stops
 * the child. Methods that change or read the simulator's state go through control(), which blocks
 * until the reply is finished, while proxy() hands the same port to the code under test.
 */
#include "support/gateway_sim_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace talvero::testing {

GatewaySim::GatewaySim() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        output_.clear();
        port_ = freeLoopbackPort();
        process_ = startChild(buildPath(QStringLiteral("tools/gateway-sim/gateway-sim")),
                              {QStringLiteral("--port"), QString::number(port_)});
        ready_ = waitUntil([this] {
            output_ += QString::fromUtf8(process_->readAllStandardOutput());
            output_ += QString::fromUtf8(process_->readAllStandardError());
            return output_.contains(QLatin1String("gateway-sim ready")) ||
                   process_->state() == QProcess::NotRunning;
        });
        // The wait also ends when the child exits, so the ready line itself has to decide.
        ready_ = ready_ && output_.contains(QLatin1String("gateway-sim ready"));
        // Only a port collision earns another try, five at most: a port that was free when picked
        // can be bound by another process before the child gets to it. Any other failure returns
        // with ready_ false and the child's text in output_.
        if (ready_ || !portTakenAtStart(*process_, output_))
            return;
    }
}

GatewaySim::~GatewaySim() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
}

QNetworkProxy GatewaySim::proxy() const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port_);
}

Json GatewaySim::control(const QByteArray& method, const QString& path, const QByteArray& body) {
    QNetworkAccessManager client;
    // The control paths are the stand-in's own, never proxied.
    client.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Declared after client, the reply is deleted before the manager that is its parent.
    std::unique_ptr<QNetworkReply> reply(method == "GET" ? client.get(request)
                                                         : client.post(request, body));
    if (!waitUntil([&] { return reply->isFinished(); }))
        qFatal("gateway-sim did not answer %s", qPrintable(path));
    return parseJsonObject(reply->readAll()).value_or(Json());
}

void GatewaySim::setAnswer(const QString& answer, int status, int hangMs) {
    Json body = Json::object();
    body["answer"] = utf8(answer);
    body["status"] = status;
    body["hang_ms"] = hangMs;
    control("POST", QStringLiteral("/answer"), dumpJson(body));
}

Json GatewaySim::requests() {
    const Json reply = control("GET", QStringLiteral("/requests"), QByteArray());
    return reply.is_object() && reply.contains("requests") ? reply["requests"] : Json::array();
}

void GatewaySim::advance(qint64 seconds) {
    control("POST", QStringLiteral("/advance"), dumpJson(Json{{"seconds", seconds}}));
}

void GatewaySim::reset() {
    control("POST", QStringLiteral("/reset"), QByteArrayLiteral("{}"));
}

// Entries that are not a pair are skipped, and the first match wins. The request must have a
// headers member, since a const lookup cannot add one.
QString headerOf(const Json& request, const QString& name) {
    for (const Json& header : request["headers"])
        if (header.is_array() && header.size() == 2 &&
            qstr(header[0].get<std::string>()).compare(name, Qt::CaseInsensitive) == 0)
            return qstr(header[1].get<std::string>());
    return QString();
}

} // namespace talvero::testing
