#include "ui/shell/dashboard.h"

#include "common/failures.h"
#include "common/json.h"
#include "model/trend_buffer.h"
#include "services/alarm_monitor.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/history_store.h"
#include "services/mqtt_client.h"
#include "services/preferences.h"
#include "ui/shell/auto_hide_navigation.h"
#include "ui/shell/brand.h"
#include "ui/shell/dashboard_frames.h"
#include "ui/shell/dashboard_readings.h"
#include "ui/admin/administration.h"
#include "ui/shell/dashboard_trends.h"
#include "ui/pages/electrical_page.h"
#include "ui/pages/event_journal.h"
#include "ui/pages/mechanical_page.h"
#include "ui/style/theme.h"
#include "ui/widgets/alarm_bar.h"
#include "ui/widgets/alarm_marks.h"
#include "ui/widgets/alarm_sound.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/page_scroll_area.h"
#include "ui/widgets/trend_dialog.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace talvero {

// The status strip's line: one line, cut with an ellipsis, the full text as tooltip.
class StatusLine : public QWidget {
public:
    explicit StatusLine(QColor colour = theme::kAmber) : colour_(colour) {
        setFont(theme::font(12, QFont::Medium));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setObjectName(QStringLiteral("status-line"));
        showToolTipAsText(this);
    }
    void setText(const QString& text, const QString& tooltip) {
        if (text == text_ && tooltip == toolTip())
            return;
        text_ = text;
        setToolTip(tooltip);
        update();
    }
    const QString& text() const { return text_; }
    QSize sizeHint() const override { return QSize(200, fontMetrics().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(colour_);
        const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

private:
    QColor colour_;
    QString text_;
};

namespace {

constexpr std::chrono::seconds kHideNavigationAfter{3};
// A history notice is said once, in the status strip, for this long.
constexpr std::chrono::seconds kHistoryNoticeShown{60};
// The content viewport's left and right margins; the page's scroll bar (10 px)
// floats over the right one.
constexpr int kSideMargin = 10;

const char* const kPageTitles[Dashboard::kPageCount] = {"Агрегат ГЭС", "Электрическая схема",
                                                        "Журнал событий", "Администрирование"};

// The link's configuration as far as it decides where readings come from:
// "enabled" only follows Start and Stop.
std::string linkConfiguration(const Json& settings) {
    Json copy = settings;
    if (copy.is_object())
        copy.erase("enabled");
    return copy.dump();
}

} // namespace

Dashboard::Dashboard(int initialPage, std::optional<QString> adminSession, bool joinDemo,
                     QWidget* parent)
    : QWidget(parent), initialPage_(initialPage), adminSession_(std::move(adminSession)),
      joinDemo_(joinDemo), sink_(standardOutputSink()),
      renderAudit_([this](const QByteArray& line) { sink_(line); }),
      layoutAudit_([this](const QByteArray& line) { sink_(line); }),
      timingAudit_([this](const QByteArray& line) { sink_(line); }),
      freshnessAudit_([this](const QByteArray& line) { sink_(line); }) {
    setObjectName(QStringLiteral("dashboard"));
    // 1. The first page.
    page_ = std::clamp(initialPage, 0, kPageCount - 1);

    console_ = std::make_unique<ServerConsole>();
    link_ = std::make_unique<DashboardLink>();
    values_ = std::make_unique<LinkTagValues>(*link_);
    source_ = std::make_unique<SimulationSource>();
    trends_ = std::make_unique<TrendBuffer>();
    HistoryStore::Options history;
    history.retentionDays = Preferences().historyRetentionDays();
    history_ = std::make_unique<HistoryStore>(history);
    recorder_ = std::make_unique<TrendRecorder>(*trends_, history_.get());
    alarms_ = std::make_unique<AlarmMonitor>(history_.get());
    connect(source_.get(), &PlantSource::changed, this, &Dashboard::rebuild);

    probe_ = new FrameTimingProbe(this);
    // 2. Frame timings reach the performance audit only when it is asked for.
    perfAudit_ = auditEnabled(kPerfAuditVariable);
    if (perfAudit_)
        probe_->setCallback(
            [this](const std::vector<FrameTiming>& batch) { recordTimings(batch); });

    if (auditEnabled(kStallAuditVariable))
        new UiStallAudit([this](const QByteArray& line) { sink_(line); }, this);

    ticks_ = new MotionTicks(this);
    motion_ = new QVariantAnimation(this);
    motion_->setStartValue(0.0);
    motion_->setEndValue(1.0);
    motion_->setDuration(kMotionPeriodMs);
    motion_->setLoopCount(-1);
    connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        FrameTimingProbe::BuildScope build(*probe_);
        ticks_->advance(value.toDouble());
        // A tick over a still picture draws nothing and is no frame.
        if (!ticks_->drewOnLastTick())
            build.discard();
    });

    // The shell: header, status strip and the content viewport.
    auto* shell = new QWidget;
    shell->setObjectName(QStringLiteral("dashboard-shell"));
    auto* column = new QVBoxLayout(shell);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 16, 8);
    brand_ = new Brand;
    header->addWidget(brand_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    header->addStretch();
    modeLabel_ = new QLabel;
    modeLabel_->setTextFormat(Qt::PlainText);
    modeLabel_->setObjectName(QStringLiteral("source-mode"));
    modeLabel_->setFont(theme::font(11, QFont::DemiBold));
    modeLabel_->setStyleSheet(theme::colourStyle(theme::kMuted));
    header->addWidget(modeLabel_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(header);

    auto* strip = new QFrame;
    strip->setObjectName(QStringLiteral("status-strip"));
    strip->setStyleSheet(QStringLiteral("QFrame#status-strip { background: %1; }")
                             .arg(theme::kAmberBackground.name()));
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(14, 5, 14, 5);
    stripRow->setSpacing(12);
    status_ = new StatusLine;
    stripRow->addWidget(status_, 1);
    historyNotice_ = new StatusLine(theme::kSalmon);
    historyNotice_->setObjectName(QStringLiteral("history-notice"));
    historyNotice_->hide();
    stripRow->addWidget(historyNotice_, 1);
    freshness_ = new QLabel;
    freshness_->setTextFormat(Qt::PlainText);
    freshness_->setObjectName(QStringLiteral("freshness"));
    freshness_->setFont(theme::font(11, QFont::Bold));
    freshness_->hide();
    stripRow->addWidget(freshness_);
    column->addWidget(strip);

    // Hidden, it takes no room: the pages lie exactly as without alarms.
    alarmBar_ = new AlarmBar;
    column->addWidget(alarmBar_);
    connect(alarms_.get(), &AlarmMonitor::changed, alarmBar_,
            [this] { alarmBar_->present(alarms_->model()); });
    connect(alarms_.get(), &AlarmMonitor::raised, new AlarmSound(this), &AlarmSound::alarmRaised);
    alarmMarks_ = new AlarmMarks(alarms_.get(), this);
    connect(alarmBar_, &AlarmBar::opened, this, &Dashboard::showAlarms);
    connect(alarmBar_, &AlarmBar::acknowledgeRequested, alarms_.get(),
            [this](int key) { alarms_->acknowledge(key); });

    viewport_ = new QWidget;
    viewport_->setObjectName(QStringLiteral("dashboard-content-viewport"));
    auto* viewportLayout = new QVBoxLayout(viewport_);
    viewportLayout->setContentsMargins(0, 0, 0, 0);
    viewport_->installEventFilter(this);
    column->addWidget(viewport_, 1);

    // Made in its place: moved in afterwards, its whole tree would have its style set again.
    navigation_ = new AutoHideNavigation(
        shell, page_, [this](int index) { setPage(index); }, kHideNavigationAfter, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(navigation_);

    // 3. The simulation runs exactly in the local preview, from the start.
    // (DashboardLink::connect is the MQTT operation, hence QObject:: here.)
    QObject::connect(link_.get(), &DashboardLink::changed, this, &Dashboard::sourceModeChanged);
    QObject::connect(link_.get(), &DashboardLink::changed, this, &Dashboard::rebuild);
    sourceModeChanged();
    // 5. The station API client is listened to before the start sequence runs:
    //    its load() notifies without suspending, and a stop ordered on the
    //    server must be followed whatever the sequence has reached.
    QObject::connect(console_.get(), &ServerConsole::changed, this, &Dashboard::operationChanged);
    QObject::connect(console_.get(), &ServerConsole::changed, this, &Dashboard::rebuild);
    QObject::connect(history_.get(), &HistoryStore::noticeRaised, this,
                     &Dashboard::showHistoryNotice);
    showPage(page_);
    motion_->start();
    // 4. The link, then the station API client.
    startServices();
}

QCoro::Task<> Dashboard::startServices() {
    QPointer<Dashboard> self(this);
    try {
        co_await link_->load();
        if (!self || disposed_)
            co_return;
        console_->setClientId(link_->clientId());
        co_await console_->load();
        if (!self || disposed_)
            co_return;
        if (adminSession_)
            co_await console_->adoptSession(*adminSession_);
    } catch (const std::exception& error) {
        // Nobody awaits this sequence: a failure would otherwise vanish. The link
        // and the client show their own failures; this only leaves a trace.
        qWarning("Dashboard start: %s", qUtf8Printable(textForm(error)));
    }
}

void Dashboard::operationChanged() {
    if (disposed_ || console_->holdClientStop())
        return;
    // Only a document asked after the latest Start or Stop tells this client's run
    // state: the one from before it still says "stopped" while the client starts.
    const Json* state = console_->state();
    if (!state || !state->is_object() || !console_->stateCurrent())
        return;
    if (stringMember(*state, "client_operation") != QStringLiteral("stopped"))
        return;
    if (link_->runIntent())
        stopClient();
}

QCoro::Task<> Dashboard::stopClient() {
    try {
        co_await link_->stopSelected();
    } catch (const std::exception& error) {
        qWarning("Client stop ordered by the station: %s", qUtf8Printable(textForm(error)));
    }
}

Dashboard::~Dashboard() {
    dispose();
    // The pages hold plain pointers to the owned objects: they go first.
    delete navigation_;
    navigation_ = nullptr;
}

void Dashboard::dispose() {
    if (disposed_)
        return;
    disposed_ = true;
    probe_->setCallback({});
    motion_->stop();
    delete motion_;
    motion_ = nullptr;
    QObject::disconnect(console_.get(), nullptr, this, nullptr);
    console_->dispose();
    QObject::disconnect(link_.get(), nullptr, this, nullptr);
    link_->dispose();
    // The history goes on taking samples until the window goes; only its notices stop.
    QObject::disconnect(history_.get(), nullptr, this, nullptr);
    QObject::disconnect(alarms_.get(), nullptr, alarmBar_, nullptr);
    source_->disconnect(this);
    source_->dispose();
}

SourceMode Dashboard::mode() const {
    return sourceMode(link_->localDemo(), link_->networkDemo());
}

PlantSnapshot Dashboard::current() const {
    if (localPreview())
        return source_->snapshot();
    return assembleSnapshot(*values_, link_->networkDemo());
}

double Dashboard::motionValue() const {
    return ticks_->value();
}

void Dashboard::sourceModeChanged() {
    source_->setActive(localPreview());
}

PageContext Dashboard::pageContext() {
    PageContext context;
    context.source = source_.get();
    context.motion = ticks_;
    context.phase = [this] {
        return link_->networkDemo() ? link_->animationPhase() : ticks_->value();
    };
    context.console = console_.get();
    context.link = link_.get();
    context.joinDemo = joinRequest();
    context.joinTaken = [this] { takeJoin(); };
    context.openTrend = [this](const TrendReading& reading) {
        showTrend(this, reading, trends_.get(), history_.get());
    };
    context.alarms = alarms_.get();
    // The window's width less the viewport's side margins, up to the page's maximum:
    // the window as it is now (the root's initial size at start) is the best guess.
    context.expectedWidth = std::min(kMaxPageWidth, window()->width() - 2 * kSideMargin);
    return context;
}

DashboardPage* Dashboard::buildPage(int index, QWidget* parent) {
    switch (index) {
    case 0:
        return new MechanicalPage(pageContext(), parent);
    case 1:
        return new ElectricalPage(pageContext(), parent);
    case 2:
        return new EventJournal(pageContext(), parent);
    default:
        return new Administration(pageContext(), parent);
    }
}

void Dashboard::setPage(int index) {
    if (index < 0 || index >= kPageCount || index == page_)
        return;
    page_ = index;
    navigation_->setSelectedIndex(index);
    showPage(index);
}

void Dashboard::showPage(int index) {
    FrameTimingProbe::BuildScope build(*probe_);
    // A fresh scroll area per page, so that every page starts scrolled to the top.
    delete scroll_;
    // Its scroll bar floats over the right margin: the page's width is the
    // window's less the two side margins, whether or not the page scrolls.
    scroll_ = new PageScrollArea;
    scroll_->setObjectName(QStringLiteral("page-%1").arg(index));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(kSideMargin, 8, kSideMargin, 20);
    // The frame goes into the window before the page is built into it: with the
    // application's style sheet, every widget moved into another window's tree
    // has its style set again, its whole subtree with it.
    scroll_->setWidget(holder);
    viewport_->layout()->addWidget(scroll_);
    pageWidget_ = buildPage(index, holder);
    pageWidget_->setMaximumWidth(kMaxPageWidth);
    // Centred once it reaches its maximum width: the side stretches only take
    // what the page cannot.
    row->addStretch(0);
    row->addWidget(pageWidget_, 1);
    row->addStretch(0);
    alarmMarks_->attach(pageWidget_);
    rebuild();
}

void Dashboard::showAlarms() {
    setPage(2);
    if (auto* journal = qobject_cast<EventJournal*>(pageWidget_))
        journal->showAlarms();
}

QString Dashboard::headerLabel() const {
    return modeLabel_->text();
}

QString Dashboard::statusLine() const {
    return status_->text();
}

QString Dashboard::historyNotice() const {
    return historyNotice_->isVisibleTo(this) ? historyNotice_->text() : QString();
}

void Dashboard::showHistoryNotice(const QString& text) {
    if (disposed_)
        return;
    historyNotice_->setText(text, text);
    historyNotice_->show();
    QTimer::singleShot(kHistoryNoticeShown, historyNotice_, [notice = historyNotice_, text] {
        if (notice->text() == text)
            notice->hide();
    });
}

void Dashboard::rebuild() {
    if (disposed_)
        return;
    FrameTimingProbe::BuildScope build(*probe_);
    const SourceMode currentMode = mode();
    const ModeTexts texts = modeTexts(currentMode, link_->statusText(), link_->demoSummary());
    modeLabel_->setText(texts.headerLabel);
    status_->setText(texts.statusLine, texts.statusTooltip);
    const bool networkDemo = currentMode == SourceMode::NetworkDemo;
    // One instant for the whole picture: the marker, every reading and the
    // audit records agree on whether the stream is fresh, also when it goes
    // stale in the middle of a rebuild.
    const QDateTime now = QDateTime::currentDateTime();
    values_->holdAt(now);
    const auto release = qScopeGuard([this] { values_->holdAt(std::nullopt); });
    const bool fresh = link_->demoFresh(now);
    freshness_->setVisible(networkDemo);
    if (networkDemo) {
        freshness_->setText(fresh ? QStringLiteral("В СЕТИ") : QStringLiteral("НЕТ СВЕЖИХ ДАННЫХ"));
        // Setting a style sheet re-polishes the label even when nothing changed,
        // and this runs on every message batch and every second's tick.
        const QString style = theme::colourStyle(fresh ? theme::kLive : theme::kSalmon);
        if (freshness_->styleSheet() != style)
            freshness_->setStyleSheet(style);
    }

    const PlantSnapshot snapshot = current();
    const double flow = values_->value(tag::flow);
    if (pageWidget_)
        pageWidget_->refresh(PageInputs{snapshot, currentMode, flow, window()->size()});
    recorder_->record(snapshot, currentMode, flow, linkConfiguration(link_->settings()),
                      now.toMSecsSinceEpoch());
    alarms_->observe(snapshot, currentMode, *link_);

    if (auditEnabled(kRenderAuditVariable))
        if (const auto& frame = link_->lastFrame())
            renderAudit_.observe(RenderAuditInputs{link_->clientId(), link_->demoTopic(), *frame,
                                                   fresh, page_, snapshot, *values_});
    if (auditEnabled(kFreshnessAuditVariable))
        if (const auto& frame = link_->lastFrame())
            freshnessAudit_.observe(
                FreshnessAuditInputs{*frame, fresh, link_->demoStaleMs(), page_,
                                     link_->statusText(), *values_,
                                     link_->client() ? link_->client()->inboxCounts().dropped : 0},
                now.toMSecsSinceEpoch());
}

void Dashboard::setAuditSink(AuditSink sink) {
    sink_ = std::move(sink);
}

void Dashboard::setFrameTimingCallback(
    std::function<void(const std::vector<FrameTiming>&)> callback) {
    timingCallback_ = std::move(callback);
    probe_->setCallback([this](const std::vector<FrameTiming>& batch) {
        if (timingCallback_)
            timingCallback_(batch);
        if (perfAudit_)
            recordTimings(batch);
    });
    if (isVisible())
        probe_->attach(window());
}

void Dashboard::recordTimings(const std::vector<FrameTiming>& batch) {
    timingAudit_.record(batch, page_, link_->demoFresh());
}

void Dashboard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Card widths and drawing heights follow the window's size.
    rebuild();
}

void Dashboard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    probe_->attach(window());
    // Layouts made before the window is on screen are recorded once it is.
    if (QWindow* handle = window()->windowHandle(); handle && handle != auditedWindow_) {
        if (auditedWindow_)
            auditedWindow_->removeEventFilter(this);
        auditedWindow_ = handle;
        handle->installEventFilter(this);
    }
}

void Dashboard::auditLayout() {
    if (!auditEnabled(kLayoutAuditVariable))
        return;
    // Until the window is on screen its size is only the one it was built with:
    // the window system may still give it another (a -geometry option does).
    const QWindow* handle = window()->windowHandle();
    if (!handle || !handle->isExposed())
        return;
    layoutAudit_.observe(window()->size(), devicePixelRatioF(), QSizeF(viewport_->size()));
}

bool Dashboard::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == viewport_ && event->type() == QEvent::Resize) ||
        (watched == auditedWindow_ && event->type() == QEvent::Expose))
        auditLayout();
    return QWidget::eventFilter(watched, event);
}

} // namespace talvero
