#pragma once
// The modal dialog of the client: a card in the middle of a scrim that covers
// the whole window it belongs to, in the manner of a Material dialog. A press
// on the scrim outside the card closes it like "Отмена", unless the dialog is
// not dismissible (then only its own actions close it; Escape does nothing).
//
// The keyboard behaves alike in every dialog: Enter or Space on a focused
// button presses that button, Enter in a text field presses the primary
// action, Escape cancels. While the cancel action is disabled (the dialog is
// busy), nothing closes the dialog from outside: not Escape, not a press on
// the scrim, not a window close. The dialog opens with the keyboard in its
// first empty field (see firstFocus()).
//
// Dialogs are opened with open() and awaited with awaitDialog(), never with
// exec(). The dialog is a child of the widget that asked, so it goes when that
// widget goes; awaitDialog() then resumes with nothing. UI thread only.

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvero {

class OverlayDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCardWidth = 560;

    OverlayDialog(QWidget* parent, const QString& title, bool dismissible = true);

    QString title() const;
    bool dismissible() const { return dismissible_; }
    // False while the cancel action is disabled: then only the dialog's own
    // actions may close it.
    bool closable() const;
    // The title's row; controls added here sit at the right of the title.
    QHBoxLayout* header() const { return header_; }
    // The card's column between the title and the actions; it scrolls when the
    // window is too low for it.
    QVBoxLayout* content() const { return content_; }
    // Adds `field` to the content under its caption. The caption is what
    // assistive technology reads for the field; `identifier`, when given, is
    // only the field's object name (for tests and style sheets), never read.
    QLabel* addField(const QString& caption, QWidget* field, const QString& identifier = QString());
    // Adds an action at the right end of the action row: a text button, or the
    // filled primary button (also the default button of Enter in a field).
    QPushButton* addAction(const QString& text, bool primary = false);
    // Adds the action that closes the dialog with nothing ("Отмена", "Позже",
    // "Закрыть"), also when the dialog is not dismissible from outside. A
    // dialog disables it while it is busy.
    QPushButton* addCancelAction(const QString& text = QStringLiteral("Отмена"));
    QPushButton* cancelAction() const { return cancel_; }
    QPushButton* primaryAction() const { return primary_; }
    // A wider card for dialogs that show long lines.
    void setCardWidth(int width);
    // A card of this height (less in a lower window), for content that
    // stretches, such as a chart; otherwise the card is as high as its content.
    void setCardHeight(int height);
    QFrame* card() const { return card_; }

    // Closes with Rejected even when the dialog is not dismissible from outside.
    void dismiss();
    void reject() override;
    void setVisible(bool visible) override;

protected:
    // Where the keyboard is when the dialog opens: the first empty field in
    // the order of Tab, else the first field; in a dialog without fields the
    // primary action when it is enabled, else the first button.
    virtual QWidget* firstFocus() const;
    // Around a busy spell: disabling the focused control sends the keyboard
    // elsewhere or nowhere, so holdFocus() notes it before, and returnFocus()
    // gives it back after (or to firstFocus() when it is gone).
    void holdFocus();
    void returnFocus();

    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void coverHost(bool grabScrim);

    bool dismissible_;
    int cardWidth_ = kCardWidth;
    int cardHeight_ = 0; // 0: as high as the content
    QPointer<QWidget> host_;
    QPointer<QWidget> heldFocus_;
    QPixmap scrim_;
    QFrame* card_ = nullptr;
    QHBoxLayout* header_ = nullptr;
    QLabel* title_ = nullptr;
    QScrollArea* body_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QHBoxLayout* actions_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* primary_ = nullptr;
};

// Waits until `dialog` has finished and returns its result code; nothing when
// the dialog was destroyed first (its owner went away).
QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog);

} // namespace talvero
