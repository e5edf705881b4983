#pragma once
// The two read-only viewers of the server cards: the broker's own log
// ("Журнал самого Mosquitto") and the records of the SQLite archive
// ("Записи SQLite"). Both close with "Закрыть" and are awaited like every
// dialog of the page.

#include "common/json.h"
#include "ui/widgets/overlay_dialog.h"

#include <qcoro/qcorotask.h>

class QPlainTextEdit;
class QPushButton;

namespace talvero {

class LogViewerDialog : public OverlayDialog {
    Q_OBJECT
public:
    // `rows`: the /logs rows; each row's `line`, one per line.
    LogViewerDialog(QWidget* parent, const Json& rows);
    QPlainTextEdit* text() const { return text_; }
    QPushButton* closeButton() const { return close_; }

private:
    QPlainTextEdit* text_;
    QPushButton* close_;
};

class ArchiveViewerDialog : public OverlayDialog {
    Q_OBJECT
public:
    // `rows`: the /archive rows; one entry per row.
    ArchiveViewerDialog(QWidget* parent, const Json& rows);
    QPushButton* closeButton() const { return close_; }

private:
    QPushButton* close_;
};

// Opens the viewer on `parent` and waits until it is closed (or gone).
QCoro::Task<> showLogViewer(QWidget* parent, Json rows);
QCoro::Task<> showArchiveViewer(QWidget* parent, Json rows);

} // namespace talvero
