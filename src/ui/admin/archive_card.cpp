// The archive card: the service switch, the file and its counts, retention,
// the recording rules with their rows, and the records viewer.

#include "ui/admin/admin_input.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/server_cards.h"
#include "ui/admin/state_view.h"
#include "ui/admin/viewer_dialogs.h"

#include "common/failures.h"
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

// Shows the archive part of the station state and turns the operator's edits into
// whole-configuration saves. rebuild() copies the state into the switch, lines and rule rows. An
// edit runs through the page's run(), may ask for values in a form, then takes a new draft(),
// changes a few keys in it and passes it to save(); nothing in the shown state is modified. The
// service switch differs: it posts to /services. Rule rows know just their position, so ruleAt()
// checks that position against the draft before use.
const QString kFilterLabel = QStringLiteral("MQTT фильтр");
// Both labels also serve as keys: answers are looked up by the label of their field, so the form
// and the lookup must use the same constant.
const QString kPathLabel = QStringLiteral("Путь тега");

// The rule at `index` of a draft's rule list. The list may have changed since
// the row was shown; a rule that is gone is not silently replaced by another.
Json& ruleAt(Json& draft, int index) {
    Json& rules = arrayAt(objectAt(draft, "archive"), "rules");
    // The negative test comes before the cast, which would turn -1 into a huge number. With three
    // rules, index 3 fails here as well. The object test matters because callers set named keys on
    // the result, and that would throw a less readable error on another JSON type.
    if (index < 0 || std::size_t(index) >= rules.size() || !rules[std::size_t(index)].is_object())
        throw Failure(QStringLiteral("Правило архива изменилось на сервере; проверьте список и "
                                     "повторите"));
    // The reference points into the caller's draft and is valid until that draft is moved or its
    // rule list changes.
    return rules[std::size_t(index)];
}

QCoro::Task<> switchArchive(QPointer<Administration> frame, bool on) {
    // The page must exist when this starts. The client pointer is taken now, so the action below
    // does not need the page.
    ServerConsole* api = &frame->api();
    Json body = Json::object();
    body["service"] = "archive";
    body["enabled"] = on;
    // Named before the await: GCC 12 misplaces a lambda temporary inside one.
    Administration::Action action = [api, body]() -> QCoro::Task<> {
        // The captures of a coroutine lambda live in the lambda object, not in the coroutine. The
        // action is therefore moved into protect(), which takes it by value, and body is captured
        // as a copy so that a second attempt after unlocking sends the same request.
        co_await api->action(QStringLiteral("/services"), body);
    };
    co_await frame->protect(std::move(action));
}

} // namespace

void archiveRule(ListRow* row, const Json& rule) {
    const bool save = isTrue(&rule, "save");
    // setChecked() does not emit clicked(), the signal that makeRuleRow() listens to, so bringing
    // a row up to date does not start a save.
    if (row->toggle() && row->toggle()->isChecked() != save)
        row->toggle()->setChecked(save);
    row->setTitle(textOf(&rule, "filter", QString()));
    row->setSubtitle(QStringLiteral("Сохранять: ") + (save ? QStringLiteral("да") : QStringLiteral("нет")) +
                     QStringLiteral(" · Путь тега: ") + textOf(&rule, "path", QString()));
}

ArchiveSection::ArchiveSection(Administration& page, QWidget* parent) : AdminSection(page, parent) {
    setObjectName(QStringLiteral("archive-section"));
    service_ = new SwitchTile(QStringLiteral("Использовать архив в профиле"));
    service_->setObjectName(QStringLiteral("archive-switch"));
    connect(service_, &SwitchTile::toggled, this, [this](bool on) {
        QPointer<Administration> frame(&this->page());
        frame->run([frame, on] { return switchArchive(frame, on); });
        // This puts the switch back to the stored value at once. It shows the new position when
        // the state reports it, and a refused or cancelled request leaves no wrong position
        // behind.
        rebuild();
    });
    fileLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    fileLine_->setObjectName(QStringLiteral("archive-file"));
    bufferFull_ = lineLabel(theme::kSalmon, 14, QFont::DemiBold);
    bufferFull_->setObjectName(QStringLiteral("archive-buffer-full"));
    // The text is fixed; rebuild() decides whether the line is shown.
    bufferFull_->setText(
        QStringLiteral("Архив заполнен или writer недоступен: новые сообщения не подтверждаются."));
    countsLine_ = lineLabel(theme::kOnSurface, 14);
    countsLine_->setObjectName(QStringLiteral("archive-counts"));
    // Rows are made on demand by the list and receive their position, which stays bound into their
    // click handlers.
    rules_ = new RowList([this](int index) { return makeRuleRow(index); });
    rules_->setObjectName(QStringLiteral("archive-rules"));

    Card* card = page.card(
        QStringLiteral("Архив / база данных • SQLite"),
        {service_, fileLine_, bufferFull_, countsLine_,
         textLabel(QStringLiteral("Основной архив и журнал — SQLite в режиме WAL, "
                                  "synchronous=FULL. Все записи выполняет один отдельный серверный "
                                  "процесс. Неподтверждённые записи не удаляются по сроку."),
                   13, theme::kMuted, QFont::Normal, true),
         buttonRow({page.button(QStringLiteral("Срок и лимит хранения"), [this] { return retention(); })}),
         rules_,
         buttonRow({page.button(QStringLiteral("Добавить топик / фильтр"), [this] { return addRule(); }),
                    page.button(QStringLiteral("Посмотреть SQLite-архив"), [this] { return records(); })})});
    card->setObjectName(QStringLiteral("archive-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(card);
}

ListRow* ArchiveSection::makeRuleRow(int index) {
    auto* row = new ListRow(true);
    // The toggle is registered once, when the row is made, and from then on the page disables it
    // during actions.
    page().whileIdle(row->toggle());
    // A row stands for the rule at its position in the list.
    connect(row->toggle(), &QAbstractButton::clicked, this, [this, index](bool on) {
        page().run([this, index, on] { return recordRule(index, on); });
        // As with the service switch, the toggle returns to the stored value until the save is
        // reflected in the state.
        rebuild();
    });
    QToolButton* edit = row->addIcon(Glyph::Edit, QStringLiteral("Изменить привязку архива"));
    connect(edit, &QToolButton::clicked, this,
            [this, index] { page().run([this, index] { return editRule(index); }); });
    QToolButton* remove = row->addIcon(Glyph::Delete, QStringLiteral("Удалить привязку архива"));
    connect(remove, &QToolButton::clicked, this,
            [this, index] { page().run([this, index] { return removeRule(index); }); });
    return row;
}

void ArchiveSection::rebuild() {
    const Administration& frame = page();
    // The state can be null here, and so can each part looked up from it; the helpers are passed
    // these nulls directly, and the rule count below then becomes 0.
    const Json* state = frame.api().state();
    const Json* config = memberOf(state, "config");
    const Json* process = memberOf(state, "archive");
    const Json* observer = memberOf(state, "observer");

    service_->setChecked(isTrue(config, "archive_enabled"));
    service_->setSubtitle(
        QStringLiteral("SQLite: ") +
        (isTrue(process, "running") ? QStringLiteral("работает") : QStringLiteral("остановлена")) +
        QStringLiteral(" • writer: ") +
        (isTrue(observer, "archive_ready") ? QStringLiteral("готов") : QStringLiteral("ожидает")));
    // The service switch needs a configured second password as well as an idle page. That is why
    // it is not given to whileIdle(), which would enable it on idleness alone.
    const bool enabled = !frame.busy() && isTrue(state, "secondary_configured");
    if (service_->isEnabled() != enabled)
        service_->setEnabled(enabled);
    setLabelText(fileLine_, QStringLiteral("Файл SQLite: ") + textOf(process, "directory") +
                                QStringLiteral(" • ") + textOf(process, "size_mb") +
                                QStringLiteral(" МБ"));
    showWidget(bufferFull_, isTrue(observer, "buffer_full"));
    setLabelText(countsLine_, QStringLiteral("Архив: ") + textOf(process, "records") +
                                  QStringLiteral(" записей, ") + textOf(process, "events") +
                                  QStringLiteral(" событий. Неподтверждённая история: ") +
                                  textOf(state, "pending_history") + QStringLiteral("."));

    const Json* rules = memberOf(memberOf(config, "archive"), "rules");
    // A missing or malformed rule list counts as empty, so the loop below does not index into it.
    const int count = rules && rules->is_array() ? int(rules->size()) : 0;
    // The rows must exist before they are filled. With two rules, rows 0 and 1 show rules 0 and 1,
    // so a row may show a different rule after the list changes.
    rules_->setCount(count);
    for (int i = 0; i < count; ++i)
        archiveRule(rules_->row(i), (*rules)[std::size_t(i)]);
}

QCoro::Task<> ArchiveSection::retention() {
    QPointer<Administration> frame(&page());
    // This pointer leads into the current state and is read just to fill the form. It must not be
    // used after the await, when the state may have been replaced.
    const Json* archive = memberOf(configOf(*frame), "archive");
    const QString days = QStringLiteral("Дней");
    const QString limit = QStringLiteral("Лимит МБ");
    QList<FormField> fields{{days, textOf(archive, "days", QString())},
                            {limit, textOf(archive, "max_mb", QStringLiteral("1024"))}};
    // The range is the server's rule; the note tells it.
    FormOptions options{QStringLiteral("Лимит: 16–102400 МБ. При заполнении writer прекращает "
                                       "подтверждать новые QoS1-сообщения; требуется освободить "
                                       "место или увеличить лимит. Брокер имеет собственные "
                                       "пределы очереди."),
                        {}};
    const auto answer =
        co_await frame->form(QStringLiteral("Хранение архива"), std::move(fields), std::move(options));
    // The page may have been closed while the dialog was open, or the dialog cancelled; in both
    // cases nothing is saved.
    if (!frame || !answer)
        co_return;
    const int dayCount = parseInteger(answer->value(days));
    const int megabytes = parseInteger(answer->value(limit));
    // The draft is taken after the dialog, so configuration changes that arrived while it was open
    // are kept. Two keys are overwritten and the rest goes back as it was.
    Json draft = frame->draft();
    Json& settings = objectAt(draft, "archive");
    settings["days"] = dayCount;
    settings["max_mb"] = megabytes;
    co_await frame->save(std::move(draft));
}

QCoro::Task<> ArchiveSection::addRule() {
    QPointer<Administration> frame(&page());
    // For a station named "ges1" the suggested filter is "scada/ges1/telemetry/test/#", where #
    // matches all levels below test.
    QList<FormField> fields{
        {kFilterLabel, QStringLiteral("scada/") + textOf(configOf(*frame), "station") +
                           QStringLiteral("/telemetry/test/#")},
        {kPathLabel, QStringLiteral("ГЭС/тест/{topic}")}};
    const auto answer =
        co_await frame->form(QStringLiteral("Новая привязка архива"), std::move(fields), FormOptions{});
    if (!frame || !answer)
        co_return;
    Json draft = frame->draft();
    Json rule = Json::object();
    rule["filter"] = utf8(answer->value(kFilterLabel));
    rule["path"] = utf8(answer->value(kPathLabel));
    // New rules record nothing until their switch is turned on.
    rule["save"] = false;
    // The rule goes to the end of the list, so the positions held by existing rows stay correct.
    arrayAt(objectAt(draft, "archive"), "rules").push_back(std::move(rule));
    co_await frame->save(std::move(draft));
}

QCoro::Task<> ArchiveSection::editRule(int index) {
    QPointer<Administration> frame(&page());
    const Json* rules = memberOf(memberOf(configOf(*frame), "archive"), "rules");
    // A negative index becomes a huge unsigned number and fails the comparison, like one past the
    // end. The form then opens without a rule to read from, and ruleAt() reports the problem after
    // it.
    const Json* rule = rules && rules->is_array() && std::size_t(index) < rules->size()
                           ? &(*rules)[std::size_t(index)]
                           : nullptr;
    QList<FormField> fields{{kFilterLabel, textOf(rule, "filter", QString())},
                            {kPathLabel, textOf(rule, "path", QString())}};
    const auto answer =
        co_await frame->form(QStringLiteral("Привязка архива"), std::move(fields), FormOptions{});
    if (!frame || !answer)
        co_return;
    Json draft = frame->draft();
    // The position is checked again because the list may have become shorter while the form was
    // open. The rule's "save" value is not touched, so editing does not switch recording on or
    // off.
    Json& edited = ruleAt(draft, index);
    edited["filter"] = utf8(answer->value(kFilterLabel));
    edited["path"] = utf8(answer->value(kPathLabel));
    co_await frame->save(std::move(draft));
}

QCoro::Task<> ArchiveSection::removeRule(int index) {
    QPointer<Administration> frame(&page());
    Json draft = frame->draft();
    // Called for its check alone: it throws before anything is erased or sent. After it, the
    // "archive" object and its "rules" array are known to exist, so the plain lookups below add
    // nothing to the draft.
    ruleAt(draft, index);
    Json& rules = draft["archive"]["rules"];
    // Later rules move up by one. Removing index 1 of three leaves the former rule 2 at index 1,
    // and the next rebuild() refills the rows to match.
    rules.erase(rules.begin() + index);
    co_await frame->save(std::move(draft));
}

QCoro::Task<> ArchiveSection::recordRule(int index, bool save) {
    QPointer<Administration> frame(&page());
    Json draft = frame->draft();
    // The wanted value comes from the click, not from the toggle, which the click handler has
    // already set back.
    ruleAt(draft, index)["save"] = save;
    co_await frame->save(std::move(draft));
}

QCoro::Task<> ArchiveSection::records() {
    QPointer<Administration> frame(&page());
    // The client belongs to the page host, so the pointer is kept apart from the page, which may
    // be gone after the await.
    ServerConsole* api = &frame->api();
    // A reported archive error fails here, and the viewer does not open.
    co_await api->archive();
    // The rows are read after the request has finished, so the viewer gets the newly loaded ones,
    // and it opens only if the page is still there.
    if (frame)
        co_await showArchiveViewer(frame, api->archiveRows());
}

} // namespace talvero
