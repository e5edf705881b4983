// The administration page top to bottom: the title, the file buttons, the
// server backup group, Start/Stop, the scope switch, the run state, the status
// card, the message line, the progress bar and the slots where the cards
// live. Built once; rebuild() brings it up to date in place.

#include "ui/admin/administration.h"

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/state_view.h"
#include "ui/admin/transfer_actions.h"
#include "ui/shell/audit.h"
#include "ui/style/theme.h"
#include "ui/widgets/overlay_dialog.h"
#include "ui/widgets/page_layout.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

namespace talvero {

namespace {

// Builds the page's widgets once and afterwards copies state into them. The constructor creates
// the header, status card, message line, progress bar and slots in page order and ends with a
// first rebuild(). Later setMessage(), setBusy() and refresh() each lead to rebuild(), which reads
// busy_, message_, the API client and the link, then passes the call on to the sections. Clicks go
// the other way: a button starts an action through run(), and its busy flag and message are shown
// by a later rebuild(). Since rebuild() touches the widgets without null checks, they must all
// exist before its first call.
inline constexpr const char* kAdminAuditVariable = "TALVERO_ADMIN_AUDIT";

// The operating system's name as the platform reports it to programs.
QString operatingSystemName() {
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    // A platform without a branch above gets Qt's own kernel name, for example "freebsd".
    return QSysInfo::kernelType();
#endif
}

// The line is put together on the first call and kept for the life of the process, so the returned
// reference stays valid.
const QString& computerLine() {
    // The host name does not change while the window is open.
    static const QString line = QStringLiteral("Этот компьютер: ") + operatingSystemName() +
                                QStringLiteral(" · ") + QSysInfo::machineHostName();
    return line;
}

// needsState marks a target whose button stays disabled until the API client has a station state.
struct JumpTarget {
    const char* label;
    SectionKey key;
    bool needsState;
};
// Each SectionKey needs exactly one entry here. buildStatusCard() fills jumpButtons_ from this
// table, using the key as index, and rebuildStatusCard() walks the same table to enable the
// buttons. The order of the entries is the order on screen and may differ from the enum.
constexpr JumpTarget kJumpTargets[] = {
    {"Локальный брокер", SectionKey::Broker, true}, {"Архив", SectionKey::Archive, true},
    {"Клиент", SectionKey::Client, false},          {"Мост в облако", SectionKey::Bridge, true},
    {"Доступ через VPS", SectionKey::Vps, false},
};

// rebuild() runs on every notification, so a widget already in the wanted state is left alone.
void setEnabledIfChanged(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

} // namespace

// api_ and link_ are borrowed from the context and must outlive the page; both are dereferenced as
// early as the first rebuild().
Administration::Administration(const PageContext& context, QWidget* parent)
    : DashboardPage(parent), api_(context.console), link_(context.link),
      joinDemo_(context.joinDemo), joinTaken_(context.joinTaken) {
    setObjectName(QStringLiteral("administration"));
    // The audit switch is read once per page, so changing the variable later has no effect on a
    // page that is already built.
    auditOn_ = auditEnabled(kAdminAuditVariable);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    buildHeader(column);
    buildStatusCard(column);

    // The line starts hidden and empty; showText() in rebuild() puts message_ into it.
    messageLine_ = lineLabel(theme::kAmber, 14, QFont::Medium, true);
    messageLine_->setObjectName(QStringLiteral("admin-message"));
    messageLine_->hide();
    column->addWidget(messageLine_);
    progress_ = busyBar();
    progress_->setObjectName(QStringLiteral("admin-progress"));
    column->addWidget(progress_);

    // Sections are constructed here, while this constructor is still running. They receive a page
    // whose header, status card, message line and progress bar exist, but whose later slots are
    // still null.
    buildSlots(column);
    column->addStretch(1);
    // All pointers that rebuild() follows are set by now. Called any earlier, it would reach a
    // null progress_ or slot holder.
    rebuild();
}

Administration::~Administration() = default;

void Administration::buildHeader(QVBoxLayout* column) {
    auto* title =
        textLabel(QStringLiteral("Администрирование"), 28, theme::kOnSurface, QFont::Bold);
    title->setObjectName(QStringLiteral("admin-title"));
    column->addWidget(title);

    exportButton_ = makeButton(QStringLiteral("Сохранить конфигурационный файл"),
                               ButtonKind::Filled, Glyph::Save);
    importButton_ = makeButton(QStringLiteral("Импортировать и подключить"), ButtonKind::Tonal,
                               Glyph::FileOpen);
    exportButton_->setObjectName(QStringLiteral("export-client-file"));
    importButton_->setObjectName(QStringLiteral("import-client-file"));
    // The task returned by run() is dropped on purpose: a QCoro task starts at once and keeps
    // going after its handle is destroyed. The inner lambda is no coroutine itself, it just calls
    // one, so no suspended coroutine depends on its captures.
    connect(exportButton_, &QPushButton::clicked, this,
            [this] { run([this] { return exportPortableClient(*this); }); });
    connect(importButton_, &QPushButton::clicked, this,
            [this] { run([this] { return importPortableClient(*this); }); });
    column->addWidget(flowRow({exportButton_, importButton_}));
    column->addWidget(textLabel(
        QStringLiteral("Один защищённый файл клиента: адреса, MQTT-доступ, CA и автоматическая "
                       "регистрация нового Linux. Серверные службы не копируются."),
        13, theme::kMuted, QFont::Normal, true));

    backup_ = new ExpandableGroup(QStringLiteral("Резервная копия сервера — расширенно"));
    backup_->setObjectName(QStringLiteral("backup-group"));
    // Controls made by button() already go through run() and are disabled while busy. The file and
    // Start/Stop buttons are made with makeButton() for their own look, so they wire up run() by
    // hand and are listed by name in rebuildHeader().
    backup_->body()->addWidget(flowRow({button(QStringLiteral("Сохранить серверный профиль"),
                                               [this] { return exportProfile(*this); }),
                                        button(QStringLiteral("Восстановить серверный профиль"),
                                               [this] { return importProfile(*this); })}));
    column->addWidget(backup_);

    startButton_ = makeButton(QStringLiteral("Старт"), ButtonKind::Filled, Glyph::Play);
    stopButton_ = makeButton(QStringLiteral("Стоп"), ButtonKind::Outlined, Glyph::Stop);
    startButton_->setObjectName(QStringLiteral("global-start"));
    stopButton_->setObjectName(QStringLiteral("global-stop"));
    connect(startButton_, &QPushButton::clicked, this,
            [this] { run([this] { return globalRun(QStringLiteral("start")); }); });
    connect(stopButton_, &QPushButton::clicked, this,
            [this] { run([this] { return globalRun(QStringLiteral("stop")); }); });
    column->addWidget(flowRow({startButton_, stopButton_}));

    scope_ = new SwitchTile(
        QStringLiteral("Управлять также серверными функциями этого узла"),
        QStringLiteral("Выключено — эта копия запускает/останавливает только свой клиент. "
                       "Включено — управляет выбранными функциями сервера по API."));
    scope_->setObjectName(QStringLiteral("scope-switch"));
    // The tile keeps no setting of its own. A toggle goes to the API client, and the next
    // rebuildHeader() sets the tile from the value the client then reports.
    connect(scope_, &SwitchTile::toggled, this, [this](bool on) { setControlServer(on); });
    column->addWidget(scope_);

    runState_ = lineLabel(theme::kAmber, 15, QFont::Bold);
    runState_->setObjectName(QStringLiteral("run-state"));
    column->addWidget(runState_);
    column->addWidget(textLabel(QStringLiteral("Один продукт • Linux: Mosquitto + SQLite + "
                                               "независимые фоновые процессы. Android и macOS: "
                                               "клиент."),
                                13, theme::kMuted, QFont::Normal, true));
}

void Administration::buildStatusCard(QVBoxLayout* column) {
    Card* status = card(QString());
    computerLine_ = lineLabel(theme::kOnSurface, 14, QFont::Bold);
    // The host line is filled in once here; the other three lines get their text from
    // rebuildStatusCard().
    computerLine_->setText(computerLine());
    managementLine_ = lineLabel(theme::kOnSurface, 14, QFont::Normal, true);
    managementLine_->setObjectName(QStringLiteral("status-management"));
    localServerLine_ = lineLabel(theme::kOnSurface, 14);
    localServerLine_->setObjectName(QStringLiteral("status-local-server"));
    clientLine_ = lineLabel(theme::kOnSurface, 14);
    clientLine_->setObjectName(QStringLiteral("status-client"));
    for (QLabel* line : {computerLine_, managementLine_, localServerLine_, clientLine_})
        status->add(line);
    status->add(textLabel(QStringLiteral("Сервер и клиент — независимые функции: могут работать "
                                         "одновременно. Назначение ГЭС/облако влияет на обмен "
                                         "историей, а не выключает другие функции."),
                          12, theme::kMuted, QFont::Normal, true));
    auto* jumps = new QWidget;
    auto* flow = new FlowLayout(jumps, 8);
    flow->setContentsMargins(0, 4, 0, 0);
    for (const JumpTarget& target : kJumpTargets) {
        auto* jumpButton = makeButton(QString::fromUtf8(target.label), ButtonKind::Tonal);
        jumpButton->setObjectName(QStringLiteral("jump-button"));
        const SectionKey key = target.key;
        connect(jumpButton, &QPushButton::clicked, this, [this, key] { jump(key); });
        // The key, not the loop position, picks the array element, so the table can be reordered
        // without a button being enabled by another target's rule.
        jumpButtons_[static_cast<int>(target.key)] = jumpButton;
        flow->addWidget(jumpButton);
    }
    status->add(jumps);
    column->addWidget(status);
}

void Administration::buildSlots(QVBoxLayout* column) {
    // This array decides the order on the page. kNames below is indexed by the enum value instead,
    // so a new or moved AdminSlot value needs its name at the matching position there, and slots_
    // needs room for it.
    constexpr AdminSlot kOrder[] = {AdminSlot::Access,      AdminSlot::ServerCards,
                                    AdminSlot::TestProfile, AdminSlot::LinuxDemo,
                                    AdminSlot::Vps,         AdminSlot::DashboardClient};
    constexpr const char* kNames[] = {"slot-access",       "slot-server-cards",
                                      "slot-test-profile", "slot-linux-demo",
                                      "slot-vps",          "slot-dashboard-client"};
    for (AdminSlot slot : kOrder) {
        const int index = static_cast<int>(slot);
        auto* holder = new QWidget;
        holder->setObjectName(QString::fromLatin1(kNames[index]));
        auto* stack = new QVBoxLayout(holder);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(12);
        for (const SectionBuilder& build : sectionBuilders(slot)) {
            // The builder gets the page itself, because a section calls card() and button() on it
            // while being constructed.
            AdminSection* section = build(*this);
            stack->addWidget(section);
            // This list holds plain pointers and owns nothing. The layout makes each section a
            // child of its holder, and the holder becomes a child of the page, so Qt deletes them
            // together with it.
            sectionsBuilt_.push_back(section);
        }
        slots_[index] = holder;
        column->addWidget(holder);
        // An empty slot takes no room. (Placed first: a parentless widget
        // made visible would open as a window of its own.)
        holder->setVisible(stack->count() > 0);
    }
}

// Returns null for a slot that buildSlots() has not reached yet.
QWidget* Administration::slotWidget(AdminSlot slot) const {
    return slots_[static_cast<int>(slot)];
}

bool Administration::controlServer() const {
    return api_->controlServer();
}

void Administration::setControlServer(bool on) {
    // The API client notifies, and the page host rebuilds this page.
    api_->setControlServer(on);
}

// An unchanged text returns early and costs no rebuild. A new one is stored first, because
// rebuild() takes the text from message_.
void Administration::setMessage(const QString& message) {
    if (message_ == message)
        return;
    message_ = message;
    rebuild();
}

void Administration::setBusy(bool busy) {
    // Focus is remembered just on the change from idle to busy. A repeated setBusy(true) would
    // find the focus already cleared and must not replace the saved widget.
    if (busy && !busy_) {
        // The control that started the action is about to be disabled: Qt would
        // pass its focus on, and the page would scroll to wherever it landed.
        QWidget* focus = QApplication::focusWidget();
        // Focus outside this page, such as in the navigation or another window, is left where it
        // is.
        if (focus && isAncestorOf(focus)) {
            focusBeforeAction_ = focus;
            focus->clearFocus();
        }
    }
    // The flag has to change before rebuild(), which enables or disables the controls from it. On
    // the way back to idle this also makes the saved control enabled again before the focus check
    // below.
    busy_ = busy;
    rebuild();
    // The QPointer is null if a rebuild deleted the widget in the meantime. The saved value is
    // cleared before use, so one action restores focus at most once.
    if (!busy && focusBeforeAction_) {
        QWidget* focus = focusBeforeAction_;
        focusBeforeAction_.clear();
        // A control that is now hidden or disabled for another reason cannot take the focus, and
        // an open modal dialog keeps it.
        if (focus->isEnabled() && focus->isVisible() && !QApplication::activeModalWidget())
            focus->setFocus(Qt::OtherFocusReason);
    }
}

void Administration::takeJoin() {
    // The flag is cleared before the callback runs, so if the page host rebuilds the page from
    // inside it, joinRequested() already answers false. The callback may be empty, and calling an
    // empty std::function would throw.
    joinDemo_ = false;
    if (joinTaken_)
        joinTaken_();
}

// Being signed in means holding a token. It says nothing about a state having arrived, which is
// why rebuild() tests the two separately.
bool Administration::signedIn() const {
    return !api_->token().isEmpty();
}

// The inputs are ignored because the page reads the API client and the link directly.
void Administration::refresh(const PageInputs&) {
    rebuild();
}

QString Administration::runStateLine() const {
    const Json* state = api_->state();
    // The scope switch picks which field can report a stop. With it off, "client_operation" equal
    // to "stopped" gives the stopped text even while "operation" says something else.
    const char* scoped = api_->controlServer() ? "operation" : "client_operation";
    const Json* value = memberOf(state, scoped);
    // The type check must come first: get_ref on a value that is not a string throws.
    if (value && value->is_string() && value->get_ref<const std::string&>() == "stopped")
        return QStringLiteral("Работа остановлена • управление остаётся доступным");
    return QStringLiteral("Состояние работы: ") +
           textOf(state, "operation", QStringLiteral("войдите для чтения"));
}

void Administration::rebuild() {
    rebuildHeader();
    rebuildStatusCard();
    showText(messageLine_, message_);
    // isVisibleTo(this) asks whether the widget would show if the page did. Plain isVisible() is
    // false for everything on a hidden page and would report changes that are none.
    if (progress_->isVisibleTo(this) != busy_)
        progress_->setVisible(busy_);

    const bool signedIn = this->signedIn();
    // The service cards need both a token and a state. With a token but no state yet, TestProfile
    // is shown and ServerCards stays hidden.
    const bool withState = signedIn && api_->state();
    auto showSlot = [this](AdminSlot slot, bool shown) {
        QWidget* holder = slots_[static_cast<int>(slot)];
        // A slot without sections stays hidden whatever the session says, so it adds no gap to the
        // column.
        shown = shown && holder->layout()->count() > 0;
        if (holder->isVisibleTo(this) != shown)
            holder->setVisible(shown);
    };
    showSlot(AdminSlot::ServerCards, withState);
    showSlot(AdminSlot::TestProfile, signedIn);
    // Sections in hidden slots are rebuilt too, so each section has to cope with a null state.
    for (AdminSection* section : sectionsBuilt_)
        section->rebuild();
    // The audit comes last, so the record describes the page after this rebuild.
    if (auditOn_)
        audit();
}

void Administration::rebuildHeader() {
    for (QPushButton* control : {exportButton_, importButton_, startButton_, stopButton_})
        setEnabledIfChanged(control, !busy_);
    // Registered controls may have been deleted since, for example with a table row; their
    // QPointer is then null and is skipped.
    for (const QPointer<QWidget>& control : idleOnly_)
        if (control)
            setEnabledIfChanged(control, !busy_);
    scope_->setChecked(api_->controlServer());
    runState_->setText(runStateLine());
}

void Administration::rebuildStatusCard() {
    const Json* state = api_->state();
    QString management = QStringLiteral("Управление сервером: ") + api_->managementUrl();
    // The station name is added when a state exists; before that the line ends with the management
    // address.
    if (state)
        management += QStringLiteral(" · узел ") + textOf(memberOf(state, "config"), "station");
    managementLine_->setText(management);

    // Without a state the broker part asks for a sign-in and the archive part shows a dash. With
    // broker.running true and archive.running false, the line reads "брокер работает · архив
    // остановлен".
    const QString broker = !state ? QStringLiteral("войдите для чтения состояния")
                           : isTrue(memberOf(state, "broker"), "running")
                               ? QStringLiteral("работает")
                               : QStringLiteral("остановлен");
    const QString archive = !state ? QStringLiteral("—")
                            : isTrue(memberOf(state, "archive"), "running")
                                ? QStringLiteral("работает")
                                : QStringLiteral("остановлен");
    localServerLine_->setText(QStringLiteral("Локальный сервер: брокер ") + broker +
                              QStringLiteral(" · архив ") + archive);

    // These values come from the link and not from the station state, so the client line is filled
    // in before any sign-in.
    const Json& settings = link_->settings();
    clientLine_->setText(
        QStringLiteral("Клиент дашборда: ") +
        (link_->connected() ? QStringLiteral("подключён") : QStringLiteral("не подключён")) +
        QStringLiteral(" · ") + textOf(&settings, "host", QString()) + QStringLiteral(":") +
        textOf(&settings, "port", QString()));

    // Without a state the Broker, Archive and Bridge buttons are disabled, while Client and Vps
    // still work. busy_ plays no part, so jumping stays possible during an action.
    for (const JumpTarget& target : kJumpTargets)
        setEnabledIfChanged(jumpButtons_[static_cast<int>(target.key)],
                            !target.needsState || state != nullptr);
}

// A record of what the page shows about the session, for scripts that drive
// the real binary (TALVERO_ADMIN_AUDIT=1); never the token.
void Administration::audit() {
    const Json* state = api_->state();
    Json record = Json::object();
    record["record"] = "SCADA_ADMIN";
    record["signed_in"] = signedIn();
    record["state"] = state != nullptr;
    record["api"] = utf8(api_->managementUrl());
    const Json* station = memberOf(memberOf(state, "config"), "station");
    // A missing station name is written as JSON null, so the key is present in every record.
    record["station"] = station ? *station : Json();
    record["run_state"] = utf8(runStateLine());
    record["busy"] = busy_;
    record["message"] = utf8(message_);
    record["last_error"] = utf8(api_->lastError());
    // The title of the dialog that waits for the operator, so that a script
    // can tell when to answer it; "" when none.
    const auto* dialog = qobject_cast<OverlayDialog*>(QApplication::activeModalWidget());
    record["dialog"] = dialog && dialog->isVisible() ? utf8(dialog->title()) : std::string();
    const QByteArray line = dumpJson(record);
    // Rebuilds are frequent, so a record equal to the last one written is dropped. A reader of the
    // output sees one line per change.
    const QString key = QString::fromUtf8(line);
    if (key == lastAuditKey_)
        return;
    lastAuditKey_ = key;
    standardOutputSink()(line);
}

} // namespace talvero
