// The access card (signed in) or the login card (signed out) with the
// password maintenance, and the safe test-profile card.

#include "ui/admin/access_cards.h"

#include "common/failures.h"
#include "common/secret.h"
#include "common/text.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace talvero {

namespace {

const QString kMismatch = QStringLiteral("Пароли не совпадают");

} // namespace

// Both cards are built once and stay alive; rebuild() later changes just their visibility and
// texts. Each button comes from page.button(), so its click goes through Administration::run():
// one action at a time, with a thrown exception shown as the page's message.
AccessSection::AccessSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("access-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    signedLine_ = lineLabel(theme::kOnSurface, 14, QFont::DemiBold);
    signedLine_->setText(QStringLiteral("Вход выполнен • admin • первый уровень"));
    apiLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    apiLine_->setObjectName(QStringLiteral("access-api"));
    accessError_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    accessError_->setObjectName(QStringLiteral("access-last-error"));
    defaultWarning_ = lineLabel(theme::kAmber, 14, QFont::DemiBold);
    defaultWarning_->setObjectName(QStringLiteral("default-password-warning"));
    defaultWarning_->setText(
        QStringLiteral("Начальный пароль admin/kerbo ещё действует. Измените его."));
    secondButton_ =
        page.button(QStringLiteral("Настроить второй пароль"), [this] { return secondPassword(); });
    secondButton_->setObjectName(QStringLiteral("second-password-button"));
    accessCard_ = page.card(
        QStringLiteral("Доступ к серверу"),
        {signedLine_, apiLine_, accessError_, defaultWarning_,
         flowRow({page.button(QStringLiteral("Сменить пароль admin"),
                              [this] { return changePassword(); }),
                  secondButton_,
                  page.button(QStringLiteral("Обновить статус"),
                              [this]() -> QCoro::Task<> { co_await this->page().api().refresh(); }),
                  page.button(QStringLiteral("Выйти"),
                              [this]() -> QCoro::Task<> { co_await this->page().api().logout(); })},
                 4),
         textLabel(QStringLiteral("Второй пароль ограничивает приложение/API. Администратор ОС "
                                  "сохраняет контроль над процессами и файлами."),
                   12, theme::kMuted, QFont::Normal, true)});
    accessCard_->setObjectName(QStringLiteral("access-card"));
    column->addWidget(accessCard_);

    loginError_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    loginError_->setObjectName(QStringLiteral("login-last-error"));
    loginCard_ = page.card(
        QStringLiteral("Сервер Linux • вход"),
        {loginError_,
         textLabel(QStringLiteral("Новая чистая установка: локальный API http://127.0.0.1:8787 и "
                                  "начальный вход admin/kerbo. После входа мастер поможет создать "
                                  "два собственных пароля. При обновлении прежние пароли этой "
                                  "станции сохраняются; пароль другого компьютера не переносится."),
                   14, theme::kOnSurface, QFont::Normal, true),
         flowRow({page.button(QStringLiteral("Войти в администрирование"),
                              [this] { return this->page().firstLogin(); })},
                 4)});
    loginCard_->setObjectName(QStringLiteral("login-card"));
    column->addWidget(loginCard_);
}

// A non-empty token is the whole test for being signed in. It picks the card to show, and then
// just that card's texts are refreshed, so the hidden card keeps its old ones until a later
// rebuild shows it.
void AccessSection::rebuild() {
    const ServerConsole& api = page().api();
    const bool signedIn = !api.token().isEmpty();
    // isVisibleTo(this) tells whether the card would show if this section did. isVisible() would
    // be false for both cards while the page itself is hidden, and the comparison would then ask
    // for changes that are not needed.
    if (accessCard_->isVisibleTo(this) != signedIn)
        accessCard_->setVisible(signedIn);
    if (loginCard_->isVisibleTo(this) == signedIn)
        loginCard_->setVisible(!signedIn);
    const Json* state = api.state();
    if (signedIn) {
        apiLine_->setText(QStringLiteral("API: ") + api.managementUrl());
        showText(accessError_, api.lastError());
        const bool initial = isTrue(state, "default_password");
        if (defaultWarning_->isVisibleTo(accessCard_) != initial)
            defaultWarning_->setVisible(initial);
        secondButton_->setText(isTrue(state, "secondary_configured")
                                   ? QStringLiteral("Изменить второй пароль")
                                   : QStringLiteral("Настроить второй пароль"));
    } else {
        showText(loginError_, api.lastError());
    }
}

// Asks for the old and the new password, compares the two new entries locally and sends one
// request. Cancelling the form ends the action without an error, while a mismatch throws and
// surfaces through run().
QCoro::Task<> AccessSection::changePassword() {
    Administration& frame = page();
    ServerConsole* api = &frame.api();
    // The labels double as keys: the same strings build the fields, select the entries to wipe and
    // read the values back. They must stay distinct within one form.
    const QString current = QStringLiteral("Текущий пароль");
    const QString next = QStringLiteral("Новый пароль");
    const QString repeat = QStringLiteral("Повтор нового пароля");
    QList<FormField> fields{{current, {}}, {next, {}}, {repeat, {}}};
    FormOptions options{QString(), {current, next, repeat}};
    auto answer =
        co_await frame.form(QStringLiteral("Смена пароля"), std::move(fields), std::move(options));
    // There is also no answer when the page was destroyed while the form was open, since form()
    // then returns nothing.
    if (!answer)
        co_return;
    SecretWipe wipeOnExit;
    wipeOnExit.add(answer->entries, {current, next, repeat});
    if (answer->value(next) != answer->value(repeat))
        throw Failure(kMismatch);
    // No length rule here: the server has its own.
    Json body = Json::object();
    body["old"] = secretUtf8String(answer->value(current));
    body["password"] = secretUtf8String(answer->value(next));
    co_await api->action(QStringLiteral("/change-password"), std::move(body));
}

// Runs in one or two steps. With a second password already set, the current one must first go
// through /unlock, and an exception there ends the action before the next form. Without one, the
// block is skipped and only the setup form appears.
QCoro::Task<> AccessSection::secondPassword() {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    const QString second = QStringLiteral("Второй пароль");
    if (isTrue(api->state(), "secondary_configured")) {
        QList<FormField> confirmFields{{second, {}}};
        FormOptions confirmOptions{QString(), {second}};
        auto confirm = co_await frame->form(QStringLiteral("Подтвердите второй пароль"),
                                            std::move(confirmFields), std::move(confirmOptions));
        if (!confirm)
            co_return;
        SecretWipe wipeConfirm;
        wipeConfirm.add(confirm->entries, {second});
        Json unlock = Json::object();
        unlock["username"] = "admin";
        unlock["password"] = secretUtf8String(confirm->value(second));
        co_await api->action(QStringLiteral("/unlock"), std::move(unlock));
        wipeConfirm.wipeNow();
        // form() answers with nothing when the page has gone; after the /unlock wait the guard has
        // to be asked directly, because the next form is opened on the page.
        if (!frame)
            co_return;
    }
    const QString admin = QStringLiteral("Пароль администратора");
    const QString repeat = QStringLiteral("Повтор второго пароля");
    QList<FormField> fields{{admin, {}}, {second, {}}, {repeat, {}}};
    FormOptions options{QStringLiteral("Минимум 10 символов. Должен отличаться от первого пароля."),
                        {admin, second, repeat}};
    auto answer = co_await frame->form(QStringLiteral("Отдельный пароль управления службами"),
                                       std::move(fields), std::move(options));
    if (!answer)
        co_return;
    SecretWipe wipeOnExit;
    wipeOnExit.add(answer->entries, {admin, second, repeat});
    // Only the two entries are compared here; the ten characters and the difference from the first
    // password, both named in the hint, are not tested in this method.
    if (answer->value(second) != answer->value(repeat))
        throw Failure(kMismatch);
    Json body = Json::object();
    body["admin_password"] = secretUtf8String(answer->value(admin));
    body["password"] = secretUtf8String(answer->value(second));
    co_await api->action(QStringLiteral("/setup-secondary"), std::move(body));
}

TestProfileSection::TestProfileSection(Administration& page, QWidget* parent)
    : AdminSection(page, parent) {
    setObjectName(QStringLiteral("test-profile-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    Card* card = page.card(
        QStringLiteral("Безопасный тестовый профиль"),
        {textLabel(QStringLiteral("Подготавливает ограниченную MQTT-учётную запись и правило "
                                  "архива. Ничего не запускает. После настройки нужен отдельный "
                                  "Старт с логином и вторым паролем."),
                   14, theme::kOnSurface, QFont::Normal, true),
         flowRow({page.button(QStringLiteral("Подготовить тестовый профиль без запуска"),
                              [this] { return prepare(); })},
                 4)});
    card->setObjectName(QStringLiteral("test-profile-card"));
    column->addWidget(card);
}

// Text and button are fixed in the constructor, so there is no server state to redraw.
void TestProfileSection::rebuild() {}

// Runs in a fixed order: form, local checks, /test-client on the server, then the link's settings,
// /client/save and a refresh. The topic and password for the later steps come from the server's
// reply, and an exception at one step stops those after it.
QCoro::Task<> TestProfileSection::prepare() {
    QPointer<Administration> frame(&page());
    // Both pointers are taken up front, because the later steps go on through them even after the
    // page has gone; just the closing message needs the page.
    ServerConsole* api = &frame->api();
    DashboardLink* link = &frame->link();
    const QString hostLabel = QStringLiteral("Адрес MQTT");
    const QString portLabel = QStringLiteral("Порт MQTT");
    QList<FormField> fields{{hostLabel, QStringLiteral("127.0.0.1")},
                            {portLabel, QStringLiteral("18883")}};
    FormOptions options{QStringLiteral("18883 на Mac — проверенный SSH-туннель к Linux:1883. "
                                       "Прямой LAN-listener настраивается отдельно."),
                        {}};
    const auto answer = co_await frame->form(QStringLiteral("Адрес брокера для этого клиента"),
                                             std::move(fields), std::move(options));
    if (!answer)
        co_return;
    // Both local checks come before anything is sent: a bad port or a started
    // copy must not leave a prepared account on the server.
    const int port = parseInteger(answer->value(portLabel));
    if (link->runIntent())
        throw Failure(QStringLiteral("Перед изменением клиента выполните Стоп"));

    // Shared with the action because protect() takes its Action by value and may call it a second
    // time after unlocking; whichever call succeeds stores its reply here. The initial JSON null
    // marks that none did.
    auto reply = std::make_shared<Json>();
    // A named action: GCC 12 destroys a lambda temporary inside an awaited
    // call twice.
    Administration::Action prepareClient = [api, reply]() -> QCoro::Task<> {
        *reply = co_await api->request(QStringLiteral("/test-client"), Json::object());
    };
    // The guard needs no test here: form() gave an answer, so the page was alive, and nothing has
    // been awaited since.
    co_await frame->protect(prepareClient);
    if (reply->is_null())
        co_return; // the second-password dialog was cancelled
    // Tested before configure(), so a reply without a usable topic leaves the link's settings
    // untouched.
    const std::optional<QString> topic = stringMember(*reply, "topic");
    if (!topic || topic->isEmpty())
        throw Failure(QStringLiteral("Сервер не назвал тестовый топик"));
    // Points into *reply and is read again for the save below, so the reply must not be moved from
    // or changed until then.
    const Json* password = memberOf(reply.get(), "password");
    // The link gets a password just when the reply holds a string, while the save passes the
    // member on as it came. A password of 5 gives nullopt here and 5 in the save; a missing one
    // gives nullopt and null.
    const std::optional<QString> clientPassword =
        password && password->is_string()
            ? std::optional<QString>(qstr(password->get<std::string>()))
            : std::nullopt;

    Json settings = Json::object();
    settings["host"] = utf8(answer->value(hostLabel));
    settings["port"] = port;
    settings["tls"] = isTrue(reply.get(), "tls");
    settings["username"] = utf8(stringMember(*reply, "username").value_or(QString()));
    settings["filters"] = Json::array({utf8(*topic)});
    // The inner braces form a key and value pair, so this is an object and not a list. With the
    // topic "lab/t" the filters are ["lab/t"] and the bindings {"test_value": "lab/t"}.
    settings["bindings"] = Json{{"test_value", utf8(*topic)}};
    settings["enabled"] = true;
    co_await link->configure(std::move(settings), clientPassword);
    // Built after configure() has finished, so an exception there means /client/save is not sent.
    Json save = Json::object();
    save["client_id"] = utf8(link->clientId());
    save["password"] = password ? *password : Json();
    co_await api->request(QStringLiteral("/client/save"), std::move(save));
    // The closing text is set last and outlives the action: run() writes its own "Готово" only
    // while the message is still empty.
    co_await api->refresh();
    if (frame)
        frame->setMessage(QStringLiteral("Тестовый профиль подготовлен, работа остановлена. Для "
                                         "запуска нажмите Старт."));
}

} // namespace talvero
