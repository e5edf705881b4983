#pragma once
// The dialogs of the transfer files: the choice between a plain profile and a
// protected package, the preview of what a server profile will apply, and the
// preview of a portable client access file before it is applied.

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

// What this computer has now, against which an access file is previewed.
struct AccessImportFacts {
    // This copy has a client of its own configured (it differs from the defaults).
    bool replacesClient = false;
    QString currentBroker; // "host:port" of that client
    // This computer already has a tunnel profile of the VPS network.
    bool inVpsNetwork = false;
};
// The SHA-256 fingerprint of the first certificate of `pem`, as pairs of hex
// digits joined by ":", in two lines; nothing when it holds none.
std::optional<QString> certificateFingerprint(const QString& pem);
// The lines of the preview of a checked access document. Only what the file
// says and what this computer has; no secret of the document is shown.
QList<PreviewLine> accessPreviewLines(const Json& document, const AccessImportFacts& facts);

class AccessPreviewDialog : public OverlayDialog {
    Q_OBJECT
public:
    AccessPreviewDialog(QWidget* parent, const QList<PreviewLine>& lines);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }

private:
    QPushButton* cancel_;
    QPushButton* apply_;
};

// True only when "Импортировать и подключить" was pressed.
QCoro::Task<bool> confirmAccessImport(QWidget* parent, QList<PreviewLine> lines);

} // namespace talvero
