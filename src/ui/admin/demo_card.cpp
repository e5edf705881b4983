// The Linux demo card and the join to the station's running demo stream.

#include "ui/admin/demo_card.h"

#include "common/failures.h"
#include "common/text.h"
#include "model/linux_demo.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/client_card.h"
#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace talvero {

namespace {

// A missing or non-text operation matches no value, so both the "running" and the "stopped" test
// fail while the state is unknown. The join button then stays hidden, and the preparation plan
// counts the station as running.
bool operationIs(const Json* state, const char* value) {
    const Json* operation = memberOf(state, "operation");
    return operation && operation->is_string() && operation->get_ref<const std::string&>() == value;
}

// Calls `then` once, on the event loop after the next paint of `widget`, when
// `widget` is still shown then. Nothing happens if it is never painted again.
class AfterNextPaint : public QObject {
public:
    // The watched widget is also the parent, so destroying it destroys this object and drops the
    // pending call. The update() request makes sure that a paint is due even when nothing else on
    // the widget changes.
    AfterNextPaint(QWidget* widget, std::function<void()> then)
        : QObject(widget), widget_(widget), then_(std::move(then)) {
        widget->installEventFilter(this);
        widget->update();
    }

protected:
    // A filter sees the event before the widget does, so the callback can't run here: the frame
    // isn't drawn yet. Returning false lets the paint go on to the widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::Paint && then_) {
            // Removed before the timer is set, so a second paint arriving before the timer fires
            // can't queue a second call.
            widget_->removeEventFilter(this);
            // After the paint has been delivered (and the frame flushed).
            QTimer::singleShot(0, this, [this] {
                auto then = std::move(then_);
                if (widget_ && widget_->isVisible())
                    then();
                deleteLater();
            });
        }
        return false;
    }

private:
    QPointer<QWidget> widget_;
    std::function<void()> then_;
};

} // namespace

// Lays the configured keys over the defaults one by one, so a partial config works and keys
// unknown here survive a later save. For example, {"interval": 2.5} gives enabled false and
// interval 2.5. A null or non-object state entry leaves the plain defaults: disabled, 1 second.
Json DemoSection::demoSettings(const Json* state) {
    Json settings = Json::object();
    settings["enabled"] = false;
    settings["interval"] = 1.0;
    const Json* configured = memberOf(memberOf(state, "config"), "demo");
    if (configured && configured->is_object())
        for (const auto& [key, value] : configured->items())
            settings[key] = value;
    return settings;
}

// The argument decides only requires_stop. The change list and the note are fixed texts that
// describe what prepare() does once the plan is confirmed.
Json DemoSection::preparationPlan(bool stationRuns) {
    Json plan = Json::object();
    plan["changes"] = Json::array({"Выбрать фоновый Linux publisher и локальный брокер",
                                   "Создать отдельного MQTT-пользователя только для чтения demo namespace",
                                   "Привязать T1–T8, статор, два канала, обороты, поток, фазные напряжения "
                                   "и состояния аппаратов",
                                   "Выключить автономную локальную имитацию этого клиента"});
    plan["requires_stop"] = stationRuns;
    plan["note"] = "Мост, TLS, архив и существующие MQTT-пользователи сохраняются. Имитация не "
                   "архивируется автоматически. Ничего не запускается; затем нужен отдельный Старт.";
    return plan;
}

// Builds the widgets once and leaves the state-dependent labels empty; rebuild() fills and shows
// them. The button and switch handlers are coroutines handed to the page, which gives them one
// common way to run.
DemoSection::DemoSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("demo-section"));
    publisher_ = lineLabel(theme::kOnSurface, 14, QFont::DemiBold, true);
    publisher_->setObjectName(QStringLiteral("demo-publisher"));
    topic_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    topic_->setObjectName(QStringLiteral("demo-topic"));
    join_ = page.button(QStringLiteral("Подключиться к работающей Linux-имитации"),
                        [this]() -> QCoro::Task<> { co_await joinRunningDemo(this->page()); });
    join_->setObjectName(QStringLiteral("demo-join"));
    publish_ = new SwitchTile(QStringLiteral("Публиковать имитацию на Linux в рабочем профиле"),
                              QStringLiteral("Выбор сохраняется без запуска. Глобальный Старт/Стоп "
                                             "управляет publisher вместе с выбранными функциями."));
    publish_->setObjectName(QStringLiteral("demo-publish-switch"));
    page.whileIdle(publish_);
    connect(publish_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return publish(on); });
        // A refused or failed change shows the configured position again.
        rebuild();
    });
    buttons_ = buttonRow({page.button(QStringLiteral("Подготовить Linux-имитацию для этого клиента"),
                                      [this] { return prepare(); }),
                          page.button(QStringLiteral("Период публикации Linux"), [this] { return period(); })});
    summary_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    summary_->setObjectName(QStringLiteral("demo-summary"));
    error_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    error_->setObjectName(QStringLiteral("demo-error"));

    Card* card = page.card(
        QStringLiteral("Linux • источник имитации"),
        {textLabel(QStringLiteral("Фоновый publisher Linux → настоящий Mosquitto → VPS/TLS → этот "
                                  "дашборд. Никакого оборудования. В сетевом режиме здесь только "
                                  "просмотр, команды отключены."),
                   14, theme::kOnSurface, QFont::Normal, true),
         publisher_, topic_, join_, publish_, buttons_, summary_, error_});
    card->setObjectName(QStringLiteral("demo-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

// Brings every widget in line with the console's last state and the link, without sending a
// request itself. It can be called repeatedly; the join at its end is held to one run by the
// page's demoJoined flag.
void DemoSection::rebuild() {
    const Administration& frame = page();
    const DashboardLink& link = frame.link();
    const Json* state = frame.api().state();
    const bool signedIn = !frame.api().token().isEmpty();
    const Json settings = demoSettings(state);
    const Json* live = memberOf(state, "demo");

    // Stays null when the publisher has no latest frame; a null or absent number is shown as a
    // dash.
    const Json* sequence = memberOf(memberOf(live, "latest"), "sequence");
    // A stopped publisher reports an empty host name: the line names the server then.
    QString host = textOf(live, "hostname", QString());
    if (host.isEmpty())
        host = QStringLiteral("Linux-сервер");
    setLabelText(publisher_, QStringLiteral("Publisher: ") +
                                 (isTrue(live, "running") ? QStringLiteral("процесс запущен")
                                                          : QStringLiteral("остановлен")) +
                                 QStringLiteral(" • ") +
                                 host +
                                 QStringLiteral(" • seq ") +
                                 (sequence && !sequence->is_null() ? jsonText(*sequence)
                                                                   : QStringLiteral("—")));
    setLabelText(topic_, QStringLiteral("Топик: demo/") +
                             textOf(memberOf(state, "config"), "station", QStringLiteral("<station>")) +
                             QStringLiteral("/snapshot • период ") + textOf(&settings, "interval") +
                             QStringLiteral(" с"));
    // The button needs a signed-in operator, an enabled publisher, a running station and a client
    // that has not been asked to run. The last condition matches the one on which
    // joinRunningDemo() refuses with a failure.
    showWidget(join_, signedIn && isTrue(&settings, "enabled") && operationIs(state, "running") &&
                          !link.runIntent());
    showWidget(publish_, signedIn);
    publish_->setChecked(isTrue(&settings, "enabled"));
    showWidget(buttons_, signedIn);
    const bool demoMode = link.networkDemo();
    showWidget(summary_, demoMode);
    if (demoMode)
        setLabelText(summary_, link.demoSummary());
    // Touches the label only when its text or its visibility is out of step. The second test is
    // true on a mismatch: with an error pending and the label hidden, both sides are false and the
    // label gets shown. isVisibleTo(this) is used because isVisible() would also be false whenever
    // the whole section is hidden.
    if (error_->text() != link.demoError() || error_->isVisibleTo(this) == link.demoError().isEmpty())
        showText(error_, link.demoError());

    // Tested on each rebuild, because the request can be there before the operator has signed in;
    // it waits until a rebuild finds a token.
    if (signedIn && frame.joinRequested() && !frame.demoJoined())
        takeJoinRequest();
}

// The flag is set before anything is scheduled, since another rebuild may come before the paint
// and would otherwise queue the join again.
void DemoSection::takeJoinRequest() {
    Administration& frame = page();
    frame.setDemoJoined(true);
    frame.takeJoin();
    QPointer<Administration> target(&frame);
    // The waiter belongs to the page and its callback captures only a guarded page pointer, so it
    // doesn't depend on this section still existing.
    new AfterNextPaint(&frame, [target] {
        if (!target)
            return;
        Administration* page = target.data();
        page->run([page]() -> QCoro::Task<> {
            // Set ahead of both branches, because the command line asks for this client to join,
            // not for the server to be started or stopped.
            page->setControlServer(false);
            const DashboardLink& link = page->link();
            // A profile that is already on the network demo and meant to run only needs its start
            // confirmed. Going through joinRunningDemo() would fail there, because it refuses a
            // client with a run intent. A client running on some other source does take that
            // branch and gets the refusal as a message.
            if (link.networkDemo() && link.runIntent())
                co_await page->globalRun(QStringLiteral("start"));
            else
                co_await joinRunningDemo(*page);
        });
    });
}

// Saves the whole draft with only its demo part replaced. That part is built from the current
// state, so the interval is kept when the switch changes.
QCoro::Task<> DemoSection::publish(bool on) {
    Administration& frame = page();
    Json config = frame.draft();
    Json demo = demoSettings(frame.api().state());
    demo["enabled"] = on;
    config["demo"] = std::move(demo);
    co_await frame.save(std::move(config));
}

// Asks for the publishing period and saves it in the profile. The label text doubles as the key
// under which the answer is looked up, so the field and the lookup must use the same string.
QCoro::Task<> DemoSection::period() {
    QPointer<Administration> frame(&page());
    const QString label = QStringLiteral("Период, секунды");
    Json demo = demoSettings(frame->api().state());
    QList<FormField> fields{{label, textOf(&demo, "interval")}};
    FormOptions options{QStringLiteral("0,5–5 с. Меняются показания сообщений, не частота кадров анимации."),
                        {}};
    const auto answer = co_await frame->form(QStringLiteral("Частота источника имитации"),
                                             std::move(fields), std::move(options));
    // The page may have been destroyed while the form was open, and a cancelled form gives no
    // answer; nothing is saved in either case.
    if (!frame || !answer)
        co_return;
    // The range is the publisher's to enforce: frames with another period are
    // refused when they arrive.
    demo = demoSettings(frame->api().state());
    // Only the interval comes from the form. The other settings were read again after the wait, so
    // a publisher switched on or off in the meantime is not set back by this save.
    demo["interval"] = parseDecimal(answer->value(label));
    Json config = frame->draft();
    config["demo"] = std::move(demo);
    co_await frame->save(std::move(config));
}

// Works in two stages: the operator confirms the plan, then one protected action fetches the
// stream's parameters, configures the link, stores the client password and refreshes the state. It
// starts nothing.
QCoro::Task<> DemoSection::prepare() {
    QPointer<Administration> frame(&page());
    ServerConsole* api = &frame->api();
    DashboardLink* link = &frame->link();
    // Checked before the plan is shown, because the action replaces the broker, credentials and
    // bindings of the client.
    if (link->runIntent())
        throw Failure(QStringLiteral("Сначала выполните Стоп"));
    // The answer is awaited first and the page pointer tested afterwards, since the page can
    // disappear during the wait. Any operation other than "stopped", an unknown one included,
    // makes the plan say that a stop is required.
    if (!co_await frame->confirmPlan(preparationPlan(!operationIs(api->state(), "stopped"))) || !frame)
        co_return;
    // Set as the action's last step, so the success message below appears only when all steps
    // before it have finished. The action shares ownership of the flag and doesn't rely on this
    // coroutine's locals.
    auto prepared = std::make_shared<bool>(false);
    Administration::Action action = [api, link, prepared]() -> QCoro::Task<> {
        const Json reply = co_await api->request(QStringLiteral("/demo/prepare"), Json::object());
        if (!reply.is_object())
            throw Failure(QStringLiteral("Сервер не вернул параметры Linux-имитации"));
        const Json topic = reply.value("topic", Json(""));
        const QString password = stringMember(reply, "password").value_or(QString());
        // Starts from the link's present settings, so keys not named below keep their values.
        // Fields absent from the reply become empty text, except the port, which falls back to
        // kVpsBrokerPort.
        Json settings = link->settings();
        settings["source"] = "vps";
        settings["vpn_enabled"] = true;
        settings["enabled"] = true;
        settings["host"] = reply.value("host", Json(""));
        settings["port"] = reply.value("port", Json(ClientSection::kVpsBrokerPort));
        settings["tls"] = true;
        settings["ca_pem"] = reply.value("ca_pem", Json(""));
        settings["username"] = reply.value("username", Json(""));
        settings["filters"] = Json::array({topic, reply.value("status_topic", Json(""))});
        settings["demo_topic"] = topic;
        Json bindings = Json::object();
        // Each binding is the snapshot topic, a "#" and the tag. With the topic
        // "demo/st1/snapshot", a tag T1 is bound to "demo/st1/snapshot#T1". A topic that isn't
        // text leaves just "#T1".
        const std::string base = topic.is_string() ? topic.get<std::string>() : std::string();
        for (const char* key : demoTags)
            bindings[key] = base + "#" + key;
        settings["bindings"] = std::move(bindings);
        // The link is configured before the server is told the password, so a failed configure()
        // ends the action with no password saved on the server. Both calls must be given the same
        // password.
        co_await link->configure(std::move(settings), password);
        link->setDemo(false);
        co_await saveClientPassword(api, link->clientId(), password);
        // The opposite of the join: here the Start that follows has to bring up the server's
        // publisher as well as this client.
        api->setControlServer(true);
        co_await api->refresh();
        *prepared = true;
    };
    co_await frame->protect(action);
    if (frame && *prepared)
        frame->setMessage(
            QStringLiteral("Linux-имитация подготовлена. Нажмите Старт и подтвердите отдельный второй пароль."));
}

// The console and the link are taken as plain pointers before the first wait and used after it
// even when the page is gone, so both must outlive the page. The page itself is reached through a
// guarded pointer.
QCoro::Task<> joinRunningDemo(Administration& page) {
    QPointer<Administration> frame(&page);
    ServerConsole* api = &page.api();
    DashboardLink* link = &page.link();
    // Only an explicit false counts; a state without the flag goes on to the form. The join ends
    // here even if the passwords have just been created, and has to be asked for again.
    if (isExactlyFalse(api->state(), "secondary_configured")) {
        co_await page.ensureInitialAccess();
        co_return;
    }
    if (link->runIntent())
        throw Failure(QStringLiteral("Клиент уже запущен; сначала Стоп клиента"));
    const QString loginLabel = QStringLiteral("Логин");
    const QString secondLabel = QStringLiteral("Отдельный второй пароль");
    QList<FormField> fields{{loginLabel, QStringLiteral("admin")}, {secondLabel, QString()}};
    FormOptions options{QStringLiteral("Подписать эту копию на уже работающий read-only поток Linux. "
                                       "Publisher, брокер, архив и TLS не меняются. Второй пароль "
                                       "проверяется заново для этого Старта клиента."),
                        {secondLabel}};
    const auto answer = co_await page.form(QStringLiteral("Подключение и Старт клиента • Linux-имитация"),
                                           std::move(fields), std::move(options));
    if (!frame || !answer)
        co_return;
    Json body = Json::object();
    body["client_id"] = utf8(link->clientId());
    body["username"] = utf8(answer->value(loginLabel));
    body["password"] = utf8(answer->value(secondLabel));
    const Json joined = co_await api->request(QStringLiteral("/demo/join"), std::move(body));
    // A reply that isn't an object is mapped to end() as well, so one test covers a wrong reply
    // and a missing client. The end() comparison has to come first, because dereferencing end() is
    // invalid.
    const auto client = joined.is_object() ? joined.find("client") : joined.end();
    if (client == joined.end() || !client->is_object())
        throw Failure(QStringLiteral("Сервер не вернул настройки клиента для Linux-имитации"));
    // Unlike prepare(), this takes the server's client object as the complete settings and carries
    // nothing over from the link's earlier ones. Source and VPN are then fixed, whatever the reply
    // said about them.
    Json settings = *client;
    settings["source"] = "vps";
    settings["vpn_enabled"] = true;
    co_await link->configure(std::move(settings), stringMember(joined, "client_password"));
    // The server has answered: the link follows whether or not the page is still shown.
    link->setDemo(false);
    // The order matters from here: server control goes off before the start, the intent is
    // recorded after the new settings are in place, and only then are the selected functions
    // started. A failure in configure() therefore leaves the intent unset.
    api->setControlServer(false);
    co_await link->setIntent(true);
    co_await link->startSelected();
    co_await api->refresh();
    if (frame)
        frame->setMessage(QStringLiteral("Подключено к тому же кадру Linux. Откройте «Агрегат ГЭС»."));
}

} // namespace talvero
