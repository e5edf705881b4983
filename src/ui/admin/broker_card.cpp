// The local broker card: the service switch, the listener and its forms, the
// validation, the broker's own log, and the MQTT users with their ACLs.

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/server_cards.h"
#include "ui/admin/state_view.h"
#include "ui/admin/viewer_dialogs.h"

#include "common/text.h"
#include "services/console.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace talvero {

namespace {

// Shows the local broker's service, listener and MQTT users, and changes them along two paths. The
// service switch posts straight to the console's own endpoint, while the listener, advanced
// options and users are edited in a draft of the configuration that the page saves. Validation
// sends such a draft for checking without saving it. rebuild() repaints the card from the
// console's state, which holds both the configuration and a separate record of the broker process.
// Handlers that open a form take their draft after it closes, so the edit starts from the
// configuration of that moment.
const QString kUserTitle = QStringLiteral("MQTT-пользователь");

bool loopbackBind(const Json* broker) {
    const QString bind = textOf(broker, "bind", QString());
    return bind == QLatin1String("127.0.0.1") || bind == QLatin1String("::1") ||
           bind == QLatin1String("localhost");
}

// One line per entry, access first: read on "a/#" and write on "b" become "read a/#" and "write b"
// on two lines. A missing or non-array "acl" gives an empty string, which leaves the row's
// subtitle blank.
QString aclLines(const Json* user) {
    QStringList lines;
    const Json* acl = memberOf(user, "acl");
    if (acl && acl->is_array())
        for (const Json& entry : *acl)
            lines << textOf(&entry, "access", QString()) + QLatin1Char(' ') +
                         textOf(&entry, "filter", QString());
    return lines.join(QLatin1Char('\n'));
}

// Every user but those named `name`, in their order.
Json withoutUser(Json& users, const std::string& name) {
    Json kept = Json::array();
    // Kept entries are moved out, so the list passed in is spent afterwards and the caller must
    // overwrite it with the result. An entry that is no object, or has no name, never equals the
    // name and is kept.
    for (Json& existing : users)
        if (!(existing.is_object() && existing.value("name", Json()) == name))
            kept.push_back(std::move(existing));
    return kept;
}

// Switches a service through its own endpoint; the second password when asked.
QCoro::Task<> switchService(QPointer<Administration> frame, const char* service, bool on) {
    ServerConsole* api = &frame->api();
    // A press to switch on sends {"service": "broker", "enabled": true}. The configuration draft
    // is not involved, unlike the edits made through the forms.
    Json body = Json::object();
    body["service"] = service;
    body["enabled"] = on;
    // Named before the await: GCC 12 misplaces a lambda temporary inside one.
    Administration::Action action = [api, body]() -> QCoro::Task<> {
        co_await api->action(QStringLiteral("/services"), body);
    };
    co_await frame->protect(std::move(action));
}

} // namespace

// The child widgets are made first because the card takes them as a list and lays them out in that
// order. The service switch is not handed to whileIdle(): rebuild() decides whether it is usable,
// as that depends on the second password as well as on the page being busy.
BrokerSection::BrokerSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("broker-section"));
    serverLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    serverLine_->setObjectName(QStringLiteral("broker-server"));
    service_ = new SwitchTile(QStringLiteral("Использовать локальный брокер в профиле"));
    service_->setObjectName(QStringLiteral("broker-switch"));
    connect(service_, &SwitchTile::toggled, this, [this](bool on) {
        // The QPointer is captured by value and passed on to switchService(), which has no section
        // of its own to reach the page through.
        QPointer<Administration> frame(&this->page());
        frame->run([frame, on] { return switchService(frame, "broker", on); });
        // A refused start leaves the switch showing the station's value.
        rebuild();
    });
    secondHint_ = lineLabel(theme::kAmber, 14, QFont::Medium);
    secondHint_->setObjectName(QStringLiteral("broker-second-hint"));
    secondHint_->setText(QStringLiteral("Сначала настройте отдельный второй пароль."));
    profileLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    profileLine_->setObjectName(QStringLiteral("broker-profile"));
    listenerNote_ = lineLabel(theme::kMuted, 13);
    listenerNote_->setObjectName(QStringLiteral("broker-listener-note"));
    observerLine_ = lineLabel(theme::kOnSurface, 14);
    observerLine_->setObjectName(QStringLiteral("broker-observer"));
    // The list calls this whenever it needs another row. Rows come out blank; rebuild() writes the
    // names and ACLs.
    users_ = new RowList([this](int index) { return makeUserRow(index); });
    users_->setObjectName(QStringLiteral("broker-users"));
    auto* usersHeading = textLabel(QStringLiteral("MQTT-пользователи и права на топики"), 15,
                                   theme::kOnSurface, QFont::Bold);

    Card* card = page.card(
        QStringLiteral("Локальный брокер • Eclipse Mosquitto"),
        {serverLine_, service_, secondHint_, profileLine_, listenerNote_, observerLine_,
         buttonRow({page.button(QStringLiteral("Сетевые настройки: адрес, порт, TLS"),
                                [this] { return listener(); }),
                    page.button(QStringLiteral("Расширенные параметры"), [this] { return advanced(); }),
                    page.button(QStringLiteral("Проверить поля конфигурации"),
                                [this] { return validate(); }),
                    page.button(QStringLiteral("Технический журнал брокера"),
                                [this] { return brokerLog(); })}),
         textLabel(QStringLiteral("Технический журнал показывает подключения, SUBSCRIBE и "
                                  "метаданные PUBLISH. Сообщения в журнале событий получает "
                                  "отдельный MQTT-клиент в рамках его подписок и ACL; это не "
                                  "перехват всех пакетов."),
                   13, theme::kMuted, QFont::Normal, true),
         usersHeading, users_,
         buttonRow({page.button(QStringLiteral("Добавить / изменить пользователя"),
                                [this] { return user(); })})});
    card->setObjectName(QStringLiteral("broker-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

// The index is ignored because a row is not tied to a user when it is made. rebuild() assigns
// users to rows by position, so after a removal the same row can stand for the next user.
ListRow* BrokerSection::makeUserRow(int) {
    auto* row = new ListRow(false);
    QToolButton* remove = row->addIcon(Glyph::Delete, QStringLiteral("Удалить MQTT-пользователя"));
    // Not disabled while busy; run() refuses a second action. The name is read
    // at the press: the row may show another user by then.
    connect(remove, &QToolButton::clicked, this, [this, row] {
        // The title serves as the key for the removal, so rebuild() must put the bare user name
        // there, with no decoration.
        const QString name = row->title();
        page().run([this, name] { return removeUser(name); });
    });
    return row;
}

// Reads two records that can disagree: "config" holds what is set, "broker" at the top level holds
// what the process reports, such as "running" and "pid". Keep them apart when adding lines.
void BrokerSection::rebuild() {
    const Administration& frame = page();
    const Json* state = frame.api().state();
    const Json* config = memberOf(state, "config");
    const Json* process = memberOf(state, "broker");
    const Json* settings = memberOf(config, "broker");

    setLabelText(serverLine_, QStringLiteral("Сервер ") + textOf(config, "station") +
                                  QStringLiteral(" • API ") + frame.api().managementUrl());
    const QString address = textOf(process, "bind") + QLatin1Char(':') + textOf(process, "port");
    // The switch follows the configured value and the subtitle the process. A broker that is
    // enabled but not running therefore shows a switch that is on above "остановлен".
    service_->setChecked(isTrue(config, "broker_enabled"));
    service_->setSubtitle(QStringLiteral("Факт: ") +
                          (isTrue(process, "running")
                               ? QStringLiteral("работает, PID ") + textOf(process, "pid")
                               : QStringLiteral("остановлен")) +
                          QStringLiteral(" • ") + address);
    const bool second = isTrue(state, "secondary_configured");
    // Two conditions must hold: the page is idle and a second password exists. Without the second
    // password the switch stays disabled even when idle, and the hint below tells the operator
    // why.
    const bool enabled = !frame.busy() && second;
    if (service_->isEnabled() != enabled)
        service_->setEnabled(enabled);
    showWidget(secondHint_, !second);
    setLabelText(profileLine_, QStringLiteral("Адрес в профиле: ") + address + QStringLiteral(" · TLS ") +
                                   (isTrue(settings, "tls") ? QStringLiteral("включён")
                                                            : QStringLiteral("выключен")));
    // Judged by the address in the process record, not by the one in the configuration, so editing
    // the configured address does not by itself change this note.
    setLabelText(listenerNote_,
                 loopbackBind(process)
                     ? QStringLiteral("Доступ только с этого Linux-компьютера. Тест Mac выполнен "
                                      "через SSH-туннель. Для контроллеров в LAN настройте сетевой "
                                      "listener, TLS и ограниченные ACL.")
                     : QStringLiteral("Сетевой listener настроен. Прямой LAN-тест этой "
                                      "конфигурации отдельно не подтверждён."));
    setLabelText(observerLine_, QStringLiteral("Наблюдатель MQTT: ") +
                                    (isTrue(memberOf(state, "observer"), "mqtt_connected")
                                         ? QStringLiteral("подключён")
                                         : QStringLiteral("нет соединения")));

    const Json* users = memberOf(settings, "users");
    // A missing or non-array "users" counts as zero, which empties the list. The check also
    // protects the loop below, which indexes the array without testing it again.
    const int count = users && users->is_array() ? int(users->size()) : 0;
    users_->setCount(count);
    for (int i = 0; i < count; ++i) {
        // The index is in range because the count came from this array's size, and indexing a
        // const array past its end is undefined in this JSON library.
        const Json& entry = (*users)[std::size_t(i)];
        users_->row(i)->setTitle(textOf(&entry, "name", QString()));
        users_->row(i)->setSubtitle(aclLines(&entry));
    }
}

// Covers only the six network members. Users and advanced options sit in the same "broker" object
// and pass through the save as the draft has them.
QCoro::Task<> BrokerSection::listener() {
    QPointer<Administration> frame(&page());
    // Read only to fill the fields; after the await the values come from the answer and a new
    // draft.
    const Json* settings = memberOf(configOf(*frame), "broker");
    const QString bind = QStringLiteral("Слушать адрес");
    const QString port = QStringLiteral("Порт");
    const QString tls = QStringLiteral("TLS true/false");
    const QString ca = QStringLiteral("CA файл");
    const QString cert = QStringLiteral("Сертификат файл");
    const QString key = QStringLiteral("Закрытый ключ файл");
    QList<FormField> fields{{bind, textOf(settings, "bind", QString())},
                            {port, textOf(settings, "port", QString())},
                            {tls, textOf(settings, "tls", QString())},
                            {ca, textOf(settings, "cafile", QString())},
                            {cert, textOf(settings, "certfile", QString())},
                            {key, textOf(settings, "keyfile", QString())}};
    FormOptions options{QStringLiteral("127.0.0.1 — только этот компьютер; 0.0.0.0 — сеть. Для "
                                       "передачи паролей по сети используйте TLS. Пути относятся "
                                       "к Linux-серверу."),
                        {}};
    const auto answer =
        co_await frame->form(QStringLiteral("Listener брокера"), std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    // The port is converted before the draft is made, ahead of the assignments.
    const int portNumber = parseInteger(answer->value(port));
    Json draft = frame->draft();
    // A reference into the draft, so the assignments below change what save() is given. It must
    // not be used once the draft has been moved.
    Json& broker = objectAt(draft, "broker");
    broker["bind"] = utf8(answer->value(bind));
    broker["port"] = portNumber;
    // The typed text becomes a JSON boolean here; the paths beside it stay text.
    broker["tls"] = enteredTrue(answer->value(tls));
    broker["cafile"] = utf8(answer->value(ca));
    broker["certfile"] = utf8(answer->value(cert));
    broker["keyfile"] = utf8(answer->value(key));
    co_await frame->save(std::move(draft));
}

QCoro::Task<> BrokerSection::advanced() {
    QPointer<Administration> frame(&page());
    const QString label = QStringLiteral("Расширенные параметры");
    // The options are one block of text under a single member, so the whole text is replaced on
    // save and not merged line by line.
    QList<FormField> fields{
        {label, textOf(memberOf(configOf(*frame), "broker"), "advanced", QString())}};
    // The server keeps the list of allowed options; the text goes as typed.
    FormOptions options{QStringLiteral("Разрешены max_queued_messages, max_inflight_messages, "
                                       "message_size_limit, max_connections, "
                                       "persistent_client_expiration, autosave_interval, "
                                       "queue_qos0_messages. Не произвольные директивы."),
                        {}};
    const auto answer = co_await frame->form(QStringLiteral("Управляемая конфигурация Mosquitto"),
                                             std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    Json draft = frame->draft();
    objectAt(draft, "broker")["advanced"] = utf8(answer->value(label));
    co_await frame->save(std::move(draft));
}

// Checks the draft as it stands and shows the station's message; nothing is saved.
QCoro::Task<> BrokerSection::validate() {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    // Carries the reply out of the action, which has no return value of its own. Shared ownership
    // keeps it alive for both coroutines, whichever finishes last. It starts as JSON null, which
    // later tells that no reply was stored.
    auto reply = std::make_shared<Json>();
    Administration::Action action = [frame, api, reply]() -> QCoro::Task<> {
        // The action may start well after the press, since protect() can ask for the second
        // password first, and the page may be gone by then.
        if (!frame)
            co_return;
        Json body = Json::object();
        // The draft is taken when the action runs, not when the button is pressed.
        body["config"] = frame->draft();
        *reply = co_await api->request(QStringLiteral("/validate"), std::move(body));
    };
    co_await frame->protect(std::move(action));
    // The reply is still null when the action never ran or returned early; the page's message is
    // then left as it was.
    if (frame && !reply->is_null())
        frame->setMessage(textOf(reply.get(), "message", QString()));
}

QCoro::Task<> BrokerSection::brokerLog() {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    // The log is requested first and its lines are read from the console after the await. Reading
    // them earlier would show what was there before this press.
    co_await api->technical();
    // The viewer belongs to the page, so it opens only if the page outlived the request.
    if (frame)
        co_await showLogViewer(frame, api->logLines());
}

QCoro::Task<> BrokerSection::user() {
    QPointer<Administration> frame(&page());
    const QString name = QStringLiteral("Имя");
    const QString password = QStringLiteral("Пароль");
    const QString aclLabel = QStringLiteral("ACL JSON");
    // A sample entry shows the expected shape. For a station named "demo" it grants readwrite on
    // "scada/demo/telemetry/test/#".
    Json acl = Json::array();
    Json entry = Json::object();
    entry["access"] = "readwrite";
    entry["filter"] = utf8(QStringLiteral("scada/") + textOf(configOf(*frame), "station") +
                           QStringLiteral("/telemetry/test/#"));
    acl.push_back(std::move(entry));
    // The form opens with a blank name and the sample ACL, even when an existing user is meant.
    // Saving under a known name replaces that user's ACL with the text in this field, so the full
    // list must be entered.
    QList<FormField> fields{{name, QString()}, {password, QString()}, {aclLabel, jsonText(acl)}};
    FormOptions options{QStringLiteral("Пароль нужен для нового пользователя; пустой у "
                                       "существующего сохраняет прежний. ACL: read, write, "
                                       "readwrite, deny."),
                        {password}};
    const auto answer = co_await frame->form(kUserTitle, std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    // Decoded ahead of the draft, and moved into the new entry further down.
    Json decoded = parseEnteredJson(aclLabel, answer->value(aclLabel));
    // Matched exactly against the existing names, so "Pump" and "pump" are two users.
    const std::string userName = utf8(answer->value(name));
    Json draft = frame->draft();
    Json& users = arrayAt(objectAt(draft, "broker"), "users");
    // A known name is replaced, and the user moves to the end of the list.
    Json kept = withoutUser(users, userName);
    // Built from nothing with three members; whatever else the earlier entry of that name held is
    // not carried over.
    Json added = Json::object();
    added["name"] = userName;
    // An empty entry is sent as an empty string, not left out. Keeping the earlier password is up
    // to the station, as the form's text says.
    added["password"] = utf8(answer->value(password));
    added["acl"] = std::move(decoded);
    kept.push_back(std::move(added));
    users = std::move(kept);
    co_await frame->save(std::move(draft));
}

QCoro::Task<> BrokerSection::removeUser(QString name) {
    QPointer<Administration> frame(&page());
    Json draft = frame->draft();
    Json& users = arrayAt(objectAt(draft, "broker"), "users");
    // The result must go back into the same place, because withoutUser() has moved the entries
    // out. A name that is no longer in the list removes nobody, and the save still goes ahead.
    users = withoutUser(users, utf8(name));
    co_await frame->save(std::move(draft));
}

} // namespace talvero
