#include "ui/admin/viewer_dialogs.h"

#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/page_layout.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

namespace {

constexpr int kViewerWidth = 820;
constexpr int kMonospacePx = 11;

QString rowsText(const Json& rows) {
    QStringList lines;
    if (rows.is_array())
        for (const Json& row : rows)
            lines << textOf(&row, "line", QString());
    return lines.join(QLatin1Char('\n'));
}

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
    text_ = new QPlainTextEdit;
    text_->setObjectName(QStringLiteral("broker-log-text"));
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(kMonospacePx);
    text_->setFont(mono);
    text_->setPlainText(rowsText(rows));
    text_->setMinimumHeight(360);
    content()->addWidget(text_, 1);
    close_ = addAction(QStringLiteral("Закрыть"), true);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

ArchiveViewerDialog::ArchiveViewerDialog(QWidget* parent, const Json& rows)
    : OverlayDialog(parent, QStringLiteral("Записи SQLite"), true) {
    setObjectName(QStringLiteral("archive-dialog"));
    setCardWidth(kViewerWidth);
    if (rows.is_array()) {
        for (const Json& row : rows) {
            auto* title = lineLabel(theme::kOnSurface, 14, QFont::Medium);
            title->setObjectName(QStringLiteral("archive-row-title"));
            title->setText(textOf(&row, "path", QString()));
            auto* subtitle = lineLabel(theme::kMuted, 12, QFont::Normal, true);
            subtitle->setObjectName(QStringLiteral("archive-row-subtitle"));
            subtitle->setText(textOf(&row, "origin", QString()) + QStringLiteral(" • ") +
                              textOf(&row, "topic", QString()) + QLatin1Char('\n') +
                              textOf(&row, "payload", QString()));
            auto* entry = new QWidget;
            auto* column = new QVBoxLayout(entry);
            column->setContentsMargins(0, 2, 0, 6);
            column->setSpacing(2);
            column->addWidget(title);
            column->addWidget(subtitle);
            content()->addWidget(entry);
        }
    }
    if (!rows.is_array() || rows.empty())
        content()->addWidget(textLabel(QStringLiteral("Записей нет."), 14, theme::kMuted));
    content()->addStretch(1);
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
