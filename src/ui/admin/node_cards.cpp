// The service error card and the node card with its identity and role forms.

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/server_cards.h"
#include "ui/admin/state_view.h"

#include "services/console.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

namespace {

// Passing `section` to the constructor installs the layout and gives the section ownership of it.
// Zero margins keep the card flush with the section's edges.
QVBoxLayout* sectionColumn(QWidget* section) {
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    return column;
}

} // namespace

// The result points into the state document and is valid only as long as that document, so callers
// fetch it anew and do not hold it across an await.
const Json* configOf(const Administration& page) {
    return memberOf(page.api().state(), "config");
}

ServiceErrorSection::ServiceErrorSection(Administration& page, QWidget* parent)
    : AdminSection(page, parent) {
    setObjectName(QStringLiteral("service-error-section"));
    text_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    text_->setObjectName(QStringLiteral("service-error"));
    Card* card = page.card(QStringLiteral("Ошибка службы"), {text_});
    card->setObjectName(QStringLiteral("service-error-card"));
    sectionColumn(this)->addWidget(card);
    // Hidden until a rebuild() finds an error text.
    setVisible(false);
}

void ServiceErrorSection::rebuild() {
    const Json* error = memberOf(page().api().state(), "error");
    // The type is tested first because get<std::string>() throws on anything but a string. A
    // missing, null or non-string error reads as empty, the same as an empty string.
    const QString text = error && error->is_string() ? qstr(error->get<std::string>()) : QString();
    setLabelText(text_, text);
    showWidget(this, !text.isEmpty());
}

NodeSection::NodeSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("node-section"));
    identityLine_ = lineLabel(theme::kOnSurface, 15, QFont::DemiBold, true);
    identityLine_->setObjectName(QStringLiteral("node-identity"));
    // The button handlers return their task to the page instead of dropping it, so a failure
    // thrown in identity() or role() can reach whoever awaits the task.
    Card* card = page.card(
        QStringLiteral("Узел и назначение обмена"),
        {identityLine_,
         buttonRow({page.button(QStringLiteral("Настроить ID узла"), [this] { return identity(); })}),
         textLabel(QStringLiteral("ID сохраняется при перезапуске. Изменение — только явно при "
                                  "остановленной работе. Назначение cloud включает приём истории; "
                                  "сервер и клиент остаются независимыми функциями."),
                   13, theme::kMuted, QFont::Normal, true),
         buttonRow({page.button(QStringLiteral("Выбрать назначение"), [this] { return role(); })})});
    card->setObjectName(QStringLiteral("node-card"));
    sectionColumn(this)->addWidget(card);
}

void NodeSection::rebuild() {
    const Json* config = configOf(page());
    // textOf() accepts a null config, so before a configuration is there the line reads "ID: —   •
    // роль: —".
    setLabelText(identityLine_, QStringLiteral("ID: ") + textOf(config, "station") +
                                    QStringLiteral("   •   роль: ") + textOf(config, "role"));
}

QCoro::Task<> NodeSection::identity() {
    QPointer<Administration> frame(&page());
    // The form is part of the protected action: after the second password it
    // opens again, with what the station reports by then.
    // Named before the await: GCC 12 misplaces a lambda temporary inside one.
    Administration::Action action = [frame]() -> QCoro::Task<> {
        // The action may run later than the click, when the page is already gone; nothing is sent
        // then.
        if (!frame)
            co_return;
        // Taken while the page is known to exist: the request after the form goes through this
        // pointer and not through `frame`, which may be null by then.
        ServerConsole* api = &frame->api();
        // Serves as both the caption and the key under which the answer is read back.
        const QString label = QStringLiteral("Уникальный ID");
        // An empty default replaces the usual "—", so that the dash cannot be submitted as an ID.
        QList<FormField> fields{{label, textOf(configOf(*frame), "station", QString())}};
        FormOptions options{QStringLiteral("Только при остановленной работе. ID должен быть "
                                           "уникальным. Привязки scada/<ID>/ обновятся, прежние "
                                           "записи архива сохранят происхождение. Контроллеры и "
                                           "облачные ACL могут требовать отдельного обновления."),
                            {}};
        const auto answer = co_await frame->form(QStringLiteral("Идентификатор узла"),
                                                 std::move(fields), std::move(options));
        if (!answer)
            co_return;
        Json body = Json::object();
        body["station"] = utf8(answer->value(label));
        co_await api->action(QStringLiteral("/identity"), std::move(body));
    };
    // The captured `frame` lives in the closure and not in the coroutine's own frame, so the
    // Action object has to exist until the task it started has finished.
    co_await frame->protect(std::move(action));
}

QCoro::Task<> NodeSection::role() {
    QPointer<Administration> frame(&page());
    const QString label = QStringLiteral("Роль station или cloud");
    QList<FormField> fields{{label, textOf(configOf(*frame), "role", QString())}};
    const auto answer =
        co_await frame->form(QStringLiteral("Роль сервера"), std::move(fields), FormOptions{});
    // The page may have been destroyed while the form was open, and both the draft and the save
    // need it. A cancelled form saves nothing.
    if (!frame || !answer)
        co_return;
    // The server decides which roles exist.
    Json draft = frame->draft();
    // Only this member changes; the configuration is stored whole, so the rest of the draft must
    // stay in place. The draft is taken after the form closes, so it does not date from before the
    // wait.
    draft["role"] = utf8(answer->value(label));
    co_await frame->save(std::move(draft));
}

} // namespace talvero
