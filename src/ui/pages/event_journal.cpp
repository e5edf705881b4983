/*
 * Shows one of three views: the alarms, this client's own messages, or the server journal. The
 * switches set alarmsShown_ and localOnly_, and rebuild() derives from them what is visible, the
 * alarms taking precedence. Server rows take a detour: the coroutine refresh() queries the console
 * with the stored filters, the rows are then read back from the console, and its changed signal
 * sets serverStale_ so that presentServerRows() compares and redraws them. Local messages come
 * straight from the dashboard link, with redraws held at least kLocalListInterval apart. Both
 * lists remember what they last showed and skip the work when it is the same.
 */
#include "ui/pages/event_journal.h"

#include "common/failures.h"
#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/style/theme.h"
#include "ui/widgets/alarm_list.h"
#include "ui/widgets/alarm_view.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/switch_box.h"
#include "ui/widgets/text_cards.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <vector>

namespace talvero {

namespace {

const QString kTitle = QStringLiteral("Журнал событий");
const QString kAbout = QStringLiteral(
    "Серверный журнал сохраняется независимо от окна. Импорт истории сохраняет станцию-источник "
    "и UUID. Последние 200 записей.");
const QString kLocalSwitch = QStringLiteral("Показать трафик только этого клиента (в памяти)");
const QString kAlarmsSwitch = QStringLiteral("Тревоги");
const QString kNoLocalMessages = QStringLiteral("Сообщений этого клиента пока нет.");
const QString kSignInHint =
    QStringLiteral("Для серверного журнала войдите во вкладке «Администрирование».");
const QString kSearchCaption = QStringLiteral("Топик, станция или текст");
const QString kRefresh = QStringLiteral("Обновить");
const QString kAllCategories = QStringLiteral("Все категории");
const QString kAllSeverities = QStringLiteral("Все уровни");
const QString kBullet = QStringLiteral(" • ");
const QString kSlash = QStringLiteral(" / ");

// A member of a journal row as text: texts as they are, other values in their
// JSON text form, nothing for a missing member.
QString field(const Json& row, const char* key) {
    const auto found = row.find(key);
    return found == row.end() ? QString() : jsonText(*found);
}

// A numeric stamp is taken as seconds and formatted as local time; a stamp of another type is
// shown as it came, and a missing one gives an empty text.
QString rowTime(const Json& row) {
    const auto ts = row.find("ts");
    if (ts == row.end())
        return QString();
    return ts->is_number() ? journalTime(ts->get<double>()) : jsonText(*ts);
}

// What one card shows, worked out before any card is touched so that the same texts can serve for
// its key and its content.
struct RowTexts {
    Glyph glyph;
    QColor colour;
    QString title;
    QString subtitle;
};

RowTexts rowTexts(const Json& row) {
    if (!row.is_object()) // not a row of ours: shown as it came, nothing lost
        return {Glyph::Document, EventJournal::severityColour(QString()), jsonText(row), QString()};
    // Read once because it picks the glyph and colour and is also printed: a severity with no
    // glyph of its own can still be read on the card.
    const QString severity = field(row, "severity");
    // The payload becomes the title. The subtitle has two lines, "time • origin" and "category /
    // severity / direction • topic"; a missing member leaves its place empty but the separators
    // stay.
    return {EventJournal::severityGlyph(severity), EventJournal::severityColour(severity),
            field(row, "payload"),
            rowTime(row) + kBullet + field(row, "origin") + QLatin1Char('\n') +
                field(row, "category") + kSlash + severity + kSlash + field(row, "direction") +
                kBullet + field(row, "topic")};
}

// The filter row's controls share the outlined button's height and outline.
constexpr int kControlHeight = 36;

// Style sheet for one widget type, whose name goes into both the normal and the focus rule.
QString outlined(const char* type) {
    return QStringLiteral("%1 { border: 1px solid %2; border-radius: 8px; padding: 0 10px;"
                          " background: %3; }"
                          "%1:focus { border-color: %4; }")
        .arg(QLatin1String(type), theme::kPanelBorder.lighter(130).name(), theme::kPanel.name(),
             theme::kLive.name());
}

// A filter menu that a wheel passing over it leaves alone: the page scrolls
// on. Only a menu the operator has chosen (it has the focus) takes the wheel.
class FilterMenu : public QComboBox {
public:
    FilterMenu() {
        // QComboBox takes the focus from a wheel (Qt::WheelFocus), and with it the wheel.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override {
        if (hasFocus())
            QComboBox::wheelEvent(event);
        else
            event->ignore(); // on to the parents, up to the page's scroll area
    }
};

// Each item carries its filter value as data beside the visible text. The empty value is shown as
// allCaption but keeps its empty data, and that is what the selection handlers store. Filling the
// menu selects its first item, which starts no query because the handlers are connected later.
QComboBox* menu(const QStringList& values, const QString& allCaption, const QString& name) {
    auto* box = new FilterMenu;
    box->setObjectName(name);
    for (const QString& value : values)
        box->addItem(value.isEmpty() ? allCaption : value, value);
    box->setMinimumWidth(180);
    box->setFixedHeight(kControlHeight);
    box->setFont(theme::font(13));
    return box;
}

// Leaves an unchanged text alone, and hides the label when there is none so that it takes no room
// in the layout.
void setShown(QLabel* label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
    label->setVisible(!text.isEmpty());
}

} // namespace

QString journalTime(double seconds) {
    // Cuts off fractions of a millisecond instead of rounding: 12.3456 s becomes 12345 ms and is
    // shown with .345.
    const double ms = std::trunc(seconds * 1000.0);
    // Beyond this a stamp is no date a station wrote; shown as the number it is.
    if (!std::isfinite(ms) || std::abs(ms) > 9.0e18)
        return jsonText(Json(seconds));
    // The check above keeps this cast defined: NaN and infinities are gone, and 9.0e18 lies below
    // the largest qint64, about 9.22e18.
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::LocalTime)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The values are both menu captions and the filter sent to the console, so they must not be
// translated here. The empty first entry means no filter and is what the menu starts on.
const QStringList& EventJournal::categories() {
    static const QStringList values{QString(),
                                    QStringLiteral("mqtt"),
                                    QStringLiteral("alarm"),
                                    QStringLiteral("command"),
                                    QStringLiteral("command_result"),
                                    QStringLiteral("connection"),
                                    QStringLiteral("bridge"),
                                    QStringLiteral("admin"),
                                    QStringLiteral("server"),
                                    QStringLiteral("database"),
                                    QStringLiteral("worker")};
    return values;
}

const QStringList& EventJournal::severities() {
    static const QStringList values{QString(), QStringLiteral("info"), QStringLiteral("warning"),
                                    QStringLiteral("error")};
    return values;
}

// Anything other than "error" and "warning", including "info" and an empty text, gets the document
// glyph.
Glyph EventJournal::severityGlyph(const QString& severity) {
    if (severity == QLatin1String("error"))
        return Glyph::Error;
    if (severity == QLatin1String("warning"))
        return Glyph::Warning;
    return Glyph::Document;
}

// Uses the same cases as severityGlyph(), so each glyph always comes with one colour. The card
// keys in presentServerRows() depend on that.
QColor EventJournal::severityColour(const QString& severity) {
    if (severity == QLatin1String("error"))
        return theme::kSalmon;
    if (severity == QLatin1String("warning"))
        return theme::kAmber;
    return theme::kMuted;
}

EventJournal::EventJournal(const PageContext& context, QWidget* parent)
    : DashboardPage(parent), console_(context.console), link_(context.link),
      shownRows_(std::make_unique<Json>(Json::array())) {
    setObjectName(QStringLiteral("event-journal"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* title = textLabel(kTitle, 28, theme::kOnSurface, QFont::Bold);
    title->setObjectName(QStringLiteral("journal-title"));
    column->addWidget(title);
    auto* about = textLabel(kAbout, 13, theme::kMuted, QFont::Normal, true);
    about->setObjectName(QStringLiteral("journal-about"));
    column->addWidget(about);

    localSwitch_ = new SwitchBox(kLocalSwitch);
    localSwitch_->setObjectName(QStringLiteral("journal-local-only"));
    localSwitch_->setFont(theme::font(13));
    column->addWidget(localSwitch_);

    // The switch and the view are created together or not at all, which is why showAlarms() tests
    // only the switch before using both.
    if (context.alarms) {
        alarmsSwitch_ = new SwitchBox(kAlarmsSwitch);
        alarmsSwitch_->setObjectName(QStringLiteral("journal-alarms-switch"));
        alarmsSwitch_->setFont(theme::font(13));
        column->addWidget(alarmsSwitch_);
        alarmView_ = new AlarmView(context.alarms);
        alarmView_->hide();
        column->addWidget(alarmView_);
    }

    // Each list sits in a container of its own, so rebuild() can show or hide a whole view with
    // one call.
    localPart_ = new QWidget;
    auto* local = new QVBoxLayout(localPart_);
    local->setContentsMargins(0, 0, 0, 0);
    local->setSpacing(8);
    emptyNote_ = textLabel(kNoLocalMessages, 13, theme::kMuted);
    emptyNote_->setObjectName(QStringLiteral("journal-no-messages"));
    local->addWidget(emptyNote_);
    localRows_ = new CardColumn;
    localRows_->setObjectName(QStringLiteral("journal-local-rows"));
    local->addWidget(localRows_);
    column->addWidget(localPart_);

    serverPart_ = new QWidget;
    auto* server = new QVBoxLayout(serverPart_);
    server->setContentsMargins(0, 0, 0, 0);
    server->setSpacing(10);
    loginHint_ = textLabel(kSignInHint, 13, theme::kAmber, QFont::Normal, true);
    loginHint_->setObjectName(QStringLiteral("journal-sign-in-hint"));
    server->addWidget(loginHint_);

    auto* filters = new QWidget;
    filters->setObjectName(QStringLiteral("journal-filters"));
    auto* flow = new FlowLayout(filters, 10);
    flow->setContentsMargins(0, 0, 0, 0);
    categoryMenu_ = menu(categories(), kAllCategories, QStringLiteral("journal-category"));
    severityMenu_ = menu(severities(), kAllSeverities, QStringLiteral("journal-severity"));
    searchField_ = new QLineEdit;
    searchField_->setObjectName(QStringLiteral("journal-search"));
    searchField_->setPlaceholderText(kSearchCaption);
    searchField_->setToolTip(kSearchCaption);
    searchField_->setAccessibleName(kSearchCaption);
    searchField_->setClearButtonEnabled(true);
    searchField_->setFont(theme::font(13));
    searchField_->setMinimumWidth(300);
    searchField_->setFixedHeight(kControlHeight);
    searchField_->setStyleSheet(outlined("QLineEdit"));
    refreshButton_ = new QPushButton(kRefresh);
    refreshButton_->setObjectName(QStringLiteral("journal-refresh"));
    refreshButton_->setFont(theme::font(13, QFont::Medium));
    refreshButton_->setFixedHeight(kControlHeight);
    refreshButton_->setIcon(glyphIcon(Glyph::Refresh, theme::kLive, 18));
    flow->addWidget(categoryMenu_);
    flow->addWidget(severityMenu_);
    flow->addWidget(searchField_);
    flow->addWidget(refreshButton_);
    server->addWidget(filters);

    errorLine_ = textLabel(QString(), 13, theme::kAmber, QFont::Normal, true);
    errorLine_->setObjectName(QStringLiteral("journal-error"));
    // Lets the operator select the error text with the mouse and copy it.
    errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    server->addWidget(errorLine_);
    serverRows_ = new CardColumn;
    serverRows_->setObjectName(QStringLiteral("journal-server-rows"));
    server->addWidget(serverRows_);
    column->addWidget(serverPart_);
    column->addStretch(1);

    // The field is set before rebuild(), which then finds switch and field equal and does not set
    // the switch again.
    connect(localSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        // Turning it off waits for the next tick: no refresh of its own.
        localOnly_ = on;
        rebuild();
    });
    if (alarmsSwitch_)
        connect(alarmsSwitch_, &QCheckBox::toggled, this, [this](bool on) {
            alarmsShown_ = on;
            rebuild();
        });
    connect(categoryMenu_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Takes the item's data, not its text, which for the first entry is only a caption.
        category_ = categoryMenu_->itemData(index).toString();
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
        // its handle.
        refresh();
    });
    connect(severityMenu_, &QComboBox::currentIndexChanged, this, [this](int index) {
        severity_ = severityMenu_->itemData(index).toString();
        refresh();
    });
    // Typing only stores the text; Enter, the button or the next tick send it.
    connect(searchField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { search_ = text; });
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { refresh(); });
    connect(refreshButton_, &QPushButton::clicked, this, [this] { refresh(); });

    if (console_)
        connect(console_, &ServerConsole::changed, this, [this] {
            // Set even while another view is shown. rebuild() then returns before the server rows,
            // the flag stays up, and the rows are brought up to date when that view comes back.
            serverStale_ = true;
            rebuild();
        });
    if (link_)
        connect(link_, &DashboardLink::changed, this, &EventJournal::rebuild);

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("journal-refresh-timer"));
    timer_->setInterval(kRefreshPeriod);
    connect(timer_, &QTimer::timeout, this, &EventJournal::tick);
    // Fires once for a redraw that scheduleLocalRows() put off; unlike timer_ it does not repeat.
    localTimer_ = new QTimer(this);
    localTimer_->setSingleShot(true);
    connect(localTimer_, &QTimer::timeout, this, &EventJournal::scheduleLocalRows);

    // Settles which parts are visible before the first query, whose answer may come much later.
    rebuild();
    if (signedIn())
        refresh();
    timer_->start();
}

// Defined here, where Json is a complete type, as the unique_ptr in shownRows_ needs to delete it.
EventJournal::~EventJournal() = default;

void EventJournal::setRefreshPeriod(std::chrono::milliseconds period) {
    // On a running timer this takes effect at once and starts the wait anew.
    timer_->setInterval(period);
}

bool EventJournal::signedIn() const {
    // The order matters: the pointer is tested first, then disposed(), and the token is read only
    // from a live console.
    return console_ && !console_->disposed() && !console_->token().isEmpty();
}

// The local view needs nothing from the server and pauses the queries. The alarms view does not,
// so the server rows are kept current behind it.
void EventJournal::tick() {
    if (!localOnly_ && signedIn())
        refresh();
}

QCoro::Task<> EventJournal::refresh() {
    // Signed out nothing is asked: the sign-in hint says why.
    if (!signedIn())
        co_return;
    // The page may be destroyed while the query is under way. After the co_await, members may be
    // touched only once this pointer has been found non-null, on the success path and in the catch
    // block alike.
    QPointer<EventJournal> self(this);
    try {
        // No result is taken here; presentServerRows() reads the rows from console_->events().
        co_await console_->journal(category_, search_, severity_);
        if (!self)
            co_return;
        error_.clear();
    } catch (const std::exception& failure) {
        if (!self)
            co_return;
        // Kept in a member so the message stays on the page through later rebuilds until a query
        // succeeds.
        error_ = textForm(failure);
    }
    rebuild();
}

// The page's regular update ignores its inputs and asks the server nothing; queries come from the
// other refresh().
void EventJournal::refresh(const PageInputs&) {
    rebuild();
}

void EventJournal::showAlarms() {
    if (!alarmsSwitch_)
        return;
    alarmsShown_ = true;
    rebuild();
    // A page just built is shown on the next turn of the event loop; the focus follows it.
    QTimer::singleShot(0, alarmView_->current(), [list = alarmView_->current()] {
        // The list is also the context object of the timer, so the call is dropped if the list is
        // destroyed first.
        list->setFocus(Qt::OtherFocusReason);
    });
}

// Brings the widgets in line with the fields and can be called at any time. It sends no query, so
// signals may lead here freely.
void EventJournal::rebuild() {
    // setChecked() emits toggled, which calls rebuild() again from within. That inner call finds
    // both values equal, so the nesting ends there.
    if (localSwitch_->isChecked() != localOnly_)
        localSwitch_->setChecked(localOnly_);
    if (alarmsSwitch_ && alarmsSwitch_->isChecked() != alarmsShown_)
        alarmsSwitch_->setChecked(alarmsShown_);
    if (alarmView_)
        alarmView_->setVisible(alarmsShown_);
    // Only the switch is hidden: localOnly_ keeps its value, so leaving the alarms returns to the
    // view chosen before.
    localSwitch_->setVisible(!alarmsShown_);
    localPart_->setVisible(localOnly_ && !alarmsShown_);
    serverPart_->setVisible(!localOnly_ && !alarmsShown_);
    if (alarmsShown_)
        return;
    if (localOnly_) {
        // The note also stands in when there is no link or it is disposed; messages() is asked
        // only after both tests.
        emptyNote_->setVisible(!link_ || link_->disposed() || link_->messages().empty());
        scheduleLocalRows();
        return;
    }
    const bool in = signedIn();
    loginHint_->setVisible(!in);
    // Signed out, refresh() would return without a query, so the button is disabled to match.
    refreshButton_->setEnabled(in);
    setShown(errorLine_, error_);
    presentServerRows();
}

void EventJournal::presentServerRows() {
    // Static, so that the reference below has an empty list to bind to when there is no live
    // console.
    static const Json kNone = Json::array();
    const Json& rows = console_ && !console_->disposed() ? console_->events() : kNone;
    // The console notifies on every state refresh too; the rows rarely change.
    if (!serverStale_ || rows == *shownRows_) {
        // The flag is tested before the rows, so the full comparison runs only after a signal from
        // the console. Clearing it here spares the next rebuild that comparison.
        serverStale_ = false;
        return;
    }
    serverStale_ = false;
    std::vector<RowTexts> texts;
    texts.reserve(rows.size());
    // A separator character joins the parts of a key, so title "ab" with subtitle "c" and title
    // "a" with subtitle "bc" stay distinct. The colour can be left out because the glyph already
    // determines it.
    QStringList keys;
    keys.reserve(qsizetype(rows.size()));
    for (const Json& row : rows) {
        texts.push_back(rowTexts(row));
        const RowTexts& shown = texts.back();
        // Equal keys show equal cards: the key is what the card shows.
        keys.append(QString::number(int(shown.glyph)) + QChar(0x1f) + shown.title + QChar(0x1f) +
                    shown.subtitle);
    }
    // texts is captured by reference and has the same order as keys, so the callback may run only
    // during this call and its index picks the matching row.
    serverRows_->present(keys, [&texts](TextCard& card, int index) {
        const RowTexts& shown = texts[std::size_t(index)];
        card.setIcon(shown.glyph, shown.colour);
        card.setTitle(shown.title);
        card.setSubtitle(shown.subtitle);
    });
    *shownRows_ = rows;
}

// Limits how often the local cards are redrawn. It runs on each rebuild of the local view and
// again from localTimer_, and either redraws now or makes sure a redraw is pending.
void EventJournal::scheduleLocalRows() {
    // Before the first redraw the clock is not valid; counting the full interval as elapsed lets
    // that one through at once.
    const qint64 since = localShownAt_.isValid() ? localShownAt_.elapsed() : kLocalListInterval.count();
    if (since < kLocalListInterval.count()) {
        // A wait already running is left alone. Restarting it for each message would push the
        // redraw back for as long as messages keep coming. With an interval of 1000 ms and 300
        // gone, the timer is set to 700.
        if (!localTimer_->isActive())
            localTimer_->start(int(kLocalListInterval.count() - since));
        return;
    }
    localTimer_->stop();
    // The clock restarts only after a real redraw, so a call that found nothing new does not delay
    // the next message.
    if (presentLocalRows())
        localShownAt_.start();
}

// Returns true only if the cards were redrawn, which is what starts the caller's waiting period.
bool EventJournal::presentLocalRows() {
    // Checked again because the call may come from localTimer_, after the operator has left the
    // view or the link has been disposed.
    if (!localOnly_ || !link_ || link_->disposed())
        return false;
    const std::deque<JournalEntry>& messages = link_->messages();
    // The front entry is the newest; 0 stands for an empty list. The count is compared too,
    // because removing old entries changes it without changing the front serial.
    const quint64 newest = messages.empty() ? 0 : messages.front().serial;
    // Entries only ever join at the front: the newest serial and the count say it all.
    if (newest == shownNewest_ && messages.size() == shownCount_)
        return false;
    QStringList keys;
    keys.reserve(qsizetype(messages.size()));
    // Keyed by serial, not by content, so two messages with the same text remain two entries.
    for (const JournalEntry& entry : messages)
        keys.append(QString::number(entry.serial));
    localRows_->present(keys, [&messages](TextCard& card, int index) {
        const JournalEntry& entry = messages[std::size_t(index)];
        card.setTitle(entry.topic);
        card.setSubtitle(entry.time + kBullet + entry.direction + QLatin1Char('\n') + entry.payload);
    });
    // Recorded only after the cards are redrawn, so these two values describe what is on the page
    // and not merely what has arrived.
    shownNewest_ = newest;
    shownCount_ = messages.size();
    return true;
}

} // namespace talvero
