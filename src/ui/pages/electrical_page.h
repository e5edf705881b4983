#pragma once
// Page 1: the three-phase one-line diagram, the phase voltages of both buses
// and one card per switching device, whose button operates that device in the
// simulation while the local preview is shown. Holds no plant state.

#include "ui/pages/dashboard_page.h"

#include <array>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace talvero {

class DiagramArea;
class TabularLabel;

class ElectricalPage : public DashboardPage {
    Q_OBJECT
public:
    // Page widths from this one on put the two bus panels side by side.
    static constexpr int kBusesSideBySideFrom = 700;
    static constexpr int kDiagramHeight = 480;
    static constexpr int kDeviceCardWidth = 280;

    explicit ElectricalPage(const PageContext& context, QWidget* parent = nullptr);

    void refresh(const PageInputs& inputs) override;

    bool busesSideBySide() const;
    DrawingWidget* drawing() const { return drawing_; }
    DiagramArea* diagramArea() const { return diagram_; }

    // The text of one phase voltage as its bus panel writes it.
    static QString voltageText(double volts, bool high);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct BusPanel {
        std::array<TabularLabel*, 3> values{};
    };
    struct DeviceCard {
        QLabel* icon = nullptr;
        QLabel* status = nullptr;
        QPushButton* button = nullptr;
    };

    QWidget* busPanel(bool high, BusPanel& panel);
    QWidget* deviceCard(int index);

    PageContext context_;
    std::optional<PageInputs> inputs_;
    DrawingWidget* drawing_ = nullptr;
    // The snapshot the diagram paints.
    std::optional<PlantSnapshot> drawn_;
    DiagramArea* diagram_ = nullptr;
    QBoxLayout* buses_ = nullptr;
    BusPanel low_;
    BusPanel high_;
    std::array<DeviceCard, 4> devices_{};
};

} // namespace talvero
