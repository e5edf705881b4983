#pragma once
// The readings of a painted drawing as things to click: over one the pointer
// becomes a pointing hand, a click on it opens its trend, and each is an
// accessible child of the drawing (a button whose name says that it opens a
// trend, and whose press action does). Where the readings lie comes from the
// drawing's own hit-testing, given the drawing's size, so it follows the
// drawing's fit. No child widgets: a repaint of the drawing touches nothing
// else. Watches the drawing through an event filter; owned by it. UI thread only.

#include "ui/widgets/trend_dialog.h"

#include <QAccessible>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace talvero {

struct DrawnReading {
    QRectF rect; // in the drawing's coordinates
    TrendReading reading;
};

class DrawingReadings : public QObject {
    Q_OBJECT
public:
    using Locate = std::function<std::vector<DrawnReading>(const QSizeF& size)>;
    using Open = std::function<void(const TrendReading&)>;

    DrawingReadings(QWidget* drawing, Open open);

    // Where the readings are for a given drawing size (the drawing's current
    // content: call again when it changes).
    void setLocate(Locate locate);
    // The reading drawn on top at `point`, if any.
    std::optional<DrawnReading> readingAt(QPointF point) const;
    QWidget* drawing() const { return drawing_; }
    // The readings as they lie now.
    std::vector<DrawnReading> readings() const;
    // Opens the trend of the reading at `index` of readings().
    void activate(int index);
    // The accessible child for the reading at `index`, made on first use.
    QAccessibleInterface* accessible(int index);
    int indexOfAccessible(const QAccessibleInterface* child) const;

    ~DrawingReadings() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* drawing_;
    Open open_;
    Locate locate_;
    std::vector<QAccessible::Id> accessibles_;
    std::optional<QString> pressed_; // title of the reading a press began on
};

} // namespace talvero
