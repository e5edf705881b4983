// The dashboard client card: source, CA, the two switches, the client
// settings dialog and the two test publications.

#include "ui/admin/client_card.h"

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/state_view.h"

#include "common/certificates.h"
#include "common/failures.h"
#include "common/text.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/style/theme.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/segmented_choice.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

namespace talvero {

namespace {

// Edits the profile of the dashboard's own MQTT client, which is separate from the station's
// broker and bridge. Source, CA, the enabled switch and the settings form share one pattern: copy
// the link's settings, change some members, and pass the whole copy with a password to
// configure(). rebuild() then shows what the link holds, so the link is the one source for this
// card. The demo switch acts on the link directly, and the two test publications go out through
// publishTest(). The strings declared first are the values kept under "source" and offered by the
// selector.
const QString kSourceDirect = QStringLiteral("direct");
const QString kSourceLan = QStringLiteral("lan");
const QString kSourceVps = QStringLiteral("vps");

// A text member that is present and not empty; nothing otherwise.
std::optional<QString> presentText(const Json* object, const char* key) {
    const Json* value = memberOf(object, key);
    // A JSON null is treated like a missing member. With the empty check below, missing, null and
    // "" all give nothing, so a caller can fall through to its next choice.
    if (!value || value->is_null())
        return std::nullopt;
    QString text = jsonText(*value);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The station's address inside the VPN, as this computer's VPN service knows
// it, else as the station's configuration says it.
QString stationVpnAddress(const DashboardLink& link, const Json* state) {
    // An empty address from the VPN service does not stop the search; it falls through to the
    // configuration.
    if (auto address = presentText(&link.vpn.status(), "station_address"))
        return *address;
    if (auto address = presentText(memberOf(memberOf(state, "config"), "vpn"), "address"))
        return *address;
    // With neither source naming an address, the built-in default is used, so the VPS choice still
    // gets a host to fill in.
    return QString::fromLatin1(ClientSection::kDefaultStationVpnAddress);
}

// Both test forms take their station id from here, so their topics agree.
QString stationOrSite(const Json* state) {
    return stationId(state, QStringLiteral("site"));
}

// Wall-clock time since the epoch, which can step back when the clock is set. It is used to make
// command ids, not to measure durations.
qint64 nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// Hands the password to the console under the client's id, so the id must be the one the link
// uses. An empty password is sent as it is. The strings are taken by value because a coroutine's
// reference parameters can dangle once it suspends.
QCoro::Task<> saveClientPassword(ServerConsole* api, QString clientId, QString password) {
    Json body = Json::object();
    body["client_id"] = utf8(clientId);
    body["password"] = utf8(password);
    co_await api->request(QStringLiteral("/client/save"), std::move(body));
}

// Builds the widgets once, in the order the card lists them. The VPS and CA notes have fixed
// texts, and rebuild() only shows or hides them.
ClientSection::ClientSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("client-section"));
    statusLine_ = lineLabel(theme::kOnSurface, 14, QFont::DemiBold, true);
    statusLine_->setObjectName(QStringLiteral("client-status"));
    // Each label is paired with the value that chosen() delivers. That value is stored as "source"
    // unchanged, and rebuild() passes it back to setValue(), so both directions must use the same
    // strings.
    source_ = new SegmentedChoice({{QStringLiteral("Локальный"), kSourceDirect},
                                   {QStringLiteral("LAN"), kSourceLan},
                                   {QStringLiteral("VPS"), kSourceVps}});
    page.whileIdle(source_);
    connect(source_, &SegmentedChoice::chosen, this, [this](const QString& value) {
        this->page().run([this, value] { return chooseSource(value); });
        // A refused or failed change shows the link's source again.
        rebuild();
    });
    vpsNote_ = lineLabel(theme::kNote, 13);
    vpsNote_->setObjectName(QStringLiteral("client-vps-note"));
    vpsNote_->setText(QStringLiteral("Соединение идёт к брокеру ГЭС через закрытую сеть. Облачный "
                                     "MQTT-брокер для этого не используется. Нужны VPN и "
                                     "доверенный TLS-сертификат ГЭС."));
    caNote_ = lineLabel(theme::kLive, 13, QFont::Medium);
    caNote_->setObjectName(QStringLiteral("client-ca-note"));
    caNote_->setText(QStringLiteral("CA выбран • проверка имени/IP сертификата включена"));
    enabled_ = new SwitchTile(QStringLiteral("Использовать MQTT-клиент в профиле"));
    enabled_->setObjectName(QStringLiteral("client-enabled-switch"));
    // Stays usable while busy; run() then ignores the press and the switch
    // shows the link's value again.
    connect(enabled_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return useClient(on); });
        rebuild();
    });
    demo_ = new SwitchTile(QStringLiteral("Демонстрационные данные"),
                           QStringLiteral("Выключено: только явно привязанные настоящие теги; нет "
                                          "значения / старше 30 с → «—». Команды физическому "
                                          "оборудованию отсутствуют."));
    demo_->setObjectName(QStringLiteral("client-demo-switch"));
    // Goes straight to the link instead of through run(), so it needs no coroutine and does not
    // wait for other work on the page.
    connect(demo_, &SwitchTile::toggled, this, [this](bool on) { this->page().link().setDemo(on); });

    auto* caption = textLabel(QStringLiteral("Источник одного подключения клиента"), 13,
                              theme::kMuted, QFont::Medium);
    Card* card = page.card(
        QStringLiteral("Подключение дашборда • независимый MQTT-клиент"),
        {statusLine_, caption, source_, vpsNote_,
         buttonRow({page.button(QStringLiteral("Выбрать CA-сертификат клиента"),
                                [this] { return chooseCa(); })}),
         caNote_, enabled_, demo_,
         buttonRow({page.button(QStringLiteral("Настроить клиент"), [this] { return settings(); }),
                    page.button(QStringLiteral("Опубликовать тестовую телеметрию"),
                                [this] { return testTelemetry(); }),
                    page.button(QStringLiteral("Тестовая команда echo (TTL 30 с)"),
                                [this] { return echo(); })}),
         textLabel(QStringLiteral("Клиент может подключаться к любому доступному MQTT-брокеру. Для "
                                  "рабочих сетей используйте TLS и ограниченные ACL. Политика "
                                  "этого этапа разрешает публикации из UI только в тестовые "
                                  "топики."),
                   12, theme::kMuted, QFont::Normal, true)});
    card->setObjectName(QStringLiteral("client-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

// Everything comes from the link and nothing from the station's state, so the card can be filled
// even when the station has not answered.
void ClientSection::rebuild() {
    const DashboardLink& link = page().link();
    const Json& settings = link.settings();
    setLabelText(statusLine_, link.statusText() + QStringLiteral(" • ") +
                                  textOf(&settings, "host", QString()) + QLatin1Char(':') +
                                  textOf(&settings, "port", QString()));
    // A profile without a source is shown as direct.
    source_->setValue(textOf(&settings, "source", kSourceDirect));
    showWidget(vpsNote_, link.usesVps());
    // Tells only that a certificate text is stored in the settings. It does not look at the
    // certificate or the connection.
    showWidget(caNote_, !textOf(&settings, "ca_pem", QString()).isEmpty());
    enabled_->setChecked(isTrue(&settings, "enabled"));
    demo_->setChecked(link.localDemo());
}

// Works on a copy of the settings, so members not named here, such as filters, bindings and the
// CA, survive a change of source.
QCoro::Task<> ClientSection::chooseSource(QString source) {
    QPointer<Administration> frame(&page());
    DashboardLink* link = &frame->link();
    Json settings = link->settings();
    settings["source"] = utf8(source);
    // VPS fills in address, port and TLS; direct fills in the loopback address and port 1883. LAN
    // matches neither branch: it changes the source alone and leaves host and port for the
    // settings form.
    if (source == kSourceVps) {
        settings["host"] = utf8(stationVpnAddress(*link, frame->api().state()));
        settings["port"] = kVpsBrokerPort;
        // The VPS path requires TLS, and settings() enforces the same rule when the form is saved.
        settings["tls"] = true;
    } else if (source == kSourceDirect) {
        settings["host"] = "127.0.0.1";
        settings["port"] = 1883;
    }
    // Only the profile changes: nothing connects until Start.
    co_await link->configure(std::move(settings), link->clientPassword());
}

// The chosen file passes three steps before the settings are copied: the size limit, the
// certificate check and the UTF-8 check. The order matters, as the limit keeps a huge file from
// reaching the parser.
QCoro::Task<> ClientSection::chooseCa() {
    QPointer<Administration> frame(&page());
    DashboardLink* link = &frame->link();
    OpenFileRequest request{QStringLiteral("Доверенный CA ГЭС"),
                            {QStringLiteral("Сертификаты CA (*.pem *.crt)")}};
    const std::optional<QString> path = co_await fileDialogs().openFile(frame, std::move(request));
    // No path means the dialog was closed without a choice, and the stored CA stays.
    if (!frame || !path)
        co_return;
    const QByteArray bytes =
        readChosenFile(*path, kCaFileLimit, QStringLiteral("Сертификат больше 128 КБ"));
    // The file must be what a TLS library trusts, before the link keeps it.
    loadTrustedCertificates(bytes);
    // The text goes into a JSON string, which must be valid UTF-8 to be written out.
    const QString pem = requireUtf8(bytes, QStringLiteral("Файл CA не в кодировке UTF-8"));
    Json settings = link->settings();
    // The certificate's content is stored, not its path. Later changes to the file have no effect
    // until it is chosen again.
    settings["ca_pem"] = utf8(pem);
    co_await link->configure(std::move(settings), link->clientPassword());
}

QCoro::Task<> ClientSection::useClient(bool on) {
    DashboardLink* link = &page().link();
    Json settings = link->settings();
    settings["enabled"] = on;
    // configure() takes the password along with the settings, so the current one is passed back to
    // leave it unchanged.
    co_await link->configure(std::move(settings), link->clientPassword());
}

// Runs in a fixed order: fill the form, decode the answers, configure the link, then hand the
// password to the console.
QCoro::Task<> ClientSection::settings() {
    QPointer<Administration> frame(&page());
    DashboardLink* link = &frame->link();
    ServerConsole* api = &frame->api();
    // A reference into the link, used only to fill the fields. After the form the settings are
    // copied anew, so a change made while it was open is not overwritten by old values.
    const Json& current = link->settings();
    const QString host = QStringLiteral("Адрес брокера");
    const QString port = QStringLiteral("Порт");
    const QString tls = QStringLiteral("TLS true/false");
    const QString login = QStringLiteral("MQTT логин");
    const QString password = QStringLiteral("MQTT пароль");
    const QString filters = QStringLiteral("Фильтры JSON");
    const QString bindings = QStringLiteral("Привязки JSON");
    const Json* filterList = memberOf(&current, "filters");
    const Json* bindingMap = memberOf(&current, "bindings");
    // The password field opens empty, and what is typed is used as it is. Missing filters appear
    // as an empty list and missing bindings as an empty object, so both fields start as valid
    // JSON.
    QList<FormField> fields{
        {host, textOf(&current, "host", QString())},
        {port, textOf(&current, "port", QString())},
        {tls, textOf(&current, "tls", QString())},
        {login, textOf(&current, "username", QString())},
        {password, QString()},
        {filters, filterList ? jsonText(*filterList) : QStringLiteral("[]")},
        {bindings, qstr((bindingMap ? *bindingMap : Json::object())
                            .dump(2, ' ', false, Json::error_handler_t::replace))}};
    FormOptions options{
        QStringLiteral("Пароль только в памяти до закрытия окна. Привязки: t1…t8, stator_temp, "
                       "channel1/2_open_pct, channel1/2_flow_m3_s, turbine_rpm, generator_rpm, "
                       "low_a/b/c (В), high_a/b/c (В), QF1/QS1/QF2/QS2 (0/1). Значение MQTT — "
                       "число в тексте. Пример: {\"t1\":\"scada/site/telemetry/test/t1\"}."),
        {password}};
    const auto answer =
        co_await frame->form(QStringLiteral("Клиент дашборда"), std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    // Every entry is checked before anything changes.
    const int portNumber = parseInteger(answer->value(port));
    Json filterValue = parseEnteredJson(filters, answer->value(filters));
    Json bindingValue = parseEnteredJson(bindings, answer->value(bindings));
    Json settings = link->settings();
    // Saving this form also turns the client on, even if the switch was off before.
    settings["enabled"] = true;
    settings["host"] = utf8(answer->value(host));
    settings["port"] = portNumber;
    // The VPS path is always TLS.
    settings["tls"] = link->usesVps() || enteredTrue(answer->value(tls));
    settings["username"] = utf8(answer->value(login));
    settings["filters"] = std::move(filterValue);
    settings["bindings"] = std::move(bindingValue);
    // Held once because both calls below need the same password: the link for its connection and
    // the console for its record.
    const QString entered = answer->value(password);
    co_await link->configure(std::move(settings), entered);
    // Sent after configure() has finished, so a failure there ends the coroutine before the
    // console is given the password.
    co_await saveClientPassword(api, link->clientId(), entered);
}

QCoro::Task<> ClientSection::testTelemetry() {
    QPointer<Administration> frame(&page());
    DashboardLink* link = &frame->link();
    const QString topic = QStringLiteral("Топик");
    const QString number = QStringLiteral("Число");
    // Station "site" gives "scada/site/telemetry/test/t1" as the proposed topic.
    QString proposal = QStringLiteral("scada/") + stationOrSite(frame->api().state()) +
                       QStringLiteral("/telemetry/test/t1");
    // Only the first filter is considered, and it replaces the proposal when it is a plain topic.
    // "scada/site/telemetry/test/t2" is taken as it stands; "scada/site/telemetry/#" is not,
    // because MQTT forbids wildcards in a topic being published to.
    const Json* filters = memberOf(&link->settings(), "filters");
    if (filters && filters->is_array() && !filters->empty()) {
        const QString first = jsonText(filters->front());
        if (!first.contains(QLatin1Char('#')) && !first.contains(QLatin1Char('+')))
            proposal = first;
    }
    QList<FormField> fields{{topic, proposal}, {number, QStringLiteral("45.2")}};
    FormOptions options{QStringLiteral("Публикация только в тестовое пространство, retain=false."), {}};
    const auto answer =
        co_await frame->form(QStringLiteral("Тестовая публикация"), std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    // Both entries go on as typed text. The number is not parsed here, and the topic is not
    // checked against the test space here.
    link->publishTest(answer->value(topic), answer->value(number));
}

QCoro::Task<> ClientSection::echo() {
    QPointer<Administration> frame(&page());
    DashboardLink* link = &frame->link();
    const QString station = QStringLiteral("ID станции");
    const QString value = QStringLiteral("Тестовое значение");
    QList<FormField> fields{{station, stationOrSite(frame->api().state())},
                            {value, QStringLiteral("echo")}};
    // The command's times are read after this await, so minutes spent in the form do not use up
    // its lifetime.
    const auto answer =
        co_await frame->form(QStringLiteral("Безопасный тест команды"), std::move(fields), FormOptions{});
    if (!frame || !answer)
        co_return;
    // Seconds with millisecond resolution; the lifetime is added to the same
    // number, so the two members differ by exactly the lifetime.
    const double issuedAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    Json command = Json::object();
    // Microseconds make ids from separate presses differ, for example "echo-1700000000250000".
    command["id"] = "echo-" + std::to_string(nowMicroseconds());
    command["issued_at"] = issuedAt;
    // An absolute time, not a duration: issued at 1700000000.25 with a lifetime of 30, it expires
    // at 1700000030.25. A receiver that compares it with its own clock needs that clock to be
    // roughly right.
    command["expires_at"] = issuedAt + kEchoLifetime;
    command["action"] = "test.echo";
    command["value"] = utf8(answer->value(value));
    // Station "site" gives the topic "scada/site/commands/test/echo". The station id is inserted
    // as typed, and the command is sent as JSON text.
    link->publishTest(QStringLiteral("scada/") + answer->value(station) +
                          QStringLiteral("/commands/test/echo"),
                      QString::fromUtf8(dumpJson(command)));
}

} // namespace talvero
