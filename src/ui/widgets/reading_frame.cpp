/*
 * Turns a left click, Space, Return or Enter on a frame into one signal, activated(); pressed_
 * ties a release to the press before it.
 */
#include "ui/widgets/reading_frame.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace talvero {

QString opensTrend(const QString& label) {
    return label + QStringLiteral(" — открыть тренд");
}

ReadingFrame::ReadingFrame(const QString& label, QWidget* parent) : QFrame(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(opensTrend(label));
}

void ReadingFrame::mousePressEvent(QMouseEvent* event) {
    // Set anew by each press, so pressing another button while the left one is held cancels the
    // click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

void ReadingFrame::mouseReleaseEvent(QMouseEvent* event) {
    // Only a click that ends where it began: a press dragged off is no choice.
    const bool click = pressed_ && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed_ = false;
    event->accept();
    if (click)
        emit activated();
}

void ReadingFrame::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit activated();
        return;
    default:
        // The base class leaves the key unaccepted, so Escape can still reach a surrounding
        // dialog.
        QFrame::keyPressEvent(event);
    }
}

} // namespace talvero
