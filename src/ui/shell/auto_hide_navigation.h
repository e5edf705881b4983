#pragma once
// The page navigation of the window: a bar of four destinations floating over
// the bottom of the content. It hides after `hideAfter` without pointer
// activity so the drawings get the whole window (a pointer resting near the
// bottom edge keeps it), and comes back when the pointer nears the bottom edge,
// on a click there, on its handle, or with F6 / Alt+N. While the operator works
// the bar from the keyboard it stays put and Tab goes round its destinations.
// UI thread only. Owns the bar, the handle and the hide timer; takes `content`
// over as a child laid out over the whole area (the bar takes no height from it).

#include "ui/shell/navigation_destination.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QParallelAnimationGroup;
class QPushButton;
class QTimer;

namespace talvero {

class AutoHideNavigation : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRevealBand = 72; // px from the bottom edge
    static constexpr int kBarHeight = 54;
    static constexpr int kBarMaxWidth = 780;
    static constexpr int kEdgeMargin = 8;
    static constexpr int kFadeMs = 160;
    static constexpr int kDestinationCount = 4;

    AutoHideNavigation(QWidget* content, int selectedIndex, std::function<void(int)> onSelected,
                       std::chrono::milliseconds hideAfter, QWidget* parent = nullptr);
    ~AutoHideNavigation() override;

    // The highlighted destination; does not call onSelected.
    void setSelectedIndex(int index);
    int selectedIndex() const { return selectedIndex_; }

    bool barShown() const { return visible_; }
    bool keyboardMode() const { return keyboard_; }
    bool hidePending() const;

    QWidget* content() const { return content_; }
    QWidget* bar() const { return bar_; }
    QPushButton* handle() const { return handle_; }
    NavigationDestination* destination(int index) const { return destinations_.at(index); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void arm();
    // The idle time is over: hide, unless the pointer rests in the bottom band.
    void idle();
    void hideBar();
    void reveal(bool keyboard);
    void choose(int index);
    void animate(bool show);
    void placeBar(double progress); // 1 = in place, 0 = slid out
    void placeHandle();
    QRect barRect() const;
    bool pointerEvent(QWidget* target, QEvent* event);
    bool barKey(QKeyEvent* event);
    bool pointerRestsInBand() const;
    void fitAllLabels();

    QWidget* content_;
    QWidget* bar_;
    NavigationShadow* shadow_;
    QPushButton* handle_;
    std::array<NavigationDestination*, kDestinationCount> destinations_{};
    QGraphicsOpacityEffect* opacity_;
    QParallelAnimationGroup* fade_ = nullptr;
    QTimer* hideTimer_;
    std::function<void(int)> onSelected_;
    int selectedIndex_;
    bool visible_ = true;
    bool keyboard_ = false;
    bool handlePointer_ = false;
    double progress_ = 1.0;
    // Where the pointer was last seen over the area; none once it left the window.
    std::optional<QPoint> pointer_;
    // The destination that had the focus last: the focus returns there.
    int focused_ = 0;
    bool fitting_ = false;
};

} // namespace talvero
