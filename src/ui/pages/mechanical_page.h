#pragma once
// Page 0: the mechanical view of the unit. Metric cards, the animated crossflow
// drawing and the scenario panel whose button runs or stops the simulated unit
// in the local preview. Holds no plant state: every refresh reads its inputs.

#include "ui/widgets/icons.h"
#include "ui/pages/dashboard_page.h"
#include "ui/widgets/trend_dialog.h"

#include <optional>

class QLabel;
class QPushButton;

namespace talvero {

class DiagramArea;
class DrawingReadings;

class MechanicalPage : public DashboardPage {
    Q_OBJECT
public:
    // Page widths from this one on get the two-column layout.
    static constexpr int kWideFrom = 1050;

    explicit MechanicalPage(const PageContext& context, QWidget* parent = nullptr);

    void refresh(const PageInputs& inputs) override;

    bool wide() const { return wide_; }
    DrawingWidget* drawing() const { return drawing_; }
    DrawingReadings* drawingReadings() const { return readings_; }

    // The drawing's height for a window `windowHeight` logical pixels high.
    static int drawingHeight(int windowHeight, bool wide);
    // A metric card's width for a window `windowWidth` logical pixels wide.
    static int cardWidth(int windowWidth);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Card {
        QWidget* frame = nullptr;
        QLabel* value = nullptr;
    };

    void build(bool wide);
    // The metric cards, in their order, into `parent` (already in the page).
    void addCards(QWidget* parent);
    // A card with a trend opens it when clicked.
    Card addCard(QWidget* parent, Glyph glyph, const QString& label,
                 std::optional<TrendReading> trend = {});

    PageContext context_;
    std::optional<PageInputs> inputs_;
    bool wide_ = false;
    QWidget* body_ = nullptr;
    std::vector<Card> cards_;
    DrawingWidget* drawing_ = nullptr;
    DrawingReadings* readings_ = nullptr;
    // The snapshot the drawing paints.
    std::optional<PlantSnapshot> drawn_;
    DiagramArea* diagram_ = nullptr;
    QLabel* scenarioTitle_ = nullptr;
    QLabel* scenarioText_ = nullptr;
    QPushButton* toggle_ = nullptr;
};

} // namespace talvero
