/*
 * Builds an entry dialog from a list of labelled fields and hands back the typed texts. The
 * constructor picks an input widget for each label and records the pair in fields_, which field(),
 * result() and clearSecrets() then walk in the same order. askForm() drives the whole course:
 * open, await, copy the result, empty the secret fields, delete later. The copy has to come before
 * the emptying, or the caller would receive blank secrets.
 */
#include "ui/widgets/form_dialog.h"

#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

namespace talvero {

namespace {

// How long a closed form stays alive before askForm() has it deleted.
constexpr std::chrono::seconds kDisposeDelay{1};

// Covers the two widget kinds the constructor creates; a null pointer or another kind gives an
// empty text.
QString textOf(const QWidget* field) {
    if (const auto* line = qobject_cast<const QLineEdit*>(field))
        return line->text();
    if (const auto* block = qobject_cast<const QPlainTextEdit*>(field))
        return block->toPlainText();
    return QString();
}

} // namespace

// When a label occurs twice, the first entry wins, as it does in FormDialog::field().
QString FormResult::value(const QString& label) const {
    for (const auto& entry : entries)
        if (entry.first == label)
            return entry.second;
    return QString();
}

QStringList FormResult::labels() const {
    QStringList result;
    for (const auto& entry : entries)
        result << entry.first;
    return result;
}

void makeSecretField(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
}

// The match is case-sensitive and works anywhere in the label: "Параметры JSON" gives a multi-line
// field, "json" does not.
bool FormDialog::multiline(const QString& label) {
    return label.contains(QLatin1String("JSON")) || label.contains(QStringLiteral("Расширенные"));
}

FormDialog::FormDialog(QWidget* parent, const QString& title, const QList<FormField>& fields,
                       const FormOptions& options)
    : OverlayDialog(parent, title, true), secret_(options.secret) {
    setObjectName(QStringLiteral("form-dialog"));
    if (!options.note.isEmpty()) {
        auto* note = textLabel(options.note, 13, theme::kMuted, QFont::Normal, true);
        note->setObjectName(QStringLiteral("form-note"));
        content()->addWidget(note);
    }
    for (const FormField& entry : fields) {
        // An absent initial value and an empty one give the same empty field.
        const QString initial = entry.initial.value_or(QString());
        QWidget* input = nullptr;
        // Secrecy is tested before multiline(), since QPlainTextEdit has no password echo: a
        // secret label containing "JSON" still becomes an obscured single line.
        if (secret_.contains(entry.label)) {
            auto* edit = new QLineEdit(initial);
            makeSecretField(edit);
            input = edit;
        } else if (multiline(entry.label)) {
            auto* block = new QPlainTextEdit(initial);
            block->setFont(theme::font(13));
            // Tab moves on to the next field instead of typing a tab character, so the keyboard
            // can leave the block.
            block->setTabChangesFocus(true);
            block->setInputMethodHints(Qt::ImhMultiLine | Qt::ImhNoAutoUppercase);
            // The font must be set before this, as the height follows its metrics. With a line
            // spacing of 16 and a document margin of 4, the field is 8 * 16 + 2 * 4 + 14 = 150
            // pixels high.
            const int lines = block->fontMetrics().lineSpacing() * kMultilineRows;
            block->setFixedHeight(lines + 2 * int(block->document()->documentMargin()) + 14);
            input = block;
        } else {
            auto* edit = new QLineEdit(initial);
            // Suggestions stay on; only automatic capitals (a correction) are off.
            edit->setInputMethodHints(Qt::ImhNoAutoUppercase);
            input = edit;
        }
        addField(entry.label, input, QStringLiteral("form-field"));
        fields_.append({entry.label, input});
    }
    // Takes up spare height, so the fields stay together at the top.
    content()->addStretch(1);

    cancel_ = addCancelAction();
    apply_ = addAction(QStringLiteral("Применить"), true);
    connect(apply_, &QPushButton::clicked, this, &QDialog::accept);
}

QWidget* FormDialog::field(const QString& label) const {
    for (const auto& entry : fields_)
        if (entry.first == label)
            return entry.second;
    return nullptr;
}

FormResult FormDialog::result() const {
    FormResult result;
    for (const auto& entry : fields_)
        result.entries.append({entry.first, textOf(entry.second)});
    return result;
}

// Secret fields are always built as QLineEdit, so the cast skips none of them. A later result()
// returns empty texts for them.
void FormDialog::clearSecrets() {
    for (const auto& entry : fields_)
        if (secret_.contains(entry.first))
            if (auto* edit = qobject_cast<QLineEdit*>(entry.second))
                edit->clear();
}

QCoro::Task<std::optional<FormResult>> askForm(QWidget* parent, QString title,
                                               QList<FormField> fields, FormOptions options) {
    QPointer<FormDialog> dialog = new FormDialog(parent, title, fields, options);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    // The form was destroyed along with its parent, so there are no fields to read or empty.
    if (!code || !dialog)
        co_return std::nullopt;
    std::optional<FormResult> result;
    if (*code == QDialog::Accepted)
        result = dialog->result();
    // Runs after a cancel as well, since typed secrets would otherwise stay in the closed form.
    dialog->clearSecrets();
    // The dialog is also the timer's context: if its parent deletes it within the delay, the call
    // is dropped.
    QTimer::singleShot(kDisposeDelay, dialog, &QObject::deleteLater);
    co_return result;
}

} // namespace talvero
