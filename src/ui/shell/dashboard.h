#pragma once
// The page host, the application's only screen. For the life of the window it
// owns the telemetry link, the station API client, the local simulation and
// the repeating 3 s motion animation that drives the drawings. It decides which source feeds the plant screens, assembles one
// snapshot per rebuild, shows the header with the brand mark and the source
// mode, the status strip, and the four pages under the auto-hiding navigation.
// On request through environment variables it writes audit records to
// standard output. UI thread only.

#include "model/plant.h"
#include "ui/shell/audit.h"
#include "ui/pages/dashboard_page.h"
#include "ui/shell/dashboard_sources.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVariantAnimation;
class QWindow;

namespace talvero {

class AlarmBar;
class AlarmMarks;
class AlarmMonitor;
class AutoHideNavigation;
class Brand;
class DashboardLink;
class FrameTimingProbe;
class HistoryStore;
class LinkTagValues;
class ServerConsole;
class StatusLine;
class TrendBuffer;
class TrendRecorder;

class Dashboard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMotionPeriodMs = 3000;
    static constexpr int kMaxPageWidth = 1500;
    static constexpr int kPageCount = 4;

    Dashboard(int initialPage, std::optional<QString> adminSession, bool joinDemo,
              QWidget* parent = nullptr);
    ~Dashboard() override;

    int initialPage() const { return initialPage_; }
    bool hasAdminSession() const { return adminSession_.has_value(); }
    bool joinDemo() const { return joinDemo_; }

    int page() const { return page_; }
    // As the navigation does: shows page `index` scrolled to the top.
    void setPage(int index);

    SourceMode mode() const;
    bool localPreview() const { return mode() == SourceMode::LocalPreview; }
    // The snapshot to show now: the simulation's in the local preview, else
    // assembled from the link's values alone.
    PlantSnapshot current() const;

    // Owned for the life of the window; pages get plain pointers and never dispose them.
    DashboardLink* link() const { return link_.get(); }
    ServerConsole* console() const { return console_.get(); }
    SimulationSource* source() const { return source_.get(); }
    // The last 30 minutes of what the plant pages showed, fed by every rebuild.
    TrendBuffer* trends() const { return trends_.get(); }
    // Everything the trend buffer took, on disk for the retention period.
    HistoryStore* history() const { return history_.get(); }
    // The alarms on what the plant pages show; their bar under the status strip.
    AlarmMonitor* alarms() const { return alarms_.get(); }
    AlarmBar* alarmBar() const { return alarmBar_; }
    AlarmMarks* alarmMarks() const { return alarmMarks_; }
    // The journal page with its alarms view, as a click on the alarm bar opens it.
    void showAlarms();
    // The history's notice as the status strip shows it now ("" when none).
    QString historyNotice() const;

    // The join request handed to the administration page: the launch's joinDemo
    // until that page has taken it up (takeJoin()), false afterwards.
    bool joinDemoPending() const { return joinDemoPending_; }
    bool joinRequest() const { return joinDemo_ && joinDemoPending_; }
    void takeJoin() { joinDemoPending_ = false; }
    double motionValue() const;
    AutoHideNavigation* navigation() const { return navigation_; }
    DashboardPage* currentPage() const { return pageWidget_; }
    QScrollArea* pageScroll() const { return scroll_; }
    QString headerLabel() const;
    QString statusLine() const;

    // Where audit records go (standard output unless replaced, e.g. by a test).
    void setAuditSink(AuditSink sink);
    // Receives every frame's timing (in addition to the performance audit).
    void setFrameTimingCallback(std::function<void(const std::vector<FrameTiming>&)> callback);
    // The performance audit's batch entry point.
    void recordTimings(const std::vector<FrameTiming>& batch);

    // Rebuilds the header, the status strip and the current page from the
    // current state. Called on every change of a source and on page switches.
    void rebuild();

    // Releases the owned objects in their order; idempotent.
    void dispose();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Writes a layout record for the viewport as it is on screen now.
    void auditLayout();
    void sourceModeChanged();
    void showHistoryNotice(const QString& text);
    void operationChanged();
    // The start sequence after the listeners are in place: the link, then the
    // station API client with the link's client id, then the launch's session.
    QCoro::Task<> startServices();
    QCoro::Task<> stopClient();
    void showPage(int index);
    DashboardPage* buildPage(int index, QWidget* parent);
    PageContext pageContext();

    const int initialPage_;
    std::optional<QString> adminSession_; // secret: never logged or stored
    bool joinDemo_;
    bool joinDemoPending_ = true;

    std::unique_ptr<ServerConsole> console_;
    std::unique_ptr<DashboardLink> link_;
    std::unique_ptr<LinkTagValues> values_;
    std::unique_ptr<SimulationSource> source_;
    std::unique_ptr<TrendBuffer> trends_;
    std::unique_ptr<HistoryStore> history_;
    std::unique_ptr<TrendRecorder> recorder_;
    std::unique_ptr<AlarmMonitor> alarms_;
    QVariantAnimation* motion_ = nullptr;
    MotionTicks* ticks_ = nullptr;
    FrameTimingProbe* probe_ = nullptr;

    int page_ = 0;
    AutoHideNavigation* navigation_ = nullptr;
    Brand* brand_ = nullptr;
    QLabel* modeLabel_ = nullptr;
    StatusLine* status_ = nullptr;
    StatusLine* historyNotice_ = nullptr;
    QLabel* freshness_ = nullptr;
    AlarmBar* alarmBar_ = nullptr;
    AlarmMarks* alarmMarks_ = nullptr;
    QWidget* viewport_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPointer<QWindow> auditedWindow_;
    DashboardPage* pageWidget_ = nullptr;

    AuditSink sink_;
    RenderAudit renderAudit_;
    LayoutAudit layoutAudit_;
    FrameTimingAudit timingAudit_;
    FreshnessAudit freshnessAudit_;
    std::function<void(const std::vector<FrameTiming>&)> timingCallback_;
    bool perfAudit_ = false;
    bool disposed_ = false;
};

} // namespace talvero
