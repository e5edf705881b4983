#include "ui/widgets/overlay_dialog.h"

#include "ui/style/theme.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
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

// The card's scrolling column. It asks for the height its content needs at the
// width it has (a plain scroll area asks for a fixed guess), so a short dialog
// never scrolls and a tall one scrolls only as much as the window demands.
class DialogBody : public QScrollArea {
public:
    DialogBody() {
        setFrameShape(QFrame::NoFrame);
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
    card_->setStyleSheet(QStringLiteral("QFrame#dialog-card { background: #172839;"
                                        " border: 1px solid #2F4459; border-radius: 16px; }"));
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(22, 20, 22, 16);
    column->setSpacing(14);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName(QStringLiteral("dialog-title"));
    title_->setFont(theme::font(19, QFont::DemiBold));
    title_->setStyleSheet(theme::colourStyle(theme::kOnSurface));
    title_->setWordWrap(true);
    column->addWidget(title_);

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

QPushButton* OverlayDialog::addAction(const QString& text, bool primary) {
    auto* button = new QPushButton(text);
    button->setProperty("kind", primary ? "filled" : "text");
    button->setAutoDefault(false);
    button->setDefault(primary);
    actions_->addWidget(button);
    return button;
}

void OverlayDialog::setCardWidth(int width) {
    cardWidth_ = width;
    coverHost(false);
}

void OverlayDialog::dismiss() {
    QDialog::done(QDialog::Rejected);
}

void OverlayDialog::reject() {
    // Escape and presses outside the card count only where they may dismiss.
    if (dismissible_)
        QDialog::reject();
}

void OverlayDialog::closeEvent(QCloseEvent* event) {
    if (dismissible_)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void OverlayDialog::setVisible(bool visible) {
    if (visible && !isVisible())
        coverHost(true);
    QDialog::setVisible(visible);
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
    card_->setMaximumHeight(std::max(160, area.height() - 2 * kScrimMargin));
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
