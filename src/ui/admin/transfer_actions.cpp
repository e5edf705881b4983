// The transfer files of the administration page: the portable client access
// file (export; import with its preview, enrolment and Start) and the server
// profiles (export as plain profile or protected package; import with its
// preview, applied without start).
//
// Nothing is written unless the save dialog completes; the enrolment grant is
// asked for before the file is built, so a refused grant leaves no file. An
// access file changes nothing here until its preview is confirmed.

#include "ui/admin/transfer_actions.h"

#include "common/failures.h"
#include "common/json.h"
#include "common/secret.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/portable_client.h"
#include "services/server_profile.h"
#include "ui/admin/administration.h"
#include "ui/admin/transfer_dialogs.h"
#include "ui/widgets/file_dialogs.h"

#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <array>
#include <memory>
#include <string_view>

namespace talvero {

namespace {

bool signedIn(const ServerConsole& api) {
    return !api.token().isEmpty();
}

// What the client settings hand over in an access file, in the settings' order.
constexpr std::array<const char*, 11> kAccessKeys = {
    "source", "vpn_enabled", "ca_pem",  "demo_topic", "host",    "port",
    "tls",    "username",    "enabled", "filters",    "bindings"};

// A client of this copy's own: anything an access file carries (but the
// Start/Stop mark "enabled") differs from the defaults.
bool configuredClient(const Json& settings) {
    const Json defaults = DashboardLink::defaultSettings();
    for (const char* key : kAccessKeys) {
        if (std::string_view(key) == "enabled")
            continue;
        const auto it = settings.find(key);
        if (it != settings.end() && *it != defaults[key])
            return true;
    }
    return false;
}

QString brokerOf(const Json& settings) {
    return stringMember(settings, "host").value_or(QString()) + QStringLiteral(":") +
           (settings.contains("port") ? jsonText(settings["port"]) : QString());
}

// A failure's sentence inside a longer message.
QString sentenceOf(const std::exception& error) {
    QString text = textForm(error);
    if (text.startsWith(QLatin1String("Exception: ")))
        text.remove(0, int(qstrlen("Exception: ")));
    return text;
}

// The settings of an imported client: a copy of this copy's, with every key an
// access file carries taken from the file (its default where the file has
// none) and the previous client's VPS management address dropped.
Json importedSettings(const Json& current, const Json& client) {
    Json settings = current.is_object() ? current : DashboardLink::defaultSettings();
    const Json defaults = DashboardLink::defaultSettings();
    for (const char* key : kAccessKeys)
        settings[key] = client.contains(key) ? client[key] : defaults[key];
    settings.erase("management_url");
    return settings;
}

} // namespace

QCoro::Task<> exportPortableClient(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    const bool needsPassword =
        !stringMember(link->settings(), "username").value_or(QString()).isEmpty();
    if (!link->connected() ||
        (needsPassword && link->clientPassword().value_or(QString()).isEmpty()))
        throw Failure(
            QStringLiteral("Сначала выполните Старт настроенного клиента: экспорт включает его "
                           "действующий MQTT-доступ."));
    if (!signedIn(*api)) {
        co_await page.firstLogin();
        if (!frame || !signedIn(*api))
            co_return;
    }
    const QString passwordLabel = QStringLiteral("Пароль файла");
    const QString repeatLabel = QStringLiteral("Повтор пароля файла");
    QList<FormField> fields{{passwordLabel, QString()}, {repeatLabel, QString()}};
    FormOptions options{
        QStringLiteral("Минимум 10 символов. Файл включает адреса, привязки, MQTT-доступ, CA и "
                       "ограниченное право автоматической регистрации одного нового Linux-клиента. "
                       "Ключ, адрес и ID этого компьютера не копируются. Пароли администратора и "
                       "второго уровня не переносятся."),
        {passwordLabel, repeatLabel}};
    auto answer = co_await frame->form(QStringLiteral("Один защищённый файл клиентского доступа"),
                                       std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    QString password = answer->value(passwordLabel);
    // Both typed passwords go when the export ends, however it ends.
    SecretWipe wipeOnExit(password);
    wipeOnExit.add(answer->entries, {passwordLabel, repeatLabel});
    // Counted as encrypt() counts, before the authorisation and the grant are
    // spent on a password that encrypt() would refuse.
    if (!PortableClientFile::isLongEnough(password) || password != answer->value(repeatLabel))
        throw Failure(QStringLiteral("Пароль файла: минимум 10 символов и совпадающий повтор."));

    auto authorized = std::make_shared<bool>(false);
    Administration::Action authorize = [api, authorized]() -> QCoro::Task<> {
        co_await api->request(QStringLiteral("/settings/authorize"), Json::object());
        *authorized = true;
    };
    co_await frame->protect(authorize);
    if (!frame || !*authorized)
        co_return;

    // A periodic refresh may be on its way: its answer is the fresh status, so
    // the export waits for it rather than reading the one before.
    co_await link->vpn.awaitRefresh();
    Json network = Json::object();
    if (link->vpnEnabled() || link->usesVps()) {
        const PortableClientFile portable;
        network = co_await portable.issueNetworkGrant(link->vpn.status());
    } else {
        network["kind"] = "direct";
    }
    const Json file = co_await PortableClientFile::create(
        link->settings(), password, api->caPem(), api->managementUrl(),
        link->clientPassword().value_or(QString()), std::move(network));
    // Sealed: nothing of the passwords is needed while the save dialog waits.
    wipeOnExit.wipeNow();
    if (!frame)
        co_return;
    SaveFileRequest request{QStringLiteral("Сохранить файл клиентского доступа"),
                            QStringLiteral("talvero-client.talvero"),
                            {QStringLiteral("Файл доступа TALVERO (*.talvero)")}};
    const std::optional<QString> path = co_await fileDialogs().saveFile(frame, std::move(request));
    if (!frame || !path)
        co_return; // a cancelled save discards the encrypted bytes
    writeChosenFile(*path, dumpJson(file));
    frame->setMessage(
        QStringLiteral("Сохранён один защищённый файл. На новом Linux выберите «Импортировать "
                       "и подключить». Право регистрации действует 7 дней и предназначено "
                       "для одного нового устройства."));
}

#if defined(Q_OS_MACOS)

QCoro::Task<> importPortableClient(Administration& page, std::optional<QString>) {
    ServerConsole* api = &page.api();
    // What the station API client is connected to now; a registration would
    // move it, and it comes back whatever happens.
    const QString url = api->managementUrl();
    const QString ca = api->caPem();
    const QString token = api->token();
    const QString station = api->profileStation();
    const bool controlServer = api->controlServer();
    std::optional<Json> state;
    if (api->state())
        state = *api->state();
    api->setHoldClientStop(true);
    std::exception_ptr failure;
    try {
        throw Failure(
            QStringLiteral("Автоматическая регистрация из единого клиентского файла сейчас "
                           "поддержана на Linux. Экспорт настроенного клиента доступен на этом "
                           "устройстве."));
    } catch (...) {
        failure = std::current_exception();
    }
    if (api->managementUrl() != url)
        co_await api->restoreConnection(url, ca, std::move(state), controlServer, token, station);
    api->setHoldClientStop(false);
    if (failure)
        std::rethrow_exception(failure);
}

#else

namespace {

const QString kClientKept =
    QStringLiteral("Прежние настройки клиента и адрес API станции сохранены.");

// The confirmed document applied: enrolment when it carries a grant and this
// computer is no node of the VPS network yet, then the client, the station
// API address and the Start. Any failure after the enrolment puts the
// previous client and API address back, and the message says what was done.
QCoro::Task<> applyAccess(QPointer<Administration> frame, ServerConsole* api, DashboardLink* link,
                          const Json& document) {
    if (link->runIntent())
        throw Failure(QStringLiteral("Перед изменением клиента выполните Стоп"));
    const Json& network = document["network"];
    const bool grant = network["kind"] == PortableClientFile::kGrantKind;
    bool enrolled = false;
    QStringList done;
    if (grant && !VpnLink::hasProfile(link->vpn.status())) {
        try {
            co_await link->vpn.enroll(network);
        } catch (const std::exception& error) {
            throw Failure(QStringLiteral("Регистрация в сети VPS не выполнена: ") +
                          sentenceOf(error) + QStringLiteral("\nНичего не изменено. ") +
                          kClientKept);
        }
        enrolled = true;
        done << QStringLiteral("этот компьютер зарегистрирован в сети VPS, туннель поднят");
    } else if (grant) {
        done << QStringLiteral("право регистрации не использовано: компьютер уже в сети VPS");
    }

    // What is put back should a later step fail.
    const Json previousSettings = link->settings();
    const bool hadPassword = link->clientPassword().has_value();
    QString previousPassword = link->clientPassword().value_or(QString());
    SecretWipe wipePrevious(previousPassword);
    const bool wasConnected = link->connected();
    const QString url = api->managementUrl();
    const QString ca = api->caPem();
    const QString token = api->token();
    const QString station = api->profileStation();
    const bool controlServer = api->controlServer();
    std::optional<Json> state;
    if (api->state())
        state = *api->state();

    const Json settings = importedSettings(previousSettings, document["client"]);
    QString mqttPassword = qstr(document["mqtt_password"].get<std::string>());
    SecretWipe wipePassword(mqttPassword);
    const QString managementUrl = qstr(document["source_management_url"].get<std::string>());
    const QString managementCa = qstr(document["management_ca"].get<std::string>());

    // The page host must not stop the link on a state document of the old address meanwhile.
    api->setHoldClientStop(true);
    std::optional<QString> failure;
    try {
        co_await link->configure(settings, mqttPassword);
        done << QStringLiteral("клиент настроен на брокер ") + brokerOf(settings);
        if (managementUrl != api->managementUrl() || managementCa != api->caPem())
            co_await api->restoreConnection(managementUrl, managementCa, std::nullopt, false,
                                            QString(), QString());
        done << QStringLiteral("API станции: ") + managementUrl;
        co_await link->setIntent(true);
        co_await link->startSelected();
        done << QStringLiteral("Старт клиента выполнен");
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    if (failure) {
        // Back to the client and the API address of before, whatever failed.
        try {
            link->disconnect();
            co_await link->setIntent(false);
            co_await link->configure(previousSettings,
                                     hadPassword ? std::optional(previousPassword) : std::nullopt);
            if (api->managementUrl() != url || api->caPem() != ca)
                co_await api->restoreConnection(url, ca, std::move(state), controlServer, token,
                                                station);
            if (wasConnected)
                co_await link->connect(previousSettings, previousPassword);
        } catch (const std::exception& error) {
            qWarning("Access import, putting the client back: %s", qUtf8Printable(textForm(error)));
        }
    }
    api->setHoldClientStop(false);
    if (failure) {
        QString message = QStringLiteral("Импорт не завершён: ") + *failure;
        if (!done.isEmpty())
            message += QStringLiteral("\nВыполнено: ") + done.join(QStringLiteral("; ")) +
                       QStringLiteral(".");
        message += QStringLiteral("\n") + kClientKept;
        if (enrolled)
            message += QStringLiteral(" Регистрация этого компьютера в сети VPS остаётся: право из "
                                      "файла использовано.");
        throw Failure(message);
    }
    if (frame)
        frame->setMessage(QStringLiteral("Файл клиентского доступа применён: ") +
                          done.join(QStringLiteral("; ")) + QStringLiteral("."));
}

} // namespace

QCoro::Task<> importPortableClient(Administration& page, std::optional<QString> chosenPath) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (link->runIntent())
        throw Failure(QStringLiteral("Перед изменением клиента выполните Стоп"));
    QString path;
    if (chosenPath) {
        path = *chosenPath;
    } else {
        OpenFileRequest open{QStringLiteral("Импорт файла клиентского доступа"),
                             {QStringLiteral("Файл доступа TALVERO (*.talvero)")}};
        const std::optional<QString> chosen =
            co_await fileDialogs().openFile(frame, std::move(open));
        if (!frame || !chosen)
            co_return;
        path = *chosen;
    }
    // The size decides before anything is read.
    const QString unreadable = QStringLiteral("Файл больше 1 МБ или недоступен");
    const QFileInfo chosen(path);
    if (!chosen.isFile() || !chosen.isReadable() ||
        chosen.size() > PortableClientFile::kMaxFileBytes)
        throw Failure(unreadable);
    const Json file = PortableClientFile::parseEncryptedFile(
        readChosenFile(path, PortableClientFile::kMaxFileBytes, unreadable));

    const QString passwordLabel = QStringLiteral("Пароль файла");
    FormOptions options{QStringLiteral("Пароль передаётся отдельно от файла. До подтверждения "
                                       "предварительной проверки ничего не меняется."),
                        {passwordLabel}};
    QList<FormField> fields{{passwordLabel, QString()}};
    auto answer = co_await frame->form(QStringLiteral("Открыть файл клиентского доступа"),
                                       std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    QString password = answer->value(passwordLabel);
    SecretWipe wipeOnExit(password);
    wipeOnExit.add(answer->entries, {passwordLabel});
    Json document = co_await PortableClientFile::open(file, password);
    SecretWipe wipeDocument(document);
    wipeOnExit.wipeNow();
    if (!frame)
        co_return;

    // The warnings below read the status of now, not of 4 s ago.
    co_await link->vpn.awaitRefresh();
    if (!frame)
        co_return;
    AccessImportFacts facts;
    facts.replacesClient = configuredClient(link->settings());
    facts.currentBroker = brokerOf(link->settings());
    facts.inVpsNetwork = VpnLink::hasProfile(link->vpn.status());
    if (!co_await confirmAccessImport(frame, accessPreviewLines(document, facts)) || !frame)
        co_return;
    co_await applyAccess(frame, api, link, document);
}

#endif

QCoro::Task<> exportProfile(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (!signedIn(*api))
        throw Failure(kSignInFirst);
    const std::optional<ProfileKind> kind = co_await askProfileKind(frame);
    if (!frame || !kind)
        co_return;
    const bool full = *kind == ProfileKind::Protected;
    QString password;
    SecretWipe wipePassword(password);
    bool includePrivate = false;
    if (full) {
        const QString passwordLabel = QStringLiteral("Пароль пакета");
        const QString repeatLabel = QStringLiteral("Повтор пароля");
        const QString privateLabel = QStringLiteral("Включить приватный TLS-ключ (да/нет)");
        QList<FormField> fields{{passwordLabel, QString()},
                                {repeatLabel, QString()},
                                {privateLabel, QStringLiteral("нет")}};
        FormOptions options{
            QStringLiteral("Не меньше 10 символов. Этот пароль нужен для открытия пакета "
                           "на другом компьютере. Приватный ключ переносите только "
                           "осознанно."),
            {passwordLabel, repeatLabel}};
        auto answer = co_await frame->form(QStringLiteral("Защита переносимого пакета"),
                                           std::move(fields), std::move(options));
        if (!frame || !answer)
            co_return;
        SecretWipe wipeAnswer;
        wipeAnswer.add(answer->entries, {passwordLabel, repeatLabel});
        if (answer->value(passwordLabel) != answer->value(repeatLabel))
            throw Failure(QStringLiteral("Пароли пакета не совпадают"));
        // The length rule of the note is the server's to enforce.
        password = answer->value(passwordLabel);
        includePrivate = answer->value(privateLabel) == QStringLiteral("да");
    }
    Json client = link->settings();
    client["management_url"] = utf8(api->managementUrl());
    // Shared with the action below rather than copied into it, so that the one
    // copy with the passwords is wiped when the export ends.
    auto body = std::make_shared<Json>(Json::object());
    SecretWipe wipeBody(*body);
    (*body)["client"] = std::move(client);
    (*body)["full"] = full;
    (*body)["password"] = secretUtf8String(password);
    wipe(password);
    (*body)["include_private"] = includePrivate;
    (*body)["client_password"] =
        full ? secretUtf8String(link->clientPassword().value_or(QString())) : std::string();
    (*body)["client_id"] = utf8(link->clientId());

    auto reply = std::make_shared<Json>();
    Administration::Action request = [api, body, reply]() -> QCoro::Task<> {
        *reply = co_await api->request(QStringLiteral("/profile/export"), *body);
    };
    if (full)
        co_await frame->protect(request);
    else
        co_await request();
    wipeBody.wipeNow();
    const auto profile = reply->is_object() ? reply->find("profile") : reply->end();
    if (!frame || profile == reply->end() || profile->is_null())
        co_return;
    SaveFileRequest save{QStringLiteral("Сохранить конфигурационный файл"),
                         full ? QStringLiteral("talvero-profile.talvero")
                              : QStringLiteral("talvero-profile.json"),
                         {full ? QStringLiteral("Защищённый пакет TALVERO (*.talvero)")
                               : QStringLiteral("Профиль TALVERO (*.json)")}};
    const QByteArray bytes =
        QByteArray::fromStdString(profile->dump(2, ' ', false, Json::error_handler_t::replace));
    const std::optional<QString> path = co_await fileDialogs().saveFile(frame, std::move(save));
    if (!frame || !path)
        co_return;
    writeChosenFile(*path, bytes);
    frame->setMessage(QStringLiteral("Конфигурационный файл сохранён: ") + *path);
}

QCoro::Task<> importProfile(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    if (!signedIn(*api))
        throw Failure(kSignInFirst);
    OpenFileRequest open{QStringLiteral("Импорт конфигурационного файла"),
                         {QStringLiteral("Конфигурационный файл (*.json *.talvero)")}};
    const std::optional<QString> path = co_await fileDialogs().openFile(frame, std::move(open));
    if (!frame || !path)
        co_return;
    const QString tooLarge = QStringLiteral("Файл больше 8 МБ или недоступен");
    // The size decides before anything is read.
    const QFileInfo chosen(*path);
    if (!chosen.isFile() || !chosen.isReadable() || chosen.size() > kMaxProfileFileBytes)
        throw Failure(tooLarge);
    const Json profile = parseServerProfile(readChosenFile(*path, kMaxProfileFileBytes, tooLarge));
    const bool isProtected = isProtectedProfile(profile);

    const QString passwordLabel = QStringLiteral("Пароль пакета");
    const QString modeLabel = QStringLiteral("Режим (новая копия / восстановить)");
    const QString serverLabel = QStringLiteral("Применить сервер на этом Linux (да/нет)");
    const QString privateLabel =
        QStringLiteral("Копировать приватный TLS-ключ в новую копию (да/нет)");
    QList<FormField> fields;
    if (isProtected)
        fields.append({passwordLabel, QString()});
    fields.append({modeLabel, QStringLiteral("новая копия")});
    fields.append({serverLabel, QStringLiteral("нет")});
    fields.append({privateLabel, QStringLiteral("нет")});
    FormOptions options{
        QStringLiteral("Восстановление сохраняет station ID: исходный узел не должен работать "
                       "одновременно. Новая копия получает новый ID. Клиентские копии не "
                       "устанавливают сервер Android/macOS."),
        {passwordLabel}};
    auto answer = co_await frame->form(QStringLiteral("Предварительная проверка файла"),
                                       std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    // One request with the package password, shared with the apply action and
    // wiped when the import ends.
    auto request = std::make_shared<Json>(Json::object());
    SecretWipe wipeOnExit(*request);
    wipeOnExit.add(answer->entries, {passwordLabel});
    (*request)["profile"] = profile;
    (*request)["password"] =
        isProtected ? secretUtf8String(answer->value(passwordLabel)) : std::string();
    (*request)["mode"] =
        answer->value(modeLabel) == QStringLiteral("восстановить") ? "restore" : "clone";
    // Client copies never install the server, whatever the third field says.
    (*request)["include_server"] = false;
    (*request)["client_id"] = utf8(link->clientId());
    (*request)["allow_private"] = answer->value(privateLabel) == QStringLiteral("да");
    const Json preview = co_await api->request(QStringLiteral("/profile/preview"), *request);
    if (!frame)
        co_return;
    if (!preview.is_object())
        throw Failure(QStringLiteral("Сервер не вернул предварительную проверку профиля"));
    (*request)["clone_id"] = preview.value("station", Json());
    if (!co_await confirmProfilePreview(frame, preview) || !frame)
        co_return;

    auto applied = std::make_shared<bool>(false);
    Administration::Action apply = [api, link, request, applied]() -> QCoro::Task<> {
        const Json reply = co_await api->request(QStringLiteral("/profile/apply"), *request);
        const auto client = reply.is_object() ? reply.find("client") : reply.end();
        if (client == reply.end() || !client->is_object())
            throw Failure(QStringLiteral("Сервер не вернул настройки клиента"));
        co_await link->configure(*client, stringMember(reply, "client_password"));
        co_await link->setIntent(false);
        api->setControlServer(false);
        co_await api->refresh();
        *applied = true;
    };
    co_await frame->protect(apply);
    if (frame && *applied)
        frame->setMessage(
            QStringLiteral("Конфигурация импортирована. Работа остановлена. Проверьте "
                           "предупреждения и нажмите Старт, когда будете готовы."));
}

} // namespace talvero
