#pragma once
// The initial access dialog "Первый запуск • настройка доступа": it replaces
// the initial first password when the station still uses it, and always
// creates the separate second password. It cannot be dismissed from outside;
// it closes through "Позже" or a successful save. A first password already
// stored stays stored when the second fails: the dialog then asks only for
// the second.

#include "ui/widgets/overlay_dialog.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace talvero {

class ServerConsole;

class InitialAccessDialog : public OverlayDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumLength = 10; // UTF-16 code units, no trimming

    InitialAccessDialog(QWidget* parent, ServerConsole& api,
                        std::optional<QString> verifiedPassword);

    bool needsFirst() const { return needsFirst_; }
    bool firstSaved() const { return firstSaved_; }
    bool saving() const { return saving_; }
    QString error() const;
    QPushButton* saveButton() const { return save_; }
    QPushButton* laterButton() const { return later_; }
    // The field with a stable identifier ("setup-current", "setup-first", …).
    QLineEdit* field(const QString& identifier) const;

    // The first failing local rule, or an empty text when every rule holds.
    QString validation() const;
    // Empties every field (the dialog keeps no password after it closed).
    void clearFields();

private:
    QCoro::Task<> save();
    void update();

    ServerConsole& api_;
    const bool verified_;
    bool needsFirst_;
    bool saving_ = false;
    bool firstSaved_ = false;
    QString error_;

    QLabel* intro_;
    QLabel* savedLine_;
    QLabel* currentCaption_;
    QLineEdit* current_;
    QLabel* firstCaption_;
    QLineEdit* newFirst_;
    QLabel* repeatFirstCaption_;
    QLineEdit* repeatFirst_;
    QLineEdit* second_;
    QLineEdit* repeatSecond_;
    QProgressBar* progress_;
    QLabel* errorLine_;
    QPushButton* later_;
    QPushButton* save_;
};

} // namespace talvero
