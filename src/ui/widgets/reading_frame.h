#pragma once
// A panel that shows a reading and opens its trend when clicked: the pointing
// hand over it, a press and release inside it, or Space and Enter while it has
// the keyboard focus. Its accessible name says that it opens a trend.

#include <QFrame>
#include <QString>

namespace talvero {

// "<label> — открыть тренд": the accessible name of every reading that opens one.
QString opensTrend(const QString& label);

class ReadingFrame : public QFrame {
    Q_OBJECT
public:
    explicit ReadingFrame(const QString& label, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool pressed_ = false;
};

} // namespace talvero
