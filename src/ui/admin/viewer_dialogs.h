#pragma once
// The two read-only viewers of the server cards: the broker's own log
// ("Журнал самого Mosquitto") and the records of the SQLite archive
// ("Записи SQLite"). Both close with "Закрыть" and are awaited like every
// dialog of the page.
//
// Each shows its whole list as one read-only, selectable text, wrapped at the
// viewer's width (a line too long for it is broken anywhere, so nothing is cut
// off at the side) and laid out only as far as it is seen: a reply of hundreds
// of kilobytes opens at once. What the station sent is shown as plain text.

#include "common/json.h"
#include "ui/widgets/overlay_dialog.h"

#include <qcoro/qcorotask.h>

class QPlainTextEdit;
class QPushButton;

namespace talvero {

class LogViewerDialog : public OverlayDialog {
    Q_OBJECT
public:
    // `rows`: the /logs rows; each row's `line`, one per line, monospaced.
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
    // `rows`: the /archive rows; one entry per row: the row's `path` as its
    // title, then `origin` • `topic` and, on the next line, `payload`.
    ArchiveViewerDialog(QWidget* parent, const Json& rows);
    // The entries; nullptr when there are none to show.
    QPlainTextEdit* text() const { return text_; }
    QPushButton* closeButton() const { return close_; }

private:
    QPlainTextEdit* text_ = nullptr;
    QPushButton* close_;
};

// Opens the viewer on `parent` and waits until it is closed (or gone).
QCoro::Task<> showLogViewer(QWidget* parent, Json rows);
QCoro::Task<> showArchiveViewer(QWidget* parent, Json rows);

} // namespace talvero
