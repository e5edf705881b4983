/*
 * Shows whole lists of rows, the broker's log and the archive's records, as one read-only text
 * that can be selected and copied. The show functions build a dialog and hand it to awaitViewer(),
 * which opens it, waits for it to close and disposes of it. Both dialogs take their text box from
 * viewerText(); the log fills it with plain lines, the archive with formatted entries, and an
 * archive without rows gets a short note instead.
 */
#include "ui/admin/viewer_dialogs.h"

#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QVBoxLayout>

namespace talvero {

namespace {

constexpr int kViewerWidth = 820;
constexpr int kViewerHeight = 360;
constexpr int kMonospacePx = 11;

// A read-only text for a whole list. QPlainTextEdit lays out only the blocks
// that are shown, where a widget per entry would lay out every entry at once.
QPlainTextEdit* viewerText(const QString& name) {
    auto* text = new QPlainTextEdit;
    text->setObjectName(name);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A compact JSON payload or a long topic has no spaces to break at.
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Wrapping anywhere leaves no line wider than the view, so a horizontal bar would have nothing
    // to scroll.
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Switched off before the text goes in, so filling the document records no undo steps for a
    // box that cannot be edited.
    text->document()->setUndoRedoEnabled(false);
    text->setMinimumHeight(kViewerHeight);
    return text;
}

QString rowsText(const Json& rows) {
    QStringList lines;
    if (rows.is_array())
        for (const Json& row : rows)
            lines << textOf(&row, "line", QString());
    return lines.join(QLatin1Char('\n'));
}

QTextCharFormat entryFormat(const QColor& colour, int pixelSize, QFont::Weight weight) {
    QTextCharFormat format;
    format.setFont(theme::font(pixelSize, weight));
    format.setForeground(colour);
    return format;
}

// The entries one after the other: the title line, the subtitle's two lines,
// and an empty line before the next entry. Text goes in through a cursor, so
// nothing in it is read as markup.
void writeEntries(QPlainTextEdit* text, const Json& rows) {
    const QTextCharFormat title = entryFormat(theme::kOnSurface, 14, QFont::Medium);
    const QTextCharFormat subtitle = entryFormat(theme::kMuted, 12, QFont::Normal);
    const QTextCharFormat gap = entryFormat(theme::kMuted, 6, QFont::Normal);
    QTextCursor cursor(text->document());
    // One edit block groups the insertions, so the layout is updated once at the end instead of
    // after every row.
    cursor.beginEditBlock();
    bool first = true;
    for (const Json& row : rows) {
        if (!first) {
            cursor.insertBlock(QTextBlockFormat(), gap);
            cursor.insertBlock(QTextBlockFormat(), title);
        } else {
            // A new document already holds one empty block. The first title goes into it;
            // inserting a block here would leave a blank line on top.
            cursor.setBlockCharFormat(title);
            first = false;
        }
        cursor.insertText(textOf(&row, "path", QString()), title);
        cursor.insertBlock(QTextBlockFormat(), subtitle);
        // insertText() turns the line feed into a new block, so two entries of single-line texts
        // make 3 + 1 + 3 = 7 blocks; a payload with its own line feeds takes more.
        cursor.insertText(textOf(&row, "origin", QString()) + QStringLiteral(" • ") +
                              textOf(&row, "topic", QString()) + QLatin1Char('\n') +
                              textOf(&row, "payload", QString()),
                          subtitle);
    }
    cursor.endEditBlock();
}

// Takes over `opened`. The exit code is dropped, as closing a viewer decides nothing; the QPointer
// covers a dialog destroyed with its parent during the wait.
QCoro::Task<> awaitViewer(OverlayDialog* opened) {
    QPointer<OverlayDialog> dialog(opened);
    dialog->open();
    co_await awaitDialog(dialog);
    if (dialog)
        dialog->deleteLater();
}

} // namespace

LogViewerDialog::LogViewerDialog(QWidget* parent, const Json& rows)
    : OverlayDialog(parent, QStringLiteral("Журнал самого Mosquitto"), true) {
    setObjectName(QStringLiteral("broker-log-dialog"));
    setCardWidth(kViewerWidth);
    text_ = viewerText(QStringLiteral("broker-log-text"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(kMonospacePx);
    text_->setFont(mono);
    text_->setPlainText(rowsText(rows));
    content()->addWidget(text_, 1);
    close_ = addAction(QStringLiteral("Закрыть"), true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

ArchiveViewerDialog::ArchiveViewerDialog(QWidget* parent, const Json& rows)
    : OverlayDialog(parent, QStringLiteral("Записи SQLite"), true) {
    setObjectName(QStringLiteral("archive-dialog"));
    setCardWidth(kViewerWidth);
    if (rows.is_array() && !rows.empty()) {
        text_ = viewerText(QStringLiteral("archive-text"));
        writeEntries(text_, rows);
        content()->addWidget(text_, 1);
    } else {
        content()->addWidget(textLabel(QStringLiteral("Записей нет."), 14, theme::kMuted));
        // Takes the spare height that the text box would fill, so the note stays at the top of the
        // card.
        content()->addStretch(1);
    }
    close_ = addAction(QStringLiteral("Закрыть"), true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

QCoro::Task<> showLogViewer(QWidget* parent, Json rows) {
    co_await awaitViewer(new LogViewerDialog(parent, rows));
}

QCoro::Task<> showArchiveViewer(QWidget* parent, Json rows) {
    co_await awaitViewer(new ArchiveViewerDialog(parent, rows));
}

} // namespace talvero
