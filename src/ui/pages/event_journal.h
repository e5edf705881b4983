#pragma once
// Page 2: the event journal. Shows either the station server's persistent
// journal (filtered by category, severity and free text, refreshed every 4 s
// while signed in) or, on request, this client's own recent MQTT traffic that
// the telemetry link keeps in memory, or the client's alarms ("Тревоги",
// alarm_view.h). Read-only for the server: nothing here changes it.
//
// The page state (filters, search text, the last refresh failure, the
// local-only switch) lives as long as the page is shown; the rows live in the
// station API client and the link, which the page host owns. The page rebuilds
// on every notification of both, in place: its controls are never recreated,
// and the row lists only touch the cards whose rows changed.

#include "ui/pages/dashboard_page.h"
#include "ui/widgets/icons.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace talvero {

using Json = nlohmann::ordered_json;

class AlarmView;
class CardColumn;
class DashboardLink;
class ServerConsole;

class EventJournal : public DashboardPage {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{4000};
    // The local traffic list follows the link at most this often: under a
    // flood the link notifies per MQTT batch, far faster than anyone reads.
    static constexpr std::chrono::milliseconds kLocalListInterval{200};

    // The menus' values in menu order; "" (all) comes first.
    static const QStringList& categories();
    static const QStringList& severities();

    // `context.console` and `context.link` are used, never disposed. When the
    // console is signed in, the first refresh starts at once.
    explicit EventJournal(const PageContext& context, QWidget* parent = nullptr);
    ~EventJournal() override;

    void refresh(const PageInputs& inputs) override;
    // Updates every part of the page from the current state, in place.
    void rebuild();
    // The page state's refresh: the server journal with the current filters.
    // Sends nothing while signed out. Never throws.
    QCoro::Task<> refresh();

    // Page state.
    const QString& category() const { return category_; }
    const QString& severity() const { return severity_; }
    const QString& search() const { return search_; }
    const QString& error() const { return error_; }
    bool localOnly() const { return localOnly_; }
    // The alarms view is shown in place of both journals.
    bool alarmsShown() const { return alarmsShown_; }
    void showAlarms();

    // Only for tests: a shorter period of the refresh timer (4 s by default).
    void setRefreshPeriod(std::chrono::milliseconds period);

    QComboBox* categoryMenu() const { return categoryMenu_; }
    QComboBox* severityMenu() const { return severityMenu_; }
    QLineEdit* searchField() const { return searchField_; }
    QPushButton* refreshButton() const { return refreshButton_; }
    QCheckBox* localSwitch() const { return localSwitch_; }
    QCheckBox* alarmsSwitch() const { return alarmsSwitch_; }
    AlarmView* alarmView() const { return alarmView_; }
    QLabel* loginHint() const { return loginHint_; }
    QLabel* errorLine() const { return errorLine_; }
    QLabel* emptyNote() const { return emptyNote_; }
    CardColumn* serverRows() const { return serverRows_; }
    CardColumn* localRows() const { return localRows_; }

    // The leading icon of a server row with this severity, and its colour.
    static Glyph severityGlyph(const QString& severity);
    static QColor severityColour(const QString& severity);

private:
    bool signedIn() const;
    void tick();
    void presentServerRows();
    // Now, or when kLocalListInterval has passed since the list last changed.
    void scheduleLocalRows();
    // True when the list changed.
    bool presentLocalRows();

    ServerConsole* console_;
    DashboardLink* link_;
    QTimer* timer_;
    QTimer* localTimer_;
    QElapsedTimer localShownAt_;
    QString category_;
    QString severity_;
    QString search_;
    QString error_;
    bool localOnly_ = false;
    bool alarmsShown_ = false;

    // What the lists show now, so that a rebuild that changes nothing costs a comparison.
    std::unique_ptr<Json> shownRows_;
    bool serverStale_ = true;
    quint64 shownNewest_ = 0;
    std::size_t shownCount_ = 0;

    QCheckBox* localSwitch_ = nullptr;
    QCheckBox* alarmsSwitch_ = nullptr;
    AlarmView* alarmView_ = nullptr;
    QWidget* localPart_ = nullptr;
    QLabel* emptyNote_ = nullptr;
    CardColumn* localRows_ = nullptr;
    QWidget* serverPart_ = nullptr;
    QLabel* loginHint_ = nullptr;
    QComboBox* categoryMenu_ = nullptr;
    QComboBox* severityMenu_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QLabel* errorLine_ = nullptr;
    CardColumn* serverRows_ = nullptr;
};

// A journal time stamp (seconds since the Unix epoch, possibly fractional) as
// local "yyyy-MM-dd HH:mm:ss.zzz", truncated to whole milliseconds.
QString journalTime(double seconds);

} // namespace talvero
