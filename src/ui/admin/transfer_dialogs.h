#pragma once
// The dialogs of the transfer files: the choice between a plain profile and a
// protected package, and the preview of what a server profile will apply.

#include "common/json.h"
#include "ui/widgets/overlay_dialog.h"

#include <QList>
#include <qcoro/qcorotask.h>

class QPushButton;

namespace talvero {

enum class ProfileKind { Plain, Protected };

class ProfileKindDialog : public OverlayDialog {
    Q_OBJECT
public:
    explicit ProfileKindDialog(QWidget* parent);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* plainButton() const { return plain_; }
    QPushButton* protectedButton() const { return protected_; }

private:
    QPushButton* cancel_;
    QPushButton* plain_;
    QPushButton* protected_;
};

// The kind chosen; nothing for "Отмена", a press outside or a vanished parent.
QCoro::Task<std::optional<ProfileKind>> askProfileKind(QWidget* parent);

// One line of the preview as the dialog shows it.
struct PreviewLine {
    enum Kind { Plain, Bold, Warning };
    QString text;
    Kind kind = Plain;
};
// The lines of the preview of a server profile (the /profile/preview answer).
QList<PreviewLine> previewLines(const Json& preview);

class ProfilePreviewDialog : public OverlayDialog {
    Q_OBJECT
public:
    ProfilePreviewDialog(QWidget* parent, const Json& preview);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }

private:
    QPushButton* cancel_;
    QPushButton* apply_;
};

// True only when "Применить без запуска" was pressed.
QCoro::Task<bool> confirmProfilePreview(QWidget* parent, Json preview);

} // namespace talvero
