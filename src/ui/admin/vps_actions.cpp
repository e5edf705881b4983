// The VPS test and VPS management: preparing the limited test profile on the
// station and on this copy, verifying the whole path (TLS publication and
// reception, the archive row, the echo answer, the rejection of an expired
// command), and moving the station API client to the station's HTTPS
// management address inside the VPN.
//
// The waits are timed pauses on the UI thread; incoming messages keep filling
// the link's journal meanwhile. After every await the page may be gone: the
// actions hold the API client and the link (owned by the page host, which
// outlives every action it runs) and touch the page only through a QPointer.

#include "ui/admin/vps_actions.h"

#include "common/failures.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/administration.h"
#include "ui/admin/client_card.h"
#include "ui/admin/state_view.h"

#include <QDateTime>
#include <QPointer>
#include <functional>
#include <memory>
#include <qcoro/qcorotimer.h>

namespace talvero {

namespace {

// A test description member as text ("" when missing or not a text).
QString member(const Json& test, const char* key) {
    return stringMember(test, key).value_or(QString());
}

bool isIncoming(const JournalEntry& entry, const QString& topic) {
    return entry.direction == QLatin1String("in") && entry.topic == topic;
}

// The serial of the newest journal entry; entries after it have larger ones.
quint64 newestSerial(const DashboardLink& link) {
    return link.messages().empty() ? 0 : link.messages().front().serial;
}

// An incoming journal entry newer than serial `since` on `topic` whose payload
// is a JSON object with `key` == expected; a payload that does not decode
// never matches.
bool journalMatch(const DashboardLink& link, quint64 since, const QString& topic, const char* key,
                  const Json& expected) {
    for (const JournalEntry& entry : link.messages()) {
        // Newest first: the rest arrived before.
        if (entry.serial <= since)
            break;
        if (!isIncoming(entry, topic))
            continue;
        const std::optional<Json> payload = parseJsonObject(entry.payload.toUtf8());
        if (!payload)
            continue;
        const auto found = payload->find(key);
        if (found != payload->end() && *found == expected)
            return true;
    }
    return false;
}

bool receivedExactly(const DashboardLink& link, quint64 since, const QString& topic,
                     const QString& payload) {
    for (const JournalEntry& entry : link.messages()) {
        if (entry.serial <= since)
            break;
        if (isIncoming(entry, topic) && entry.payload == payload)
            return true;
    }
    return false;
}

// Tests `holds` every kUntilPauseMs, at most kUntilTries times in all.
QCoro::Task<> until(std::function<bool()> holds, QString step) {
    for (int attempt = 1; attempt <= kUntilTries; ++attempt) {
        if (holds())
            co_return;
        if (attempt < kUntilTries)
            co_await QCoro::sleepFor(std::chrono::milliseconds(kUntilPauseMs));
    }
    throw Failure(QStringLiteral("Нет подтверждения: ") + step);
}

QString testCommand(const QString& id, double issuedAt, double expiresAt, const QString& value) {
    Json command = Json::object();
    command["id"] = utf8(id);
    command["action"] = "test.echo";
    command["issued_at"] = issuedAt;
    command["expires_at"] = expiresAt;
    command["value"] = utf8(value);
    return QString::fromUtf8(dumpJson(command));
}

} // namespace

Json vpsTestPlan(bool stationRuns) {
    Json plan = Json::object();
    plan["changes"] = Json::array({"Выбрать локальный брокер, архив и VPN ГЭС",
                                   "Добавить отдельный MQTT TLS-listener в VPN:8883",
                                   "Создать ограниченную тестовую MQTT-учётную запись и правило архива",
                                   "Настроить эту копию клиента на VPN-адрес ГЭС и её CA"});
    plan["note"] = "Мост и остальные настройки сохраняются. Ничего не запускается. После подготовки "
                   "нужен отдельный Старт с новой проверкой второго пароля.";
    plan["requires_stop"] = stationRuns;
    return plan;
}

QCoro::Task<> prepareVpsTest(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (api->token().isEmpty())
        throw Failure(kSignInFirst);
    if (link->runIntent())
        throw Failure(QStringLiteral("Сначала выполните Стоп"));
    const Json* operation = memberOf(api->state(), "operation");
    const bool stationRuns = !(operation && operation->is_string() &&
                               operation->get_ref<const std::string&>() == "stopped");
    if (!co_await page.confirmPlan(vpsTestPlan(stationRuns)) || !frame)
        co_return;
    // Only this preparation's success speaks: a description left by an earlier
    // one is no proof, and a cancelled second password leaves "Готово".
    auto prepared = std::make_shared<bool>(false);
    Administration::Action prepare = [api, link, prepared]() -> QCoro::Task<> {
        Json request = Json::object();
        request["transport"] = "vps";
        const Json test = co_await api->request(QStringLiteral("/test-client"), std::move(request));
        if (!test.is_object())
            throw Failure(QStringLiteral("Сервер не вернул описание теста VPS"));
        link->vpsTest = std::make_unique<Json>(test);
        const QString password = member(test, "password");
        Json settings = link->settings();
        settings["source"] = "vps";
        settings["vpn_enabled"] = true;
        settings["enabled"] = true;
        settings["host"] = test.value("host", Json(""));
        settings["port"] = test.value("vpn_port", Json(ClientSection::kVpsBrokerPort));
        settings["tls"] = true;
        settings["ca_pem"] = test.value("ca_pem", Json(""));
        settings["username"] = test.value("username", Json(""));
        settings["filters"] = Json::array({test.value("topic", Json("")),
                                           test.value("result_topic", Json("")),
                                           test.value("expired_result_topic", Json(""))});
        Json bindings = Json::object();
        bindings["test_value"] = test.value("topic", Json(""));
        settings["bindings"] = std::move(bindings);
        co_await link->configure(std::move(settings), password);
        co_await saveClientPassword(api, link->clientId(), password);
        co_await api->refresh();
        api->setControlServer(true);
        *prepared = true;
    };
    co_await page.protect(prepare);
    if (frame && *prepared)
        frame->setMessage(QStringLiteral("Проверка VPS подготовлена без запуска. Теперь нажмите Старт "
                                         "и подтвердите второй пароль заново."));
}

QCoro::Task<> verifyVpsTest(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (!link->vpsTest || !link->connected() || !link->usesVps())
        throw Failure(QStringLiteral("Подготовьте тест VPS и выполните защищённый Старт"));
    if (link->vpsTest->value("completed", false) == true)
        throw Failure(QStringLiteral("Этот тест уже завершён; для новой проверки подготовьте новый профиль"));
    // A copy: a new preparation meanwhile replaces the link's description.
    const Json test = *link->vpsTest;
    const QString topic = member(test, "topic");
    const QString resultTopic = member(test, "result_topic");
    const QString expiredTopic = member(test, "expired_result_topic");
    const QString commandTopic = member(test, "command_topic");

    // The journal outlives verifications: an answer or a rejection left by an
    // earlier run proves nothing about the station now.
    const quint64 begun = newestSerial(*link);
    const QString marker = QString::number(QDateTime::currentMSecsSinceEpoch());
    link->publishTest(topic, marker);
    // The conditions are named locals: a lambda or text built inside the
    // co_await expression is a temporary that GCC 12 destroys twice when the
    // awaited step resumes.
    const std::function<bool()> received = [link, begun, topic, marker] {
        return receivedExactly(*link, begun, topic, marker);
    };
    co_await until(received, QStringLiteral("входящая телеметрия"));

    bool archived = false;
    for (int attempt = 1; attempt <= kArchiveTries && !archived; ++attempt) {
        co_await api->archive();
        for (const Json& row : api->archiveRows())
            if (row.is_object() && member(row, "topic") == topic && member(row, "payload") == marker)
                archived = true;
        if (!archived && attempt < kArchiveTries)
            co_await QCoro::sleepFor(std::chrono::milliseconds(kArchivePauseMs));
    }
    if (!archived)
        throw Failure(QStringLiteral("Телеметрия получена, но запись архива не подтверждена"));

    const double sentAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const Json markerValue = utf8(marker);
    link->publishTest(commandTopic, testCommand(member(test, "command_id"), sentAt,
                                                sentAt + ClientSection::kEchoLifetime, marker));
    const std::function<bool()> echoed = [link, begun, resultTopic, markerValue] {
        return journalMatch(*link, begun, resultTopic, "status", Json("ok")) &&
               journalMatch(*link, begun, resultTopic, "value", markerValue);
    };
    co_await until(echoed, QStringLiteral("ответ echo"));

    link->publishTest(commandTopic,
                      testCommand(member(test, "expired_id"), sentAt - 120.0, sentAt - 60.0, marker));
    const std::function<bool()> rejected = [link, begun, expiredTopic] {
        return journalMatch(*link, begun, expiredTopic, "reason", Json("expired_or_invalid_ttl"));
    };
    co_await until(rejected, QStringLiteral("отклонение просроченной команды"));

    // Only the description that was verified is marked.
    if (link->vpsTest && *link->vpsTest == test)
        (*link->vpsTest)["completed"] = true;
    if (frame)
        frame->setMessage(QStringLiteral("ПРОВЕРЕНО через VPS: MQTT TLS к ГЭС, публикация и входящий "
                                         "приём ") +
                          marker +
                          QStringLiteral(", запись SQLite, ответ test.echo и отклонение просроченной "
                                         "команды. Топик: ") +
                          topic +
                          QStringLiteral(". Остановите проверку кнопкой Стоп с повторным "
                                         "подтверждением."));
}

QCoro::Task<> connectVpsManagement(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (link->runIntent())
        throw Failure(QStringLiteral(
            "Канал уже используется. Перед изменением адреса управления выполните Стоп"));
    const QString ca = stringMember(link->settings(), "ca_pem").value_or(QString());
    if (ca.isEmpty())
        throw Failure(QStringLiteral("Сначала выберите доверенный CA ГЭС в настройках клиента или "
                                     "импортируйте профиль"));
    const Json status = co_await link->vpn.request(QStringLiteral("up"));
    // Absent, the station sits at the documentation address; reported but
    // empty, the service has no address for it, and guessing one would drop
    // the login for an address that cannot answer.
    const Json* reported = memberOf(&status, "station_address");
    const bool absent = !reported || reported->is_null();
    const QString address = absent ? QString::fromLatin1(ClientSection::kDefaultStationVpnAddress)
                                   : jsonText(*reported);
    if (address.trimmed().isEmpty())
        throw Failure(QStringLiteral("Служба VPN сообщила пустой адрес ГЭС; укажите «Адрес ГЭС "
                                     "VPN» в профиле туннеля этого компьютера"));
    const QString url = QStringLiteral("https://") + address + QStringLiteral(":") +
                        QString::number(kVpsManagementPort);
    co_await api->useVpsControl(url, ca);
    Json settings = link->settings();
    settings["source"] = "vps";
    settings["vpn_enabled"] = true;
    settings["host"] = utf8(address);
    settings["port"] = ClientSection::kVpsBrokerPort;
    settings["tls"] = true;
    settings["management_url"] = utf8(url);
    co_await link->configure(std::move(settings), link->clientPassword());
    if (frame)
        frame->setMessage(QStringLiteral("Защищённое управление ГЭС доступно через VPS, TLS проверен. "
                                         "Войдите в администрирование. Рабочие функции не запускались."));
}

} // namespace talvero
