#pragma once
// The modal dialog of the client: a card in the middle of a scrim that covers
// the whole window it belongs to, in the manner of a Material dialog. A press
// on the scrim outside the card closes it like "Отмена", unless the dialog is
// not dismissible (then only its own actions close it; Escape does nothing).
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
    // The card's column between the title and the actions; it scrolls when the
    // window is too low for it.
    QVBoxLayout* content() const { return content_; }
    // Adds an action at the right end of the action row: a text button, or the
    // filled primary button (also the default button of Enter).
    QPushButton* addAction(const QString& text, bool primary = false);
    // A wider card for dialogs that show long lines.
    void setCardWidth(int width);
    QFrame* card() const { return card_; }

    // Closes with Rejected even when the dialog is not dismissible from outside.
    void dismiss();
    void reject() override;
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void coverHost(bool grabScrim);

    bool dismissible_;
    int cardWidth_ = kCardWidth;
    QPointer<QWidget> host_;
    QPixmap scrim_;
    QFrame* card_ = nullptr;
    QLabel* title_ = nullptr;
    QScrollArea* body_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QHBoxLayout* actions_ = nullptr;
};

// Waits until `dialog` has finished and returns its result code; nothing when
// the dialog was destroyed first (its owner went away).
QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog);

} // namespace talvero
