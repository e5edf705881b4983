#pragma once
// The one generic entry dialog of the administration page: every question the
// page and its cards ask goes through it. Labels are the Russian captions and
// double as the keys of the result; the result keeps their order. The form
// neither trims nor checks anything: every check belongs to the caller.

#include "ui/widgets/overlay_dialog.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QLineEdit;
class QPushButton;

namespace talvero {

struct FormField {
    QString label;
    std::optional<QString> initial; // absent: an empty field
};

struct FormOptions {
    QString note;         // shown above the fields when not empty
    QSet<QString> secret; // labels of obscured fields
};

// What "Применить" returns: every label with the text of its field, in the
// order of the description, untouched fields included.
class FormResult {
public:
    QList<QPair<QString, QString>> entries;

    // The text of `label`; an empty text when the form had no such field.
    QString value(const QString& label) const;
    QString operator[](const QString& label) const { return value(label); }
    QStringList labels() const;
};

class FormDialog : public OverlayDialog {
    Q_OBJECT
public:
    static constexpr int kMultilineRows = 8;

    FormDialog(QWidget* parent, const QString& title, const QList<FormField>& fields,
               const FormOptions& options);

    // The field of `label` (a QLineEdit, or a QPlainTextEdit for the multi-line ones).
    QWidget* field(const QString& label) const;
    QPushButton* applyButton() const { return apply_; }
    QPushButton* cancelButton() const { return cancel_; }
    FormResult result() const;
    // Empties the obscured fields, so that typed secrets do not linger until disposal.
    void clearSecrets();

    // True for labels that open as eight-line fields (unless secret).
    static bool multiline(const QString& label);

private:
    QList<QPair<QString, QWidget*>> fields_;
    QSet<QString> secret_;
    QPushButton* apply_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Opens the form as a child of `parent`, waits for it and returns the result,
// or nothing when it was cancelled (also by a press outside it) or its parent
// went away. The fields are disposed one second after the dialog has closed.
QCoro::Task<std::optional<FormResult>> askForm(QWidget* parent, QString title,
                                               QList<FormField> fields, FormOptions options = {});

// Input hints for a field that holds a password: no suggestions, no smart
// punctuation, no capitalisation, obscured.
void makeSecretField(QLineEdit* edit);

} // namespace talvero
