/*
 * Builds the top-level window on the theme's background and fills it with a single Dashboard,
 * which receives the initial page, admin session and demo settings from the launch options.
 */
#include "ui/shell/scada_app.h"

#include "ui/shell/dashboard.h"
#include "ui/style/theme.h"

#include <QVBoxLayout>

namespace talvero {

ScadaApp::ScadaApp(const LaunchOptions& options, QWidget* parent)
    : QWidget(parent), options_(options) {
    setWindowTitle(QStringLiteral("TALVERO SCADA"));
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, theme::kBackground);
    setPalette(background);
    resize(1280, 800);

    auto* layout = new QVBoxLayout(this);
    // Without this the style's default margins would frame the dashboard.
    layout->setContentsMargins(0, 0, 0, 0);
    dashboard_ = new Dashboard(options.initialPage, options.adminSession, options.joinDemo, this);
    layout->addWidget(dashboard_);
}

} // namespace talvero
