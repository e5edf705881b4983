#pragma once
// Marks readings in alarm on the page shown: an outline in the alarm's colour
// around the reading's card or callout, drawn after the reading itself, so the
// value stays as it is. A card is found by its reading's label (the accessible
// name of a ReadingFrame); a drawing's readings by their tag keys
// (DrawingReadings). Nothing of the pages changes: the marks are painted by an
// event filter after each watched widget's own paint. UI thread only.

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

class QWidget;

namespace talvero {

class AlarmMonitor;
class DrawingReadings;

class AlarmMarks : public QObject {
    Q_OBJECT
public:
    // `alarms` must outlive this object.
    explicit AlarmMarks(AlarmMonitor* alarms, QObject* parent = nullptr);

    // Watches the readings of `page` (a new page after each switch).
    void attach(QWidget* page);
    // The outline colour of the reading of `key` now; invalid when it has none.
    QColor colourOf(const char* key) const;
    // The outline of a card with this label, invalid when none (for tests).
    QColor cardColour(const QString& label) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    // Finds the page's readings again: a page may rebuild its body (a source mode switch).
    void scan();

    AlarmMonitor* alarms_;
    QHash<QString, QColor> byLabel_; // reading label -> colour
    QHash<QString, QColor> byKey_;   // tag key -> colour
    QPointer<QWidget> page_;
    std::vector<QPointer<QWidget>> cards_;
    std::vector<QPointer<DrawingReadings>> drawings_;
};

} // namespace talvero
