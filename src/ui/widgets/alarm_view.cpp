/*
 * Builds the alarms view of the journal and carries out its actions: the current alarms with
 * acknowledging and shelving, the limits, the sound switch and the history. Changes go to the
 * AlarmMonitor, whose changed signal leads back to rebuild(), so the buttons do not edit the list
 * themselves. Work that waits for a dialog, a file choice or the history runs in coroutines, which
 * check that the view still exists before touching it again. Results and errors are shown through
 * say().
 */
#include "ui/widgets/alarm_view.h"

#include "common/failures.h"
#include "services/alarm_history.h"
#include "services/alarm_limits.h"
#include "services/alarm_monitor.h"
#include "services/preferences.h"
#include "ui/style/theme.h"
#include "ui/widgets/alarm_list.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/overlay_dialog.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/switch_box.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

namespace {

// Both the title of the form field and the name its answer is read by in editLimits(), so the two
// uses must share this constant.
const QString kAlarmLimitsField = QStringLiteral("Пределы (JSON)");
const QString kNoAlarmsText = QStringLiteral("Тревог нет.");
// The history list shows this many rows at a time; the search asks for at most kAlarmHistoryRows.
constexpr int kAlarmHistoryShown = 10;
// Goes into the query of the search and into that of the CSV export.
constexpr int kAlarmHistoryRows = 1000;
// Sets the height of the list; further alarms are reached by scrolling.
constexpr int kCurrentAlarmsShown = 6;

QLabel* alarmHeading(const QString& text) {
    return textLabel(text, 18, theme::kOnSurface, QFont::DemiBold);
}

// What a change of limits will do, and the choice to apply it: the change
// plan's look, with the actions this change has.
class LimitsPreview : public OverlayDialog {
public:
    // `changes` holds one line of text per change. An empty list gives a single notice instead,
    // and the dialog can then just be cancelled.
    LimitsPreview(QWidget* parent, const QStringList& changes, const QString& station)
        : OverlayDialog(parent, QStringLiteral("Изменение пределов"), true) {
        setObjectName(QStringLiteral("alarm-limits-preview"));
        if (changes.isEmpty())
            content()->addWidget(textLabel(QStringLiteral("Пределы совпадают с действующими."), 14,
                                           theme::kOnSurface, QFont::Normal, true));
        for (const QString& change : changes) {
            auto* line = textLabel(change, 14, theme::kOnSurface, QFont::Normal, true);
            line->setObjectName(QStringLiteral("plan-line"));
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            content()->addWidget(line);
        }
        content()->addWidget(textLabel(
            QStringLiteral("Пределы применяются сразу и сохраняются для станции %1.").arg(station),
            13, theme::kMuted, QFont::Normal, true));
        content()->addStretch(1);
        addCancelAction();
        apply_ = addAction(QStringLiteral("Применить"), true);
        // With no changes there is nothing to apply, so the dialog cannot be accepted through this
        // button.
        apply_->setEnabled(!changes.isEmpty());
        // accept() ends the dialog with QDialog::Accepted, the code offerLimits() waits for.
        connect(apply_, &QPushButton::clicked, this, &QDialog::accept);
    }

private:
    QPushButton* apply_;
};

} // namespace

// The constructor shows these as "15 мин", "1 ч" and "8 ч". Values from 60 up are divided by 60 as
// whole numbers, so 90 would also read "1 ч"; keep them to full hours.
const QList<int>& AlarmView::shelvingMinutes() {
    static const QList<int> minutes{15, 60, 480};
    return minutes;
}

// `alarms` may be null: the view is then built with empty lists, and the alarm actions return at
// once.
AlarmView::AlarmView(AlarmMonitor* alarms, QWidget* parent) : QWidget(parent), alarms_(alarms) {
    setObjectName(QStringLiteral("journal-alarms"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    column->addWidget(alarmHeading(QStringLiteral("Тревоги сейчас")));
    empty_ = textLabel(kNoAlarmsText, 13, theme::kMuted);
    empty_->setObjectName(QStringLiteral("alarms-none"));
    column->addWidget(empty_);
    // Made without a parent; adding it to the layout below hands it to this view.
    current_ = new AlarmList;
    current_->setObjectName(QStringLiteral("alarms-current"));
    current_->setAccessibleName(QStringLiteral("Тревоги сейчас"));
    current_->fitRows(kCurrentAlarmsShown);
    column->addWidget(current_);

    acknowledge_ = makeButton(QStringLiteral("Квитировать"), ButtonKind::Filled);
    acknowledge_->setObjectName(QStringLiteral("alarms-acknowledge"));
    acknowledgeAll_ = makeButton(QStringLiteral("Квитировать все"), ButtonKind::Tonal);
    acknowledgeAll_->setObjectName(QStringLiteral("alarms-acknowledge-all"));
    shelving_ = new QComboBox;
    shelving_->setObjectName(QStringLiteral("alarms-shelving"));
    shelving_->setAccessibleName(QStringLiteral("Отложить на"));
    shelving_->setFont(theme::font(13));
    // The minutes travel as the item's data, so shelveSelected() does not have to read them back
    // from the text.
    for (int minutes : shelvingMinutes())
        shelving_->addItem(minutes < 60 ? QStringLiteral("%1 мин").arg(minutes)
                                        : QStringLiteral("%1 ч").arg(minutes / 60),
                           minutes);
    // The second entry, one hour, is the default.
    shelving_->setCurrentIndex(1);
    shelve_ = makeButton(QStringLiteral("Отложить"), ButtonKind::Outlined);
    shelve_->setObjectName(QStringLiteral("alarms-shelve"));
    column->addWidget(flowRow({acknowledge_, acknowledgeAll_, shelving_, shelve_}));

    message_ = textLabel(QString(), 13, theme::kAmber, QFont::Normal, true);
    message_->setObjectName(QStringLiteral("alarms-message"));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label takes no room until say() has something to show.
    message_->hide();
    column->addWidget(message_);

    column->addWidget(alarmHeading(QStringLiteral("Пределы")));
    auto* limits = makeButton(QStringLiteral("Изменить пределы"), ButtonKind::Outlined);
    limits->setObjectName(QStringLiteral("alarms-limits"));
    auto* importLimitsButton = makeButton(QStringLiteral("Импорт пределов"), ButtonKind::Outlined);
    importLimitsButton->setObjectName(QStringLiteral("alarms-limits-import"));
    auto* exportLimitsButton = makeButton(QStringLiteral("Экспорт пределов"), ButtonKind::Outlined);
    exportLimitsButton->setObjectName(QStringLiteral("alarms-limits-export"));
    column->addWidget(flowRow({limits, importLimitsButton, exportLimitsButton}));
    sound_ = new SwitchBox(QStringLiteral("Звуковой сигнал при новой тревоге"));
    sound_->setObjectName(QStringLiteral("alarms-sound"));
    sound_->setFont(theme::font(13));
    // Set before toggled is connected further down, so loading the stored choice does not write it
    // back.
    sound_->setChecked(Preferences().alarmSound());
    column->addWidget(sound_);

    column->addWidget(alarmHeading(QStringLiteral("История тревог")));
    // The range starts a day back and ends an hour ahead. The fields do not move with the clock,
    // so the extra hour keeps alarms raised soon after the view was made within the search.
    const QDateTime now = QDateTime::currentDateTime();
    from_ = new QDateTimeEdit(now.addDays(-1));
    from_->setObjectName(QStringLiteral("alarms-from"));
    from_->setAccessibleName(QStringLiteral("С"));
    to_ = new QDateTimeEdit(now.addSecs(3600));
    to_->setObjectName(QStringLiteral("alarms-to"));
    to_->setAccessibleName(QStringLiteral("По"));
    for (QDateTimeEdit* edit : {from_, to_}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        edit->setCalendarPopup(true);
        edit->setFont(theme::font(13));
    }
    key_ = new QLineEdit;
    key_->setObjectName(QStringLiteral("alarms-key"));
    key_->setPlaceholderText(QStringLiteral("Ключ (t3, stator_temp …), пусто — все"));
    key_->setAccessibleName(QStringLiteral("Ключ"));
    key_->setFont(theme::font(13));
    key_->setMinimumWidth(260);
    auto* search = makeButton(QStringLiteral("Найти"), ButtonKind::Tonal);
    search->setObjectName(QStringLiteral("alarms-search"));
    auto* exportCsv = makeButton(QStringLiteral("Экспорт CSV"), ButtonKind::Outlined);
    exportCsv->setObjectName(QStringLiteral("alarms-export-csv"));
    column->addWidget(flowRow({from_, to_, key_, search, exportCsv}));
    history_ = new AlarmList;
    history_->setObjectName(QStringLiteral("alarms-history"));
    history_->setAccessibleName(QStringLiteral("История тревог"));
    history_->fitRows(kAlarmHistoryShown);
    column->addWidget(history_);

    connect(acknowledge_, &QPushButton::clicked, this, &AlarmView::acknowledgeSelected);
    connect(acknowledgeAll_, &QPushButton::clicked, this, &AlarmView::acknowledgeAll);
    connect(shelve_, &QPushButton::clicked, this, &AlarmView::shelveSelected);
    // The lambda drops the returned task. A QCoro task starts at once and runs on without its
    // handle, and each of these coroutines catches its own exceptions derived from std::exception.
    connect(limits, &QPushButton::clicked, this, [this] { editLimits(); });
    connect(importLimitsButton, &QPushButton::clicked, this, [this] { importLimits(); });
    connect(exportLimitsButton, &QPushButton::clicked, this, [this] { exportLimits(); });
    connect(search, &QPushButton::clicked, this, [this] { searchHistory(); });
    connect(key_, &QLineEdit::returnPressed, this, [this] { searchHistory(); });
    connect(exportCsv, &QPushButton::clicked, this, [this] { exportHistory(); });
    // AlarmSound reads the preference itself on each alarm, so storing it is enough. A failure is
    // reported in the message line, since an exception must not leave a slot.
    connect(sound_, &QCheckBox::toggled, this, [this](bool on) {
        try {
            Preferences preferences;
            preferences.setAlarmSound(on);
            preferences.sync();
        } catch (const std::exception& error) {
            say(textForm(error), true);
        }
    });
    if (alarms_)
        connect(alarms_, &AlarmMonitor::changed, this, &AlarmView::rebuild);
    // Fills the list with alarms that were already there before the signal was connected.
    rebuild();
}

// An empty text hides the line, so say(QString(), false) is how the actions clear an old message.
void AlarmView::say(const QString& text, bool failure) {
    message_->setStyleSheet(theme::colourStyle(failure ? theme::kAmber : theme::kMuted));
    message_->setText(text);
    message_->setVisible(!text.isEmpty());
}

// The monitor may signal without a new revision; comparing it with shown_ then spares a rebuild.
// shown_ is updated before the rows are read, so both belong to the same state of the model.
void AlarmView::rebuild() {
    if (!alarms_ || alarms_->model().revision() == shown_)
        return;
    shown_ = alarms_->model().revision();
    std::vector<AlarmRow> rows = currentAlarmRows(alarms_->model());
    // Asked before the rows are moved away on the next line, after which the vector could no
    // longer tell.
    empty_->setVisible(rows.empty());
    current_->setRows(std::move(rows));
    // setRows() keeps the selection if its key is still listed. If that alarm is gone, or nothing
    // was selected, the first row is taken, so that the acknowledge and shelve buttons have a
    // target.
    if (current_->selectedKey() < 0 && !current_->rows().empty())
        current_->selectRow(0);
}

// Works on the key of the selected row, not on its position, as rows may move with each rebuild.
// Without a selection the operator is asked to choose an alarm.
void AlarmView::acknowledgeSelected() {
    if (!alarms_)
        return;
    const int key = current_->selectedKey();
    if (key < 0) {
        say(QStringLiteral("Выберите тревогу в списке"), true);
        return;
    }
    // Clears an earlier message, such as the request to select an alarm, before acting.
    say(QString(), false);
    alarms_->acknowledge(key);
}

void AlarmView::acknowledgeAll() {
    if (!alarms_)
        return;
    say(QString(), false);
    alarms_->acknowledgeAll();
}

// Shelves the selected alarm until a fixed moment, not for a duration that is counted down.
void AlarmView::shelveSelected() {
    if (!alarms_)
        return;
    const int key = current_->selectedKey();
    if (key < 0) {
        say(QStringLiteral("Выберите тревогу в списке"), true);
        return;
    }
    const qint64 minutes = shelving_->currentData().toInt();
    say(QString(), false);
    // The end is in milliseconds on the monitor's own clock: 60 minutes add 60 * 60000 = 3600000.
    // Using alarms_->now() keeps it on the same time base as the monitor.
    alarms_->shelve(key, alarms_->now() + minutes * 60'000);
}

// Shows what `next` would change and applies it if the operator agrees. The callers have checked
// that alarms_ is not null. The table comes as a shared pointer held by value, so it lives in the
// coroutine's frame while the dialog is open.
QCoro::Task<> AlarmView::offerLimits(std::shared_ptr<const AlarmLimitTable> next) {
    QPointer<AlarmView> self(this);
    // The dialog is a child of this view and goes with it, so it is held by a QPointer that turns
    // null in that case.
    QPointer<LimitsPreview> preview = new LimitsPreview(
        this, alarmLimitChanges(alarms_->model().limits(), *next), alarms_->station());
    preview->open();
    const std::optional<int> code = co_await awaitDialog(preview);
    // Deleted later, not at once, because the coroutine may have been resumed from one of the
    // dialog's own signals.
    if (preview)
        preview->deleteLater();
    // `self` is tested first, as the members are gone with the view. A missing code counts as a
    // refusal, just like cancelling.
    if (!self || !code || *code != QDialog::Accepted)
        co_return;
    alarms_->setLimits(*next);
    say(QStringLiteral("Пределы применены"), false);
}

// Offers the limits in force as JSON text to edit, parses the answer and passes it to
// offerLimits(). The monitor is not touched before the preview is accepted.
QCoro::Task<> AlarmView::editLimits() {
    if (!alarms_)
        co_return;
    QPointer<AlarmView> self(this);
    try {
        const QString text = QString::fromUtf8(alarmLimitsJson(alarms_->model().limits()));
        FormOptions options{QStringLiteral("По ключу: high_alarm, high_warning, low_warning, "
                                           "low_alarm (null — нет предела), deadband "
                                           "(гистерезис), delay_s (задержка, с)."),
                            {}};
        // The fields are made before the co_await: GCC 12 cannot keep an
        // initializer list's array in a coroutine's frame.
        QList<FormField> fields;
        fields.append({kAlarmLimitsField, text});
        const auto answer = co_await askForm(this, QStringLiteral("Пределы тревог"),
                                             std::move(fields), std::move(options));
        // Either the view was closed while the form was open or the form was cancelled; both end
        // without a message.
        if (!self || !answer)
            co_return;
        // If the text cannot be parsed, the exception goes to the catch below and the limits in
        // force stay as they are.
        auto next = std::make_shared<const AlarmLimitTable>(
            parseAlarmLimits(answer->value(kAlarmLimitsField).toUtf8()));
        co_await offerLimits(std::move(next));
    } catch (const std::exception& error) {
        if (self)
            say(textForm(error), true);
    }
}

// Takes the same path as editLimits(), with the text coming from a chosen file. Here too the
// preview has to be accepted before the limits change.
QCoro::Task<> AlarmView::importLimits() {
    if (!alarms_)
        co_return;
    QPointer<AlarmView> self(this);
    try {
        OpenFileRequest request;
        request.title = QStringLiteral("Импорт пределов");
        request.nameFilters << QStringLiteral("Пределы (*.json)");
        const auto path = co_await fileDialogs().openFile(this, std::move(request));
        if (!self || !path)
            co_return;
        // The size bound is passed along with the text of the error for a file beyond it; the text
        // gives the bound in KB, as bytes divided by 1024.
        const QByteArray text = readChosenFile(
            *path, kMaxAlarmLimitsBytes,
            QStringLiteral("Файл пределов больше %1 КБ").arg(kMaxAlarmLimitsBytes / 1024));
        auto next = std::make_shared<const AlarmLimitTable>(parseAlarmLimits(text));
        co_await offerLimits(std::move(next));
    } catch (const std::exception& error) {
        if (self)
            say(textForm(error), true);
    }
}

QCoro::Task<> AlarmView::exportLimits() {
    if (!alarms_)
        co_return;
    QPointer<AlarmView> self(this);
    try {
        SaveFileRequest request;
        request.title = QStringLiteral("Экспорт пределов");
        request.suggestedName = QStringLiteral("alarm-limits.json");
        request.nameFilters << QStringLiteral("Пределы (*.json)");
        const auto path = co_await fileDialogs().saveFile(this, std::move(request));
        if (!self || !path)
            co_return;
        // The limits are read after the file was chosen, so a change made while the dialog was
        // open is included.
        writeChosenFile(*path, alarmLimitsJson(alarms_->model().limits()));
        say(QStringLiteral("Пределы сохранены в %1").arg(*path), false);
    } catch (const std::exception& error) {
        if (self)
            say(textForm(error), true);
    }
}

// Fills the history list once per call; it does not follow later alarms. A null history ends the
// call without a message.
QCoro::Task<> AlarmView::searchHistory() {
    if (!alarms_ || !alarms_->history())
        co_return;
    QPointer<AlarmView> self(this);
    try {
        // The fields hold local time, and toMSecsSinceEpoch() turns it into the UTC milliseconds
        // that the records use. Trimming makes a key of just spaces the same as an empty one.
        AlarmQuery query{from_->dateTime().toMSecsSinceEpoch(), to_->dateTime().toMSecsSinceEpoch(),
                         key_->text().trimmed(), kAlarmHistoryRows};
        // `query` is a named local, so it stays in the coroutine's frame until the search is done.
        const std::vector<AlarmRecord> found = co_await alarms_->history()->find(query);
        if (!self)
            co_return;
        std::vector<AlarmRow> rows;
        rows.reserve(found.size());
        // Records name their key as text, while the list works with key numbers, so each name is
        // looked up with alarmKeyId().
        for (const AlarmRecord& record : found)
            rows.push_back(AlarmRow{record.ms, alarmKeyId(record.key.toStdString()), record.state,
                                    record.condition, record.value, record.limit,
                                    record.shelvedUntil});
        history_->setRows(std::move(rows));
        // `rows` has been moved into the list by now, so `found` is asked. A search with results
        // passes an empty text, which removes an earlier message.
        say(found.empty() ? QStringLiteral("В истории за это время тревог нет") : QString(), false);
    } catch (const std::exception& error) {
        if (self)
            say(textForm(error), true);
    }
}

// Runs its own query instead of writing the rows on screen, so the file can differ from the list
// if the fields were changed since the last search.
QCoro::Task<> AlarmView::exportHistory() {
    if (!alarms_ || !alarms_->history())
        co_return;
    QPointer<AlarmView> self(this);
    try {
        SaveFileRequest request;
        request.title = QStringLiteral("Экспорт истории тревог");
        request.suggestedName = QStringLiteral("alarms.csv");
        request.nameFilters << QStringLiteral("CSV (*.csv)");
        const auto path = co_await fileDialogs().saveFile(this, std::move(request));
        if (!self || !path)
            co_return;
        // Built after the file dialog, from what the fields hold at that moment.
        AlarmQuery query{from_->dateTime().toMSecsSinceEpoch(), to_->dateTime().toMSecsSinceEpoch(),
                         key_->text().trimmed(), kAlarmHistoryRows};
        const qint64 rows = co_await alarms_->history()->exportCsv(query, *path);
        // If the view went away during the export, just this message is dropped. The count comes
        // from exportCsv().
        if (self)
            say(QStringLiteral("Записано строк: %1").arg(rows), false);
    } catch (const std::exception& error) {
        if (self)
            say(textForm(error), true);
    }
}

} // namespace talvero
