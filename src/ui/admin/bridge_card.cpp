// The bridge card: the outgoing bridge switch, its form with the password
// that an empty entry keeps, and the last history acknowledgement.

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/server_cards.h"
#include "ui/admin/state_view.h"

#include "common/text.h"
#include "services/console.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

// Lets the operator switch the station's outgoing bridge on or off and edit its connection and
// rules. The constructor builds the widgets once; rebuild() then fills the switch, its subtitle
// and the acknowledgement line from the console's state. Both ways of editing take a draft from
// the page, change its "bridge" object and hand the draft to save(), while the displayed state is
// only read. The handlers are coroutines started through the page, and settings() checks its
// QPointer again once the form has closed.
BridgeSection::BridgeSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("bridge-section"));
    bridge_ = new SwitchTile(QStringLiteral("Исходящий мост станции"));
    bridge_->setObjectName(QStringLiteral("bridge-switch"));
    // Shown without the second password; the save asks for it when the station does.
    page.whileIdle(bridge_);
    connect(bridge_, &SwitchTile::toggled, this, [this](bool on) {
        this->page().run([this, on] { return switchBridge(on); });
        // The press has already moved the tile, so it is set back to the state's value at once. It
        // shows the new position only when a later rebuild finds it in the state.
        rebuild();
    });
    ackLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    ackLine_->setObjectName(QStringLiteral("bridge-ack"));
    Card* card = page.card(
        QStringLiteral("Передача другому брокеру / мост"),
        {bridge_,
         textLabel(QStringLiteral("Станция сама подключается к облаку. telemetry/results → out, "
                                  "commands → in. История передаётся отдельно: UUID, "
                                  "подтверждения, повтор и дедупликация. Нужен тот же продукт на "
                                  "принимающем сервере в роли cloud с включённым архивом."),
                   13, theme::kMuted, QFont::Normal, true),
         buttonRow({page.button(QStringLiteral("Настройки удалённого брокера"),
                                [this] { return settings(); })}),
         ackLine_});
    card->setObjectName(QStringLiteral("bridge-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

void BridgeSection::rebuild() {
    const Json* state = page().api().state();
    const Json* bridge = memberOf(memberOf(state, "config"), "bridge");
    bridge_->setChecked(isTrue(bridge, "enabled"));
    // Host and port are joined as one address, so "h" and 8883 give "h:8883" before the fixed
    // note.
    bridge_->setSubtitle(textOf(bridge, "host") + QLatin1Char(':') + textOf(bridge, "port") +
                         QStringLiteral(" • отдельно от клиента дашборда"));
    setLabelText(ackLine_, QStringLiteral("Последнее подтверждение истории: ") +
                               textOf(memberOf(state, "observer"), "last_history_ack",
                                      QStringLiteral("нет")));
}

QCoro::Task<> BridgeSection::switchBridge(bool on) {
    QPointer<Administration> frame(&page());
    Json draft = frame->draft();
    // One member changes; host, port, rules and the rest go back as the draft holds them.
    objectAt(draft, "bridge")["enabled"] = on;
    // No password entered: the station keeps the one it has.
    co_await frame->save(std::move(draft));
}

QCoro::Task<> BridgeSection::settings() {
    QPointer<Administration> frame(&page());
    // Points into the console's state and is read only while the fields are built, before the
    // await. Keep it that way, since the state may be replaced while the form is open.
    const Json* bridge = memberOf(memberOf(frame->api().state(), "config"), "bridge");
    // The labels double as keys: each answer is looked up by the same string that named its field,
    // so they must differ within a form.
    const QString host = QStringLiteral("Адрес");
    const QString port = QStringLiteral("Порт");
    const QString tls = QStringLiteral("TLS true/false");
    const QString ca = QStringLiteral("CA файл");
    const QString user = QStringLiteral("MQTT пользователь");
    const QString password = QStringLiteral("Пароль моста");
    const QString rulesLabel = QStringLiteral("Правила JSON");
    const Json* rules = memberOf(bridge, "rules");
    QList<FormField> fields{
        {host, textOf(bridge, "host", QString())},
        {port, textOf(bridge, "port", QString())},
        {tls, textOf(bridge, "tls", QString())},
        {ca, textOf(bridge, "cafile", QString())},
        {user, textOf(bridge, "username", QString())},
        {password, QString()},
        // A bridge without rules yet starts from an empty list.
        {rulesLabel, qstr((rules ? *rules : Json::array()).dump(2, ' ', false, Json::error_handler_t::replace))}};
    FormOptions options{QStringLiteral("Пустой пароль сохраняет прежний. Нельзя both #. Один "
                                       "фильтр на канал исключает перекрытия. commands/test/# — "
                                       "безопасный тестовый обработчик; оборудование не "
                                       "подключено."),
                        {password}};
    const auto answer =
        co_await frame->form(QStringLiteral("Мост ГЭС → облако"), std::move(fields), std::move(options));
    // The page can be destroyed while the form is open, which clears the QPointer. A form closed
    // without an answer ends here too, with nothing saved.
    if (!frame || !answer)
        co_return;
    // Port and rules are decoded before the draft is touched.
    const int portNumber = parseInteger(answer->value(port));
    Json decoded = parseEnteredJson(rulesLabel, answer->value(rulesLabel));
    Json draft = frame->draft();
    Json& settings = objectAt(draft, "bridge");
    settings["host"] = utf8(answer->value(host));
    settings["port"] = portNumber;
    // Stored as a JSON boolean, and the port above as a number, not as the typed text.
    settings["tls"] = enteredTrue(answer->value(tls));
    settings["cafile"] = utf8(answer->value(ca));
    settings["username"] = utf8(answer->value(user));
    settings["rules"] = std::move(decoded);
    // The password travels beside the draft, not inside its "bridge" object.
    co_await frame->save(std::move(draft), answer->value(password));
}

} // namespace talvero
