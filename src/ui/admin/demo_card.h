#pragma once
// The Linux demo card "Linux • источник имитации": the state of the station's
// demo publisher, its switch and period in the working profile, the
// preparation of this copy to receive the stream, the join to a stream that is
// already running, and the join asked for on the command line (acted on once,
// after the first frame of the signed-in page).

#include "common/json.h"
#include "ui/admin/administration.h"

class QLabel;
class QPushButton;

namespace talvero {

class DemoSection : public AdminSection {
    Q_OBJECT
public:
    explicit DemoSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

    // The configured publisher settings (config.demo) over their defaults.
    static Json demoSettings(const Json* state);
    // The plan shown before the preparation.
    static Json preparationPlan(bool stationRuns);

private:
    QCoro::Task<> publish(bool on);
    QCoro::Task<> period();
    QCoro::Task<> prepare();
    // The command line's join, once the page has been drawn.
    void takeJoinRequest();

    QLabel* publisher_;
    QLabel* topic_;
    QPushButton* join_;
    SwitchTile* publish_;
    QWidget* buttons_;
    QLabel* summary_;
    QLabel* error_;
};

// Subscribes this copy to the station's running demo stream and starts it,
// without changing the server.
QCoro::Task<> joinRunningDemo(Administration& page);

} // namespace talvero
