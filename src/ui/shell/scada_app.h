#pragma once
// The application root: the one window, titled "TALVERO SCADA", whose only
// screen is the page host. Holds the launch options and owns nothing else.

#include "launch.h"

#include <QWidget>

namespace talvero {

class Dashboard;

class ScadaApp : public QWidget {
    Q_OBJECT
public:
    explicit ScadaApp(const LaunchOptions& options, QWidget* parent = nullptr);

    const LaunchOptions& options() const { return options_; }
    Dashboard* dashboard() const { return dashboard_; }

private:
    const LaunchOptions options_;
    Dashboard* dashboard_;
};

} // namespace talvero
