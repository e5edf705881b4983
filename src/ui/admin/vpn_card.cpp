// The VPN card: both fact boxes, the channel switch, the server's VPN-side
// switches and broker listener, and the tunnel profiles of both sides.

#include "ui/admin/vpn_card.h"

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/state_view.h"
#include "ui/admin/vps_actions.h"

#include "common/failures.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

namespace talvero {

namespace {

// The operating system's name as the platform reports it to programs.
QString operatingSystemName() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    // The named platforms get a name fixed at build time; any other system reports its kernel type
    // at run time, so this branch keeps the title in `rebuild()` from ending in nothing.
    return QSysInfo::kernelType();
#endif
}

// A member worth a line: present, not null, and not an empty text.
std::optional<QString> present(const Json& status, const char* key) {
    // The three ways a fact can be lacking (no member, a null, an empty text) all end as
    // `nullopt`, so callers have one test to make. A zero is not among them unless its text comes
    // out empty.
    const Json* value = memberOf(&status, key);
    if (!value || value->is_null())
        return std::nullopt;
    QString text = jsonText(*value);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// `absent` replaces a null or an empty text as well as a missing member, so a caller need not tell
// these apart.
QString memberText(const Json& status, const char* key, const QString& absent) {
    return present(status, key).value_or(absent);
}

// The members of a tunnel profile, in their order, with the form's labels.
struct ProfileField {
    const char* key;
    const char* label;
};
// This table drives `networkSettings()` twice: once to fill the form and once to read the answer
// back by label. Each label therefore has to be unique, and a new entry appears in both the form
// and the profile that is sent. `key` is the member name in the status and in the profile.
constexpr ProfileField kProfileFields[] = {
    {"endpoint", "VPS адрес:UDP-порт"},
    {"peer_public_key", "Открытый ключ VPS"},
    {"address", "Адрес этого узла VPN"},
    {"station_address", "Адрес ГЭС VPN"},
    {"hub_address", "Адрес VPS VPN"},
    {"allowed_ips", "Разрешённые адреса /32 через запятую"},
};

QString profileText(const Json& status, const char* key) {
    const Json* value = memberOf(&status, key);
    if (!value || value->is_null())
        return QString();
    if (value->is_array()) {
        QStringList parts;
        for (const Json& entry : *value)
            parts << jsonText(entry);
        return parts.join(QStringLiteral(", "));
    }
    return jsonText(*value);
}

} // namespace

// The last three lines start hidden because their facts are optional; `showStatus()` brings them
// in through `showText()` once there is something to say. Adding the labels to the layout makes
// them children of the box, which then owns them.
FactBox::FactBox(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("fact-box"));
    // Matched by a property, so that a box may carry an object name of its own.
    setProperty("factBox", true);
    // QLabel is itself a QFrame, so a bare `QFrame` selector would draw the border and background
    // around every line inside the box too. The property restricts the rule to the box.
    setStyleSheet(QStringLiteral("QFrame[factBox=\"true\"] { background: #0F2A33; border: 1px solid #1E4540;"
                                 " border-radius: 12px; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(4);
    title_ = lineLabel(theme::kOnSurface, 15, QFont::Bold);
    host_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    state_ = lineLabel(theme::kLive, 14, QFont::Medium);
    endpoint_ = lineLabel(theme::kOnSurface, 13, QFont::Normal, true);
    key_ = lineLabel(theme::kMuted, 12, QFont::Normal, true);
    error_ = lineLabel(theme::kAmber, 12, QFont::Medium, true);
    for (QLabel* line : {title_, host_, state_, endpoint_, key_, error_})
        column->addWidget(line);
    endpoint_->hide();
    key_->hide();
    error_->hide();
}

// Title, host and state lines are written on each call, the host line with substitutes for what is
// missing: an empty status reads "не получен • адрес не назначен". The endpoint, key and error
// lines are built as an empty text when their member is lacking, which also clears what an earlier
// status left there.
void FactBox::showStatus(const QString& title, const Json& status, const QString& line) {
    setLabelText(title_, title);
    setLabelText(host_, memberText(status, "hostname", QStringLiteral("не получен")) +
                            QStringLiteral(" • ") +
                            memberText(status, "address", QStringLiteral("адрес не назначен")));
    setLabelText(state_, line);
    QString endpoint;
    // The byte counters are shown only together with an endpoint. With an endpoint and no counters
    // the line still ends in "0 Б ↓ / 0 Б ↑".
    if (const auto where = present(status, "endpoint"))
        endpoint = QStringLiteral("VPS: ") + *where + QStringLiteral(" • ") +
                   memberText(status, "received", QStringLiteral("0")) + QStringLiteral(" Б ↓ / ") +
                   memberText(status, "sent", QStringLiteral("0")) + QStringLiteral(" Б ↑");
    // The comparison keeps a repeated rebuild with the same status from touching the label; the
    // key and error lines below follow the same rule.
    if (endpoint_->text() != endpoint)
        showText(endpoint_, endpoint);
    const auto key = present(status, "public_key");
    const QString keyText = key ? QStringLiteral("Открытый ключ узла: ") + *key : QString();
    if (key_->text() != keyText)
        showText(key_, keyText);
    const QString error = present(status, "error").value_or(QString());
    if (error_->text() != error)
        showText(error_, error);
}

// Produces a complete profile whatever the state holds, since callers change one or a few members
// and send the whole object back. A stored {"enabled": true} gives `enabled` true with port 8883
// and the other defaults unchanged.
Json VpnSection::serverVpnSettings(const Json* state) {
    Json settings = Json::object();
    settings["enabled"] = false;
    settings["expose_broker"] = false;
    settings["address"] = "192.0.2.2";
    settings["port"] = 8883;
    settings["cafile"] = "";
    settings["certfile"] = "";
    settings["keyfile"] = "";
    // Stored members are laid over the defaults one by one. Members unknown to this function are
    // carried along too, so sending the profile back does not drop them, while a stored null
    // replaces its default. Anything but an object leaves the defaults alone.
    const Json* stored = memberOf(memberOf(state, "config"), "vpn");
    if (stored && stored->is_object())
        for (auto it = stored->begin(); it != stored->end(); ++it)
            settings[it.key()] = it.value();
    return settings;
}

// Only the server has a text of its own for a missing component; for this computer the same status
// goes straight to `VpnLink::describe()`.
QString VpnSection::tunnelLine(const Json& status, bool server) {
    if (server && !isTrue(&status, "installed"))
        return QStringLiteral("Системный компонент на сервере недоступен");
    // One rule for both boxes, this computer's included.
    return VpnLink::describe(status);
}

// Spaces around an entry and empty entries are dropped, while order and duplicates are kept. The
// /32 form is not checked here. An empty text gives an empty array, not null.
Json VpnSection::allowedAddresses(const QString& text) {
    Json addresses = Json::array();
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (!address.isEmpty())
            addresses.push_back(utf8(address));
    }
    return addresses;
}

// Builds the widgets once, without reading any state; texts that depend on it, visibility and
// switch positions come from `rebuild()`. The widgets are created without a parent and handed to
// the card or to a button row.
VpnSection::VpnSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("vpn-section"));
    local_ = new FactBox;
    local_->setObjectName(QStringLiteral("local-vpn-box"));
    server_ = new FactBox;
    server_->setObjectName(QStringLiteral("server-vpn-box"));

    channel_ = new SwitchTile(QStringLiteral("Использовать защищённый канал управления на этом компьютере"),
                              QStringLiteral("Канал можно подключить до входа. Стоп выключает рабочие "
                                             "функции, но сохраняет защищённое управление."));
    channel_->setObjectName(QStringLiteral("vpn-channel-switch"));
    page.whileIdle(channel_);
    // `rebuild()` puts the switch back to what the link reports instead of what was clicked, so a
    // change that was refused does not stay on display. `this->page()` is spelled out because the
    // constructor's parameter `page` hides the method of that name.
    connect(channel_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return useChannel(on); });
        rebuild();
    });
    httpsLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    httpsLine_->setObjectName(QStringLiteral("vpn-https"));
    controlError_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    controlError_->setObjectName(QStringLiteral("vpn-control-error"));
    controlError_->hide();
    serverControl_ = new SwitchTile(
        QStringLiteral("Поддерживать защищённое управление через VPS на Linux"),
        QStringLiteral("Минимальный HTTPS API и сеть остаются доступны после Стоп. Брокер, архив и "
                       "мост управляются отдельно."));
    serverControl_->setObjectName(QStringLiteral("vpn-server-switch"));
    page.whileIdle(serverControl_);
    // The switch only asks for a change: `switchServer()` goes through a plan and a confirmation,
    // and until the state reports the new value `rebuild()` shows the stored one.
    connect(serverControl_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return switchServer("enabled", on); });
        rebuild();
    });
    exposeBroker_ = new SwitchTile(QStringLiteral("Предоставлять MQTT ГЭС через VPN с TLS"));
    exposeBroker_->setObjectName(QStringLiteral("vpn-expose-switch"));
    page.whileIdle(exposeBroker_);
    connect(exposeBroker_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return switchServer("expose_broker", on); });
        rebuild();
    });
    serverButtons_ = buttonRow(
        {page.button(QStringLiteral("TLS и адрес брокера в VPN"), [this] { return brokerListener(); }),
         page.button(QStringLiteral("VPN-профиль Linux-сервера"),
                     [this] { return networkSettings(true); })});
    // Turns a free function taking the page into a button action. The page is held weakly, so an
    // action started after the page is gone does nothing instead of following a dead reference.
    QPointer<Administration> frame(&page);
    auto vps = [frame](QCoro::Task<> (*action)(Administration&)) -> Administration::Action {
        return [frame, action]() -> QCoro::Task<> {
            if (frame)
                co_await action(*frame);
        };
    };
    // This row stays a local variable because it is visible with or without a sign-in;
    // `serverButtons_` and `vpsTestButtons_` are members so that `rebuild()` can hide them.
    auto* localButtons = buttonRow(
        {page.button(QStringLiteral("VPN-профиль этого компьютера"),
                     [this] { return networkSettings(false); }),
         page.button(QStringLiteral("Проверить фактический статус"), [this] { return checkStatus(); }),
         page.button(QStringLiteral("Подключиться к управлению ГЭС через VPS"),
                     vps(&connectVpsManagement))});
    vpsTestButtons_ =
        buttonRow({page.button(QStringLiteral("Подготовить проверку MQTT через VPS"), vps(&prepareVpsTest)),
                   page.button(QStringLiteral("Проверить MQTT и архив через VPS"), vps(&verifyVpsTest))});

    // The order of this list is the order on the card. Every widget made above has to be in it, or
    // it would be left without a place and an owner.
    Card* card = page.card(
        QStringLiteral("Доступ через VPS • защищённая сеть"),
        {textLabel(QStringLiteral("ГЭС → VPS ← клиент"), 16, theme::kOnSurface, QFont::Bold),
         textLabel(QStringLiteral("Удалённый клиент обращается к брокеру ГЭС. VPS маршрутизирует "
                                  "трафик; облачный брокер и архив для этого режима не нужны. "
                                  "Существующий мост остаётся независимым."),
                   14, theme::kOnSurface, QFont::Normal, true),
         local_, server_, channel_, httpsLine_, controlError_, serverControl_, exposeBroker_,
         serverButtons_, localButtons, vpsTestButtons_,
         textLabel(QStringLiteral("Канал управления остаётся включён после Стоп; MQTT-клиент, "
                                  "архив, мост и брокер при этом остановлены. Handshake "
                                  "подтверждает связь с VPS, но не MQTT-соединение с ГЭС. Состояние "
                                  "MQTT показано отдельно в клиенте. WireGuard завершается на VPS: "
                                  "защита содержимого от VPS обеспечивается MQTT TLS между клиентом "
                                  "и ГЭС. Системные журналы и метаданные VPS могут сохраняться."),
                   12, theme::kMuted, QFont::Normal, true)});
    card->setObjectName(QStringLiteral("vpn-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

// Reads the link and the last station state anew and keeps nothing between calls. The part about
// this computer is filled in regardless of sign-in, as the channel can be used before it; the
// server's box, HTTPS line, switches and buttons depend on a token being held.
void VpnSection::rebuild() {
    const Administration& frame = page();
    const DashboardLink& link = frame.link();
    const Json* state = frame.api().state();
    const bool signedIn = !frame.api().token().isEmpty();

    local_->showStatus(QStringLiteral("Этот компьютер • ") + operatingSystemName(), link.vpn.status(),
                       link.vpn.description());
    showWidget(server_, signedIn);
    if (signedIn) {
        // A signed-in page may not have a tunnel report yet. The empty object then lacks
        // `installed`, so `tunnelLine()` names the server component as unavailable.
        const Json* reported = memberOf(state, "vpn");
        const Json status = reported && reported->is_object() ? *reported : Json::object();
        server_->showStatus(QStringLiteral("Linux-сервер • ") + stationId(state, QStringLiteral("ожидание")),
                            status, tunnelLine(status, true));
    }
    channel_->setChecked(link.vpnEnabled());

    const Json* control = memberOf(state, "control");
    const Json* https = memberOf(control, "https");
    showWidget(httpsLine_, signedIn);
    if (signedIn) {
        // Address and running state are judged separately: a known address can stand beside "не
        // запущен", and a missing, null or empty one reads "ожидает подключения".
        const Json* url = memberOf(https, "url");
        const QString address = url && !url->is_null() && !jsonText(*url).isEmpty()
                                    ? jsonText(*url)
                                    : QStringLiteral("ожидает подключения");
        setLabelText(httpsLine_, QStringLiteral("HTTPS API ГЭС: ") + address + QStringLiteral(" • ") +
                                     (isTrue(https, "running")
                                          ? QStringLiteral("listener запущен, сохраняется после Стоп")
                                          : QStringLiteral("не запущен")));
    }
    // Unlike the lines around it, this one does not look at the sign-in: it follows the state
    // alone and empties when the error is gone.
    const Json* controlError = memberOf(control, "error");
    const QString error =
        controlError && !controlError->is_null() ? jsonText(*controlError) : QString();
    if (controlError_->text() != error)
        showText(controlError_, error);

    // The merged settings rather than the raw state are used, so both switches read off and the
    // subtitle has an address even when the station has stored nothing.
    const Json settings = serverVpnSettings(state);
    // The casts give the braced list a single element type; without them the mix of `SwitchTile*`
    // and `QWidget*` would not compile.
    for (QWidget* serverOnly : {static_cast<QWidget*>(serverControl_),
                                static_cast<QWidget*>(exposeBroker_), serverButtons_, vpsTestButtons_})
        showWidget(serverOnly, signedIn);
    serverControl_->setChecked(isTrue(&settings, "enabled"));
    exposeBroker_->setChecked(isTrue(&settings, "expose_broker"));
    exposeBroker_->setSubtitle(textOf(&settings, "address", QString()) +
                               QStringLiteral(":8883 • дополнительно к основному listener"));
}

// `configure()` takes the settings as a whole along with the password, so the current values of
// both are passed back with one member changed.
QCoro::Task<> VpnSection::useChannel(bool on) {
    DashboardLink* link = &page().link();
    Json settings = link->settings();
    settings["vpn_enabled"] = on;
    co_await link->configure(std::move(settings), link->clientPassword());
}

// `key` is kept as a bare pointer across the await, so it has to be a string literal or something
// else that outlives the task; both callers pass literals.
QCoro::Task<> VpnSection::switchServer(const char* key, bool on) {
    Json settings = serverVpnSettings(page().api().state());
    settings[key] = on;
    co_await serverVpn(std::move(settings));
}

// Edits four texts of the server profile and leaves the switches and port as stored. The result
// takes the same plan, confirmation and apply path as the switches.
QCoro::Task<> VpnSection::brokerListener() {
    QPointer<Administration> frame(&page());
    const Json current = serverVpnSettings(frame->api().state());
    struct Entry {
        const char* key;
        QString label;
    };
    // The label doubles as the key under which the answer is read, so both loops go through this
    // one array.
    const Entry entries[] = {{"address", QStringLiteral("VPN-адрес ГЭС")},
                             {"cafile", QStringLiteral("CA файл на ГЭС")},
                             {"certfile", QStringLiteral("Сертификат на ГЭС")},
                             {"keyfile", QStringLiteral("Закрытый ключ на ГЭС")}};
    QList<FormField> fields;
    for (const Entry& entry : entries)
        fields.append({entry.label, textOf(&current, entry.key, QString())});
    FormOptions options{QStringLiteral("Дополнительный listener использует только VPN-адрес и порт "
                                       "8883. Проверка сертификата, MQTT-учётные записи и ACL "
                                       "сохраняются."),
                        {}};
    const auto answer = co_await frame->form(QStringLiteral("MQTT ГЭС в защищённой сети"),
                                             std::move(fields), std::move(options));
    // The page may have been destroyed while the form was open; an empty answer means there is
    // nothing to apply.
    if (!frame || !answer)
        co_return;
    // The settings are read again after the form, as the state may have been refreshed while it
    // was open. Only the four edited members are replaced, so a switch changed meanwhile keeps its
    // new value.
    Json settings = serverVpnSettings(frame->api().state());
    for (const Entry& entry : entries)
        settings[entry.key] = utf8(answer->value(entry.label));
    co_await serverVpn(std::move(settings));
}

// Asks the station for a plan, has it confirmed, then applies it under `protect()`. Nothing is
// applied if the page goes away or the plan is declined.
QCoro::Task<> VpnSection::serverVpn(Json settings) {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    Json request = Json::object();
    // Copied, not moved: the same settings are needed again for the apply request.
    request["profile"] = settings;
    const Json plan = co_await api->request(QStringLiteral("/vpn/plan"), std::move(request));
    if (!frame)
        co_return;
    const bool confirmed = co_await frame->confirmPlan(plan);
    if (!frame || !confirmed)
        co_return;
    // The apply request repeats the planned profile and names the plan by its id, which ties what
    // is applied to what was confirmed. A plan without an id sends null.
    Json apply = Json::object();
    apply["profile"] = std::move(settings);
    apply["plan_id"] = plan.value("plan_id", Json());
    // Named before the await: GCC 12 misplaces a lambda temporary inside one.
    Administration::Action action = [api, apply]() -> QCoro::Task<> {
        co_await api->action(QStringLiteral("/vpn/apply"), apply);
    };
    co_await frame->protect(std::move(action));
}

// One flow for two targets: the server's profile is planned and applied through the station API,
// this computer's through the local VPN service. Status check, form and confirmation are shared.
QCoro::Task<> VpnSection::networkSettings(bool server) {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    DashboardLink* link = &frame->link();
    // A server report that is missing or not an object leaves the status empty, which then fails
    // the `installed` check below instead of opening a form with blank fields.
    Json status = Json::object();
    if (server) {
        const Json* reported = memberOf(api->state(), "vpn");
        if (reported && reported->is_object())
            status = *reported;
    } else {
        status = link->vpn.status();
    }
    if (!isTrue(&status, "installed"))
        throw Failure(QStringLiteral("Сначала установите системный сетевой компонент на выбранном "
                                     "компьютере"));
    QList<FormField> fields;
    for (const ProfileField& field : kProfileFields)
        fields.append({QString::fromUtf8(field.label), profileText(status, field.key)});
    FormOptions options{QStringLiteral("Приватный ключ остаётся на этом устройстве. Для нового "
                                       "устройства нужен отдельный ключ и регистрация на VPS. Только "
                                       "адреса /32; весь интернет не перенаправляется."),
                        {}};
    const auto answer = co_await frame->form(server ? QStringLiteral("VPN на Linux-сервере")
                                                    : QStringLiteral("VPN на этом компьютере"),
                                             std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    Json profile = Json::object();
    for (const ProfileField& field : kProfileFields) {
        const QString text = answer->value(QString::fromUtf8(field.label));
        // `string_view` makes this a comparison of text; `==` on two `const char*` would compare
        // addresses. Only `allowed_ips` becomes an array, and the other branch is wrapped in
        // `Json` so that both have one type.
        profile[field.key] = std::string_view(field.key) == "allowed_ips" ? allowedAddresses(text)
                                                                          : Json(utf8(text));
    }
    Json request = Json::object();
    // A copy again, because the profile is moved into the apply request after the confirmation.
    request["profile"] = profile;
    Json plan;
    if (server)
        plan = co_await api->request(QStringLiteral("/vpn/network/plan"), std::move(request));
    else
        plan = co_await link->vpn.request(QStringLiteral("plan"), request);
    // A stop here cuts the transport of the system VPN profile.
    plan["requires_transport_disconnect"] = isTrue(&plan, "requires_stop");
    // Checked only here, since the request above uses `api` and `link`, not the page. The
    // confirmation is the next step that needs it.
    if (!frame)
        co_return;
    const bool confirmed = co_await frame->confirmPlan(plan);
    if (!frame || !confirmed)
        co_return;
    Json apply = Json::object();
    apply["profile"] = std::move(profile);
    apply["plan_id"] = plan.value("plan_id", Json());
    if (server) {
        // The action takes the API pointer and the request by value, as it must not depend on this
        // function's locals or on the page.
        Administration::Action action = [api, apply]() -> QCoro::Task<> {
            co_await api->action(QStringLiteral("/vpn/network/apply"), apply);
        };
        co_await frame->protect(std::move(action));
        co_return;
    }
    Administration::Action action = [api, link, apply]() -> QCoro::Task<> {
        // Changing this computer's tunnel also needs the station's consent. It is asked for first,
        // so a failure thrown here ends the action before the local service is told to apply
        // anything.
        co_await api->request(QStringLiteral("/settings/authorize"), Json::object());
        // Checked after the authorisation: a started copy keeps its tunnel.
        if (link->runIntent())
            throw Failure(QStringLiteral("Сначала выполните Стоп этой копии"));
        co_await link->vpn.request(QStringLiteral("apply"), apply);
    };
    co_await frame->protect(std::move(action));
}

// The local service is refreshed before the station, and a failure of the first skips the second.
// The API pointer is taken before the first await, so the page is not touched once it may be gone.
QCoro::Task<> VpnSection::checkStatus() {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    co_await frame->link().vpn.refresh();
    co_await api->refresh();
}

} // namespace talvero
