#pragma once
// The administration page: the frame in which every administration card
// lives. It holds the page's own state (busy flag, message line, the five
// section keys, the demo-join flag), offers the shared operations through
// which every card builds its controls and runs its actions (card, button,
// jump, run, protect, form, draft, save, confirmPlan, globalRun), shows the
// status header with Start/Stop, and lays the sections out top to bottom.
//
// The page is built once per visit (the page host deletes it when another
// page is chosen) and then rebuilt in place on every notification of the
// station API client and the telemetry link: rebuild() updates the widgets it
// has, so focus, caret, scroll position, open dialogs and an opened group stay
// put, and it costs little when nothing changed.
//
// Actions are coroutines. After every await they check that the page still
// exists (a QPointer) before they touch it: the page may be gone by then.
// UI thread only. The API client and the link belong to the page host.

#include "common/json.h"
#include "ui/pages/dashboard_page.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace talvero {

class AdminSection;
class DashboardLink;
class ServerConsole;

// The five section keys: the cards that the status card's buttons jump to.
enum class SectionKey { Broker, Archive, Client, Bridge, Vps };
inline constexpr int kSectionKeyCount = 5;

// Why an action that needs a signed-in session does nothing.
inline const QString kSignInFirst = QStringLiteral("Сначала войдите в администрирование");

// The places where cards plug into the page, in page order.
enum class AdminSlot {
    Access,          // the access card or the login card
    ServerCards,     // the station's service cards, after the access card, with a state
    TestProfile,     // the safe test-profile card, while signed in
    LinuxDemo,       // the Linux demo card
    Vps,             // the VPN and VPS card
    DashboardClient, // the dashboard client card
};

class Administration : public DashboardPage {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;

    static constexpr int kJumpMs = 350;
    static constexpr double kJumpTopFraction = 0.02;

    explicit Administration(const PageContext& context, QWidget* parent = nullptr);
    ~Administration() override;

    // Accessors of the page state.
    ServerConsole& api() const { return *api_; }
    DashboardLink& link() const { return *link_; }
    bool controlServer() const;
    void setControlServer(bool on);
    bool busy() const { return busy_; }
    const QString& message() const { return message_; }
    void setMessage(const QString& message);
    // The launch's demo join request, while the page host still offers it;
    // takeJoin() tells the page host that it has been taken up.
    bool joinRequested() const { return joinDemo_; }
    void takeJoin();
    bool demoJoined() const { return demoJoined_; }
    void setDemoJoined(bool joined) { demoJoined_ = joined; }

    // Shared operations of every card.
    //
    // A card with its title (20, bold) above the children; the start of the
    // title gives it one of the section keys (see sectionKeyOf).
    Card* card(const QString& title, const QList<QWidget*>& children = {});
    // An outlined button that runs `action` through run(); disabled while busy.
    QPushButton* button(const QString& label, Action action);
    // Disables `control` while busy, like the buttons made by button().
    void whileIdle(QWidget* control);
    // Scrolls the page in 350 ms so that the card of `key` sits at 2 % of the
    // viewport height, when that card is built and shown; otherwise nothing.
    void jump(SectionKey key);
    // The one way a card performs an action: one at a time, "Готово" or the
    // failure's text form in the message line, busy cleared. Never throws.
    QCoro::Task<> run(Action action);
    // Runs an action that may need the second password: on a refusal that
    // mentions it, asks for it, unlocks, and runs the action once more. (The
    // name the design gives this operation, "protected", is a C++ keyword.)
    QCoro::Task<> protect(Action action);
    // The generic entry dialog; nothing when cancelled or when the page went away.
    QCoro::Task<std::optional<FormResult>> form(QString title, QList<FormField> fields,
                                                FormOptions options = {});
    // Global Start ("start") or Stop ("stop"); always called through run().
    QCoro::Task<> globalRun(QString action);
    // An independent copy of the station configuration; fails without a state.
    Json draft() const;
    // Stores a whole configuration (POST /config) through protect().
    QCoro::Task<> save(Json config, QString bridgePassword = QString());
    // The plan dialog: true only when the operator chose to save.
    QCoro::Task<bool> confirmPlan(Json plan);
    // The first-level login dialog and its follow-up.
    QCoro::Task<> firstLogin(bool localClient = false);
    // Opens the initial access dialog when the station has no second password;
    // true when nothing was missing or the passwords were saved.
    QCoro::Task<bool> ensureInitialAccess(std::optional<QString> verifiedPassword = std::nullopt);

    // The card that carries `key`, while it is built; nullptr otherwise.
    QWidget* sectionCard(SectionKey key) const;
    static std::optional<SectionKey> sectionKeyOf(const QString& title);

    // Brings every widget up to date with the page state, the API client and the link.
    void rebuild();
    void refresh(const PageInputs& inputs) override;

    // The container of a slot (for tests and for the sections that live there).
    QWidget* slotWidget(AdminSlot slot) const;
    // The texts the page derives from the state, as shown.
    QString runStateLine() const;

private:
    void buildHeader(QVBoxLayout* column);
    void buildStatusCard(QVBoxLayout* column);
    void buildSlots(QVBoxLayout* column);
    void rebuildHeader();
    void rebuildStatusCard();
    void setBusy(bool busy);
    bool signedIn() const;
    void audit();

    ServerConsole* api_;
    DashboardLink* link_;
    bool joinDemo_;
    std::function<void()> joinTaken_;

    // Page state.
    std::array<QPointer<QWidget>, kSectionKeyCount> sections_{};
    QString message_;
    bool busy_ = false;
    bool demoJoined_ = false;

    std::vector<QPointer<QWidget>> idleOnly_;
    // Where the keyboard was when the running action started; it returns there.
    QPointer<QWidget> focusBeforeAction_;
    std::vector<AdminSection*> sectionsBuilt_;
    std::array<QWidget*, 6> slots_{};

    QPushButton* exportButton_ = nullptr;
    QPushButton* importButton_ = nullptr;
    ExpandableGroup* backup_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    SwitchTile* scope_ = nullptr;
    QLabel* runState_ = nullptr;
    QLabel* computerLine_ = nullptr;
    QLabel* managementLine_ = nullptr;
    QLabel* localServerLine_ = nullptr;
    QLabel* clientLine_ = nullptr;
    std::array<QPushButton*, kSectionKeyCount> jumpButtons_{};
    QLabel* messageLine_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QString lastAuditKey_;
    bool auditOn_ = false;
};

// A part of the administration page that the frame builds once and brings up
// to date on every rebuild. Sections reach the frame's shared operations
// through page(); they must update their widgets in place and cost little
// when nothing changed.
class AdminSection : public QWidget {
    Q_OBJECT
public:
    explicit AdminSection(Administration& page, QWidget* parent = nullptr)
        : QWidget(parent), page_(&page) {}
    virtual void rebuild() = 0;

protected:
    Administration& page() const { return *page_; }

private:
    Administration* page_;
};

// The sections that fill a slot, in order. New cards plug in by adding their
// builder to the slot's list in admin_sections.cpp; each lives in its own file.
using SectionBuilder = std::function<AdminSection*(Administration&)>;
std::vector<SectionBuilder> sectionBuilders(AdminSlot slot);

} // namespace talvero
