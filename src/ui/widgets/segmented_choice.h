#pragma once
// A segmented choice: a row of joined segments of which exactly one is
// selected, in the manner of a Material segmented button. Each segment has a
// label and a value. chosen() comes only from an operator's press that moves
// the selection (a press on the selected segment is no choice); setValue()
// shows a value quietly.

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QButtonGroup;
class QPushButton;

namespace talvero {

class SegmentedChoice : public QWidget {
    Q_OBJECT
public:
    // Segments as (label, value), left to right.
    explicit SegmentedChoice(const QList<QPair<QString, QString>>& segments,
                             QWidget* parent = nullptr);

    QString value() const;
    void setValue(const QString& value);
    QPushButton* segment(const QString& value) const;

signals:
    void chosen(const QString& value);

private:
    QButtonGroup* group_;
    QList<QPair<QString, QPushButton*>> segments_;
    // The segment that the press under way selected, -1 while it has selected none.
    int selectedByPress_ = -1;
};

} // namespace talvero
