#include "ui/widgets/overlay_dialog.h"

#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <qcoro/qcorosignal.h>

namespace talvero {

namespace {

constexpr int kScrimMargin = 24;
const QColor kScrimShade{0, 0, 0, 150};

// The button that has the keyboard wears a light ring, so that Enter and
// Space never press a button the operator cannot see: the application's style
// sheet draws the buttons itself, without the platform's focus frame. Paddings
// shrink by the ring's extra pixel so that nothing moves.
const char* const kCardStyle =
    "QFrame#dialog-card { background: #172839;"
    " border: 1px solid #2F4459; border-radius: 16px; }"
    "QPushButton:focus { border: 2px solid #DEE6EE; padding: 6px 15px; outline: none; }"
    "QPushButton[kind=\"text\"]:focus { padding: 6px 9px; }";

bool isField(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly();
    if (const auto* block = qobject_cast<const QPlainTextEdit*>(widget))
        return !block->isReadOnly();
    return false;
}

bool isEmptyField(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget))
        return line->text().isEmpty();
    if (const auto* block = qobject_cast<const QPlainTextEdit*>(widget))
        return block->document()->isEmpty();
    return false;
}

bool canTakeFocus(const QWidget* widget, const QWidget* dialog) {
    return widget->isEnabled() && widget->isVisibleTo(dialog) &&
           (widget->focusPolicy() & Qt::TabFocus);
}

// The card's scrolling column. It asks for the height its content needs at the
// width it has (a plain scroll area asks for a fixed guess), so a short dialog
// never scrolls and a tall one scrolls only as much as the window demands.
class DialogBody : public QScrollArea {
public:
    DialogBody() {
        setFrameShape(QFrame::NoFrame);
        // Not a stop of Tab: the keyboard goes to the fields and buttons in it,
        // and the area scrolls to whichever has it.
        setFocusPolicy(Qt::NoFocus);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    }
    void watch(QWidget* content) {
        setWidget(content);
        content->setAutoFillBackground(false);
        content->installEventFilter(this);
    }
    QSize sizeHint() const override {
        const QWidget* content = widget();
        if (!content)
            return QSize(0, 0);
        const int width = std::max(viewport()->width(), content->minimumSizeHint().width());
        const int height = content->hasHeightForWidth() ? content->heightForWidth(width)
                                                        : content->sizeHint().height();
        return QSize(content->sizeHint().width(), height);
    }
    QSize minimumSizeHint() const override { return QSize(0, 40); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The content grew or shrank (a line appeared): let the card follow.
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        updateGeometry();
    }
};

} // namespace

OverlayDialog::OverlayDialog(QWidget* parent, const QString& title, bool dismissible)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), dismissible_(dismissible) {
    setWindowTitle(title);
    setObjectName(QStringLiteral("overlay-dialog"));
    setAttribute(Qt::WA_OpaquePaintEvent);

    card_ = new QFrame;
    card_->setObjectName(QStringLiteral("dialog-card"));
    card_->setStyleSheet(QString::fromLatin1(kCardStyle));
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(22, 20, 22, 16);
    column->setSpacing(14);
    header_ = new QHBoxLayout;
    header_->setSpacing(8);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName(QStringLiteral("dialog-title"));
    title_->setFont(theme::font(19, QFont::DemiBold));
    title_->setStyleSheet(theme::colourStyle(theme::kOnSurface));
    title_->setWordWrap(true);
    header_->addWidget(title_, 1);
    column->addLayout(header_);

    auto* body = new DialogBody;
    auto* content = new QWidget;
    content_ = new QVBoxLayout(content);
    content_->setContentsMargins(0, 0, 4, 0);
    content_->setSpacing(10);
    body->watch(content);
    body_ = body;
    column->addWidget(body_, 1);

    actions_ = new QHBoxLayout;
    actions_->setSpacing(8);
    actions_->addStretch(1);
    column->addLayout(actions_);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(kScrimMargin, kScrimMargin, kScrimMargin, kScrimMargin);
    grid->addWidget(card_, 0, 0, Qt::AlignCenter);
    card_->setFixedWidth(cardWidth_);
}

QString OverlayDialog::title() const {
    return title_->text();
}

QLabel* OverlayDialog::addField(const QString& caption, QWidget* field, const QString& identifier) {
    auto* label = textLabel(caption, 12, theme::kMuted, QFont::Medium, true);
    label->setBuddy(field);
    field->setAccessibleName(caption);
    if (!identifier.isEmpty())
        field->setObjectName(identifier);
    content_->addWidget(label);
    content_->addWidget(field);
    return label;
}

QPushButton* OverlayDialog::addAction(const QString& text, bool primary) {
    auto* button = new QPushButton(text);
    button->setProperty("kind", primary ? "filled" : "text");
    button->setDefault(primary);
    if (primary)
        primary_ = button;
    actions_->addWidget(button);
    return button;
}

QPushButton* OverlayDialog::addCancelAction(const QString& text) {
    cancel_ = addAction(text);
    connect(cancel_, &QPushButton::clicked, this, &OverlayDialog::dismiss);
    return cancel_;
}

bool OverlayDialog::closable() const {
    return !cancel_ || cancel_->isEnabled();
}

void OverlayDialog::setCardWidth(int width) {
    cardWidth_ = width;
    coverHost(false);
}

void OverlayDialog::setCardHeight(int height) {
    cardHeight_ = height;
    coverHost(false);
}

void OverlayDialog::dismiss() {
    QDialog::done(QDialog::Rejected);
}

void OverlayDialog::reject() {
    // Escape and presses outside the card count only where they may dismiss,
    // and never while the dialog is busy: what it started would carry on
    // behind the operator's back.
    if (dismissible_ && closable())
        QDialog::reject();
}

void OverlayDialog::closeEvent(QCloseEvent* event) {
    if (dismissible_ && closable())
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void OverlayDialog::setVisible(bool visible) {
    if (visible && !isVisible()) {
        coverHost(true);
        // Every button takes Enter while it has the keyboard. Buttons made by
        // the shared page helpers come with that turned off, and Enter on
        // them would fall through to the primary action.
        for (QPushButton* button : findChildren<QPushButton*>())
            button->setAutoDefault(true);
        if (QWidget* first = firstFocus())
            first->setFocus(Qt::OtherFocusReason);
    }
    QDialog::setVisible(visible);
}

QWidget* OverlayDialog::firstFocus() const {
    QWidget* firstField = nullptr;
    QWidget* firstButton = nullptr;
    // The focus chain is a ring through the widgets of this window, in the
    // order of Tab.
    const qsizetype limit = findChildren<QWidget*>().size();
    QWidget* widget = nextInFocusChain();
    for (qsizetype i = 0; i < limit && widget && widget != this;
         ++i, widget = widget->nextInFocusChain()) {
        if (!canTakeFocus(widget, this))
            continue;
        if (isField(widget)) {
            if (isEmptyField(widget))
                return widget;
            if (!firstField)
                firstField = widget;
        } else if (!firstButton && qobject_cast<QAbstractButton*>(widget)) {
            firstButton = widget;
        }
    }
    if (firstField)
        return firstField;
    if (primary_ && canTakeFocus(primary_, this))
        return primary_;
    return firstButton;
}

void OverlayDialog::holdFocus() {
    heldFocus_ = focusWidget();
}

void OverlayDialog::returnFocus() {
    QWidget* target = heldFocus_;
    heldFocus_ = nullptr;
    if (!target || !canTakeFocus(target, this))
        target = firstFocus();
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

void OverlayDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The keyboard belongs to the dialog at once, whatever the platform's
    // habit with new windows (some leave the window below active).
    activateWindow();
}

void OverlayDialog::coverHost(bool grabScrim) {
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    if (host != host_) {
        if (host_)
            host_->removeEventFilter(this);
        host_ = host;
        if (host_)
            host_->installEventFilter(this);
    }
    QSize area;
    if (host_) {
        if (grabScrim)
            scrim_ = host_->grab();
        setGeometry(host_->geometry());
        area = host_->size();
    } else {
        area = QSize(cardWidth_ + 2 * kScrimMargin, 600);
        resize(area);
    }
    card_->setFixedWidth(std::min(cardWidth_, std::max(240, area.width() - 2 * kScrimMargin)));
    const int highest = std::max(160, area.height() - 2 * kScrimMargin);
    if (cardHeight_ > 0)
        card_->setFixedHeight(std::min(cardHeight_, highest));
    else
        card_->setMaximumHeight(highest);
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
    // The scrim follows its window, wherever the window manager puts it.
    if (watched == host_ && isVisible() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        coverHost(event->type() == QEvent::Resize);
    return QDialog::eventFilter(watched, event);
}

void OverlayDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!scrim_.isNull())
        painter.drawPixmap(rect(), scrim_);
    else
        painter.fillRect(rect(), theme::kBackground);
    painter.fillRect(rect(), kScrimShade);
}

void OverlayDialog::mousePressEvent(QMouseEvent* event) {
    if (!card_->geometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

namespace {

// Reports the end of a dialog either way: finished, or destroyed before that.
// It belongs to the awaiting coroutine, so it outlives the dialog.
class DialogWatch : public QObject {
    Q_OBJECT
signals:
    void ended(int code, bool finished);
};

} // namespace

QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog) {
    DialogWatch watch;
    QObject::connect(dialog, &QDialog::finished, &watch,
                     [&watch](int code) { emit watch.ended(code, true); });
    QObject::connect(dialog, &QObject::destroyed, &watch,
                     [&watch] { emit watch.ended(QDialog::Rejected, false); });
    const auto [code, finished] = co_await qCoro(&watch, &DialogWatch::ended);
    if (!finished)
        co_return std::nullopt;
    co_return code;
}

} // namespace talvero

#include "overlay_dialog.moc"
