/*
 * Builds a floating navigation bar over a content widget and decides when it slides in and out. An
 * event filter on the whole application feeds pointer, key, focus and resize events into one small
 * state: whether the bar is out, whether it is worked from the keyboard, and where the pointer was
 * last seen. Pointer input near the bottom edge, the handle and the shortcuts lead to reveal(),
 * while the idle timer and Escape lead to hideBar(). Both start animate(), whose ticks go through
 * placeBar(), the one place that sets the bar's position and opacity. A click on a destination
 * ends in choose(), which calls the owner's callback.
 */
#include "ui/shell/auto_hide_navigation.h"

#include "ui/widgets/icons.h"
#include "ui/style/theme.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <algorithm>

namespace talvero {

namespace {

struct Destination {
    const char* label;
    Glyph glyph;
};

// The position in this table is the index handed to onSelected and used in the object names, so
// reordering entries changes what each index means to the caller. Labels are UTF-8.
constexpr std::array<Destination, AutoHideNavigation::kDestinationCount> kDestinations{{
    {"Агрегат ГЭС", Glyph::Plug},
    {"Электрическая схема", Glyph::Electrical},
    {"Журнал событий", Glyph::Receipt},
    {"Администрирование", Glyph::Shield},
}};

constexpr int kHandleAreaWidth = 220;
constexpr int kHandleWidth = 196;
constexpr int kHandleHeight = 44;
// Hidden, the bar sits this many of its own heights below its place.
constexpr double kSlideHeights = 1.6;

} // namespace

// The bar starts in place with its countdown running. The callback is not called for the initial
// index.
AutoHideNavigation::AutoHideNavigation(QWidget* content, int selectedIndex,
                                       std::function<void(int)> onSelected,
                                       std::chrono::milliseconds hideAfter, QWidget* parent)
    : QWidget(parent), content_(content), onSelected_(std::move(onSelected)),
      selectedIndex_(selectedIndex) {
    content_->setParent(this);
    content_->setObjectName(content_->objectName().isEmpty() ? QStringLiteral("SCADA content")
                                                             : content_->objectName());
    // The content's focus node: shortcuts work from it, and focus returns to it.
    content_->setFocusPolicy(Qt::ClickFocus);

    // Created before the bar, so it lies above the content and beneath the bar in the stacking
    // order.
    shadow_ = new NavigationShadow(this);
    bar_ = new QFrame(this);
    bar_->setObjectName(QStringLiteral("navigation-panel"));
    bar_->setAccessibleName(QStringLiteral("Навигация"));
    bar_->setStyleSheet(
        QStringLiteral(
            "QFrame#navigation-panel { background: rgba(16, 30, 45, 0.94);"
            "  border: 1px solid rgba(120, 160, 190, 0.22); border-radius: 16px; }"
            "QToolButton { color: %1; border: none; border-radius: 14px; padding: 2px 10px;"
            "  background: transparent; }"
            "QToolButton:hover { background: rgba(71, 222, 189, 0.08); }"
            "QToolButton:checked { color: %2; background: rgba(71, 222, 189, 0.18); }"
            "QToolButton:focus { border: 1px solid %2; }")
            .arg(theme::kMuted.name(), theme::kLive.name()));
    auto* row = new QHBoxLayout(bar_);
    // Two label lines of 10 px fit under the icon in what the bar leaves.
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(4);
    for (int i = 0; i < kDestinationCount; ++i) {
        auto* button = new NavigationDestination(bar_);
        button->setText(QString::fromUtf8(kDestinations[i].label));
        button->setIcon(glyphIcon(kDestinations[i].glyph, theme::kLive, 20));
        button->setIconSize(QSize(20, 20));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setFont(theme::font(theme::kNavigationLabelPx, QFont::Medium));
        button->setCheckable(true);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setObjectName(QStringLiteral("navigation-destination-%1").arg(i));
        connect(button, &QToolButton::clicked, this, [this, i] { choose(i); });
        button->installEventFilter(this);
        destinations_[i] = button;
        row->addWidget(button, 1);
    }
    opacity_ = new QGraphicsOpacityEffect(bar_);
    opacity_->setOpacity(1.0);
    bar_->setGraphicsEffect(opacity_);
    // Needs all four destinations to exist, so it comes after the loop.
    setSelectedIndex(selectedIndex);

    handle_ = new QPushButton(glyphIcon(Glyph::ArrowUp, theme::kOnSurface, 18),
                              QStringLiteral("Меню • F6"), this);
    handle_->setObjectName(QStringLiteral("navigation-handle"));
    handle_->setToolTip(QStringLiteral("Навигация • F6"));
    handle_->setAccessibleName(QStringLiteral("Показать навигацию. Клавиша F6"));
    handle_->setFocusPolicy(Qt::NoFocus);
    handle_->setFixedSize(kHandleWidth, kHandleHeight);
    handle_->setStyleSheet(
        QStringLiteral(
            "QPushButton#navigation-handle { background: rgba(16, 30, 45, 0.86); color: %1;"
            "  border: 1px solid rgba(120, 160, 190, 0.22); border-radius: 16px; }")
            .arg(theme::kOnSurface.name()));
    // The handle stands in for the bar and is shown only while the bar is out or on its way out;
    // animate() swaps them.
    handle_->hide();
    connect(handle_, &QPushButton::clicked, this, [this] {
        // A pointer keeps the present mode; activation by assistive technology
        // is a keyboard path.
        reveal(handlePointer_ ? keyboard_ : true);
        // Cleared after each click, so that a later activation without a pointer press counts as
        // keyboard use.
        handlePointer_ = false;
    });

    hideTimer_ = new QTimer(this);
    hideTimer_->setSingleShot(true);
    hideTimer_->setInterval(hideAfter);
    connect(hideTimer_, &QTimer::timeout, this, &AutoHideNavigation::idle);

    const auto shortcut = [this](const QKeySequence& keys, auto action) {
        auto* s = new QShortcut(keys, this);
        // The keys work only while the focus is on this widget or inside it, which is why the
        // focus is put on the content at the start and whenever the bar hides.
        s->setContext(Qt::WidgetWithChildrenShortcut);
        s->setAutoRepeat(true);
        connect(s, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::Key_F6), [this] { reveal(true); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_N), [this] { reveal(true); });
    shortcut(QKeySequence(Qt::Key_Escape), [this] { hideBar(); });

    setMouseTracking(true);
    // The content covers the whole area and its children receive the pointer events, so they can
    // only be observed from the application.
    qApp->installEventFilter(this);

    content_->setFocus();
    arm();
}

AutoHideNavigation::~AutoHideNavigation() {
    hideTimer_->stop();
    qApp->removeEventFilter(this);
}

// Checking a button from code emits no clicked signal, so this cannot loop back into choose(). An
// index outside 0 to 3 leaves every destination unchecked.
void AutoHideNavigation::setSelectedIndex(int index) {
    selectedIndex_ = index;
    for (int i = 0; i < kDestinationCount; ++i)
        destinations_[i]->setChecked(i == index);
}

bool AutoHideNavigation::hidePending() const {
    return hideTimer_->isActive();
}

// Restarts the full idle time. In keyboard mode the timer stays stopped, so the bar remains until
// Escape or pointer input ends that mode.
void AutoHideNavigation::arm() {
    hideTimer_->stop();
    if (!keyboard_)
        hideTimer_->start();
}

// With a height of 900 the band starts at y = 828. The rect() test rejects positions outside the
// area, which a drag can report.
bool AutoHideNavigation::pointerRestsInBand() const {
    return pointer_ && rect().contains(*pointer_) && pointer_->y() >= height() - kRevealBand;
}

void AutoHideNavigation::idle() {
    // A pointer at rest sends no events: where it was last seen, it still is.
    if (pointerRestsInBand() && isVisible()) {
        // Arms the timer again, so a resting pointer is checked once per idle period.
        reveal(false);
        return;
    }
    hideBar();
}

void AutoHideNavigation::hideBar() {
    hideTimer_->stop();
    if (!isVisible())
        return;
    keyboard_ = false;
    QWidget* focus = QApplication::focusWidget();
    // The focus must leave the bar before it is hidden, otherwise the shortcuts could lose the
    // focus they depend on.
    if (focus && (focus == bar_ || bar_->isAncestorOf(focus)))
        content_->setFocus(Qt::OtherFocusReason);
    if (visible_) {
        // Flips when the slide begins, not when it ends, so a reveal during the slide turns it
        // round.
        visible_ = false;
        animate(false);
    }
}

// Runs on every pointer move in the band: the animation starts only on the change from hidden to
// shown, and later calls just set the mode and restart the countdown.
void AutoHideNavigation::reveal(bool keyboard) {
    if (!isVisible())
        return;
    keyboard_ = keyboard;
    if (!visible_) {
        visible_ = true;
        animate(true);
    }
    arm();
    if (keyboard) {
        QPointer<AutoHideNavigation> self(this);
        // The focus moves on a later turn of the event loop, when the bar may already be hidden
        // again, hence the repeated checks.
        QTimer::singleShot(0, this, [self] {
            if (!self || !self->isVisible() || !self->visible_)
                return;
            QWidget* focus = QApplication::focusWidget();
            // The destination that had the focus last gets it back.
            if (!focus || !self->bar_->isAncestorOf(focus))
                self->destinations_[self->focused_]->setFocus(Qt::TabFocusReason);
        });
    }
}

// A click on the current destination toggles its check mark off; setting the index again restores
// it. The callback still runs for that repeated choice.
void AutoHideNavigation::choose(int index) {
    setSelectedIndex(index);
    if (onSelected_)
        onSelected_(index);
    arm();
}

void AutoHideNavigation::animate(bool show) {
    if (fade_)
        fade_->stop();
    else {
        fade_ = new QParallelAnimationGroup(this);
        auto* slide = new QVariantAnimation(fade_);
        slide->setDuration(kFadeMs);
        slide->setEasingCurve(QEasingCurve::OutCubic);
        connect(slide, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { placeBar(value.toDouble()); });
        fade_->addAnimation(slide);
        // Both directions end here, so visible_ tells which one finished. Stopping a slide midway
        // does not emit this signal.
        connect(fade_, &QAbstractAnimation::finished, this, [this] {
            // Hidden: no pointer input, no focus, absent from the accessibility tree.
            if (!visible_) {
                bar_->hide();
                shadow_->hide();
            }
        });
    }
    auto* slide = static_cast<QVariantAnimation*>(fade_->animationAt(0));
    // Starts from the present position, so a reversal does not jump: a hide interrupted at 0.4
    // becomes a show from 0.4 to 1.0.
    slide->setStartValue(progress_);
    slide->setEndValue(show ? 1.0 : 0.0);
    if (show) {
        shadow_->show();
        shadow_->raise();
        bar_->show();
        // Raised after the shadow to stay above it.
        bar_->raise();
        handle_->hide();
    } else {
        handle_->show();
        handle_->raise();
    }
    // While sliding out the bar is still visible, but clicks already pass to what lies beneath.
    bar_->setAttribute(Qt::WA_TransparentForMouseEvents, !show);
    fade_->start();
}

QRect AutoHideNavigation::barRect() const {
    // At a width of 1000 the bar is 780 wide at x = 110; at 600 it shrinks to 584 and keeps 8 px
    // on each side.
    const int w = std::min(kBarMaxWidth, width() - 2 * kEdgeMargin);
    return QRect((width() - w) / 2, height() - kEdgeMargin - kBarHeight, w, kBarHeight);
}

void AutoHideNavigation::placeBar(double progress) {
    progress_ = progress;
    const QRect place = barRect();
    // Fully out, the drop is 1.6 * 54 = 86 px. The bar's top normally sits 62 px above the bottom
    // edge, so it ends 24 px below it.
    const int drop = static_cast<int>((1.0 - progress) * kSlideHeights * kBarHeight);
    bar_->setGeometry(place.translated(0, drop));
    opacity_->setOpacity(progress);
    const int spread = NavigationShadow::kSpread;
    shadow_->setGeometry(bar_->geometry().adjusted(-spread, -spread, spread, spread));
    shadow_->setOpacity(progress);
}

void AutoHideNavigation::placeHandle() {
    // Centres the handle: at a width of 1000, 390 + 12 = 402.
    const int x = (width() - kHandleAreaWidth) / 2 + (kHandleAreaWidth - kHandleWidth) / 2;
    handle_->move(x, height() - kHandleHeight - kEdgeMargin);
}

void AutoHideNavigation::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    content_->setGeometry(rect());
    // Reuses the current progress, so a hidden or half-slid bar stays so at the new size.
    placeBar(progress_);
    placeHandle();
}

// Only observes: it returns false so the target still gets its event. Widgets outside this one,
// including those in other windows, are ignored.
bool AutoHideNavigation::pointerEvent(QWidget* target, QEvent* event) {
    if (target != this && !isAncestorOf(target))
        return false;
    const auto* pointer = static_cast<QSinglePointEvent*>(event);
    const QPoint at = target->mapTo(this, pointer->position().toPoint());
    pointer_ = at;
    const bool inBand = at.y() >= height() - kRevealBand;
    if (event->type() == QEvent::MouseButtonPress) {
        // Seen here before the button handles the press, so the flag is ready when clicked
        // arrives.
        if (target == handle_)
            handlePointer_ = true;
        if (inBand) {
            reveal(false);
        } else {
            // A press elsewhere ends keyboard mode and starts the countdown. A mere move outside
            // the band changes neither.
            keyboard_ = false;
            arm();
        }
    } else if (inBand) {
        reveal(false);
    }
    return false;
}

// Any key press inside the bar switches to keyboard mode. Returns true for keys it consumes;
// others go on to the focused widget.
bool AutoHideNavigation::barKey(QKeyEvent* event) {
    keyboard_ = true;
    hideTimer_->stop();
    int current = -1;
    for (int i = 0; i < kDestinationCount; ++i)
        if (destinations_[i]->hasFocus())
            current = i;
    if (current < 0)
        return false;
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
        // Round the bar: the page controls under it are not reachable from here.
        const bool back = event->key() == Qt::Key_Backtab ||
                          event->modifiers().testFlag(Qt::ShiftModifier);
        // Adding count - 1 steps back without going negative: from 0 back gives 3 % 4 = 3, from 3
        // forward gives 4 % 4 = 0.
        const int next = (current + (back ? kDestinationCount - 1 : 1)) % kDestinationCount;
        destinations_[next]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const int step = event->key() == Qt::Key_Left ? -1 : 1;
        // Arrows stop at the ends instead of wrapping.
        const int next = std::clamp(current + step, 0, kDestinationCount - 1);
        destinations_[next]->setFocus(Qt::TabFocusReason);
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        destinations_[current]->click();
        return true;
    default:
        return false;
    }
}

bool AutoHideNavigation::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::HoverMove:
        // The application filter also sees objects that are not widgets, so the type is checked
        // before the cast.
        if (watched->isWidgetType())
            pointerEvent(static_cast<QWidget*>(watched), event);
        return false;
    case QEvent::KeyPress:
        if (watched == bar_ ||
            (watched->isWidgetType() && bar_->isAncestorOf(static_cast<QWidget*>(watched))))
            return barKey(static_cast<QKeyEvent*>(event));
        return false;
    case QEvent::Leave:
        // The pointer left the window: it no longer rests anywhere over the area.
        if (watched == window())
            pointer_.reset();
        return false;
    case QEvent::FocusIn:
        for (int i = 0; i < kDestinationCount; ++i)
            if (watched == destinations_[i])
                focused_ = i;
        return false;
    case QEvent::Resize:
        if (std::find(destinations_.begin(), destinations_.end(), watched) !=
            destinations_.end())
            fitAllLabels();
        return false;
    default:
        return false;
    }
}

void AutoHideNavigation::fitAllLabels() {
    // Setting a label never resizes a destination; the guard is for certainty.
    if (fitting_)
        return;
    fitting_ = true;
    // A resize of one destination refits all four labels in a single call.
    fitLabels(destinations_);
    fitting_ = false;
}

} // namespace talvero
