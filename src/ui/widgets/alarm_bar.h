#pragma once
// The alarm bar: one line under the status strip, on every page, while an
// alarm is active or waits for its acknowledgement; hidden (taking no room)
// otherwise. It shows the highest-priority newest alarm and how many are
// shown, in the theme's alarm colours. A click on it, or Enter while it has
// the focus, opens the alarm list; its "Квитировать" acknowledges the alarm
// it shows. The line is painted from cached text: a repaint draws two texts.
// UI thread only.

#include "model/alarm_model.h"

#include <QColor>
#include <QString>
#include <QWidget>

class QPushButton;

namespace talvero {

class AlarmBar : public QWidget {
    Q_OBJECT
public:
    explicit AlarmBar(QWidget* parent = nullptr);

    // Takes the alarms of `model`: shows itself with the first of them, or hides.
    void present(const AlarmModel& model);

    // What the bar says now ("" while hidden).
    const QString& text() const { return text_; }
    const QString& countText() const { return count_; }
    // The key of the alarm shown, -1 while hidden.
    int key() const { return key_; }
    QPushButton* acknowledgeButton() const { return acknowledge_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void opened();
    void acknowledgeRequested(int key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void elide();

    QPushButton* acknowledge_;
    QString text_;
    QString count_;
    QString shownText_; // text_ cut to the room there is
    QColor colour_;
    QColor background_;
    int key_ = -1;
    int textRight_ = 0;
};

} // namespace talvero
