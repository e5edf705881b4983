// The auto-hiding navigation: when it hides, what brings it back, and how it
// behaves while worked from the keyboard.

#include "ui/shell/auto_hide_navigation.h"
#include "ui/shell/navigation_destination.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetricsF>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <memory>

using namespace talvero;
using namespace std::chrono_literals;

class TestNavigation : public QObject {
    Q_OBJECT

private:
    struct Fixture {
        std::unique_ptr<QWidget> window;
        AutoHideNavigation* navigation = nullptr;
        QWidget* content = nullptr;
        QList<int> chosen;
    };

    // A 900x600 window around the navigation; `hideAfter` as given.
    std::unique_ptr<Fixture> make(std::chrono::milliseconds hideAfter) {
        auto f = std::make_unique<Fixture>();
        f->window = std::make_unique<QWidget>();
        f->window->resize(900, 600);
        f->content = new QWidget;
        auto* raw = f.get();
        f->navigation = new AutoHideNavigation(
            f->content, 0, [raw](int index) { raw->chosen << index; }, hideAfter, f->window.get());
        f->navigation->resize(900, 600);
        f->window->show();
        f->window->activateWindow();
        if (!QTest::qWaitForWindowActive(f->window.get()))
            qWarning("window not active");
        // The pointer starts over the middle of the content, wherever an earlier
        // test left it: one resting in the bottom band would keep the bar.
        pointTo(f->navigation, middle(f->navigation));
        return f;
    }

    static void waitHidden(AutoHideNavigation* navigation) {
        QTRY_VERIFY_WITH_TIMEOUT(!navigation->barShown(), 5000);
        // After the 160 ms fade the bar leaves the focus chain and the accessibility tree.
        QTRY_VERIFY(navigation->bar()->isHidden());
    }

    // Moves the pointer (the test cursor) there; a cursor already there would
    // send nothing, so it first steps a pixel aside.
    static void pointTo(AutoHideNavigation* n, QPoint at) {
        if (QCursor::pos() == n->mapToGlobal(at))
            QTest::mouseMove(n, at + QPoint(1, 0));
        QTest::mouseMove(n, at);
    }

    static QPoint middle(AutoHideNavigation* n) { return QPoint(n->width() / 2, n->height() / 3); }
    static QPoint bottomBand(AutoHideNavigation* n) {
        return QPoint(n->width() / 4, n->height() - AutoHideNavigation::kRevealBand + 2);
    }

private slots:
    void hidesWithoutInputAfterThreeSeconds() {
        auto f = make(3000ms);
        QVERIFY(f->navigation->barShown());
        QVERIFY(f->navigation->hidePending());
        QTest::qWait(2500);
        QVERIFY(f->navigation->barShown());
        waitHidden(f->navigation);
        QVERIFY(f->navigation->handle()->isVisible());
        QCOMPARE(f->navigation->handle()->toolTip(), QStringLiteral("Навигация • F6"));
        QCOMPARE(f->navigation->handle()->text(), QStringLiteral("Меню • F6"));
        QCOMPARE(f->navigation->handle()->accessibleName(),
                 QStringLiteral("Показать навигацию. Клавиша F6"));
        QVERIFY(f->navigation->handle()->width() >= 180);
        QCOMPARE(f->navigation->handle()->height(), 44);
    }

    void barGeometry() {
        auto f = make(3000ms);
        const QRect bar = f->navigation->bar()->geometry();
        QCOMPARE(bar.height(), AutoHideNavigation::kBarHeight);
        QCOMPARE(bar.width(), AutoHideNavigation::kBarMaxWidth);
        QCOMPARE(bar.bottom(), f->navigation->height() - 1 - AutoHideNavigation::kEdgeMargin);
        QCOMPARE(bar.center().x(), f->navigation->width() / 2 - 1 + (bar.width() % 2));
        // The content keeps the whole height: the bar floats over it.
        QCOMPARE(f->content->geometry(), f->navigation->rect());
        QCOMPARE(f->navigation->bar()->objectName(), QStringLiteral("navigation-panel"));
        const QStringList labels{"Агрегат ГЭС", "Электрическая схема", "Журнал событий",
                                 "Администрирование"};
        for (int i = 0; i < labels.size(); ++i)
            QCOMPARE(f->navigation->destination(i)->text(), labels[i]);
        QVERIFY(f->navigation->destination(0)->isChecked());
    }

    void pointerInBottomBandRevealsAndKeepsTheBar() {
        auto f = make(1000ms);
        waitHidden(f->navigation);
        pointTo(f->navigation, bottomBand(f->navigation));
        QTRY_VERIFY(f->navigation->barShown());
        QVERIFY(!f->navigation->keyboardMode());
        // Resting in the band: every move re-arms the timer, the bar stays.
        // 1.6 s in all, well past one idle period.
        for (int i = 0; i < 8; ++i) {
            QTest::qWait(200);
            QTest::mouseMove(f->navigation, bottomBand(f->navigation) + QPoint(i % 2, 0));
            QVERIFY(f->navigation->barShown());
        }
        pointTo(f->navigation, middle(f->navigation));
        waitHidden(f->navigation);
    }

    void pressInBottomBandRevealsPressInContentKeepsHidden() {
        auto f = make(300ms);
        waitHidden(f->navigation);
        QTest::mousePress(f->navigation, Qt::LeftButton, {}, middle(f->navigation));
        QTest::mouseRelease(f->navigation, Qt::LeftButton, {}, middle(f->navigation));
        QTest::qWait(50);
        QVERIFY(!f->navigation->barShown());
        QTest::mouseClick(f->navigation, Qt::LeftButton, {}, bottomBand(f->navigation));
        QTRY_VERIFY(f->navigation->barShown());
        QVERIFY(f->navigation->hidePending());
    }

    void handleRevealsTheBar() {
        auto f = make(300ms);
        waitHidden(f->navigation);
        QPushButton* handle = f->navigation->handle();
        QTest::mouseClick(handle, Qt::LeftButton, {}, handle->rect().center());
        QTRY_VERIFY(f->navigation->barShown());
        QVERIFY(!f->navigation->keyboardMode());
        QVERIFY(handle->isHidden());
        // Activation without a pointer (assistive technology) is the keyboard path.
        pointTo(f->navigation, middle(f->navigation)); // off the bottom band
        waitHidden(f->navigation);
        handle->click();
        QVERIFY(f->navigation->barShown());
        QVERIFY(f->navigation->keyboardMode());
        QVERIFY(!f->navigation->hidePending());
    }

    void revealKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("F6") << int(Qt::Key_F6) << int(Qt::NoModifier);
        QTest::newRow("Alt+N") << int(Qt::Key_N) << int(Qt::AltModifier);
    }

    void revealKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        auto f = make(300ms);
        waitHidden(f->navigation);
        QVERIFY(f->content->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        Qt::KeyboardModifiers(modifiers));
        QVERIFY(f->navigation->barShown());
        QVERIFY(f->navigation->keyboardMode());
        QVERIFY(!f->navigation->hidePending());
        // The focus moves into the bar, to its first destination.
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
        // Keyboard mode: the bar does not hide by itself.
        QTest::qWait(700);
        QVERIFY(f->navigation->barShown());
        // F6 again does not toggle.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QVERIFY(f->navigation->barShown());
    }

    void escapeHidesAndReturnsFocusToContent() {
        auto f = make(300ms);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!f->navigation->barShown());
        QVERIFY(!f->navigation->keyboardMode());
        QVERIFY(f->content->hasFocus());
        waitHidden(f->navigation);
        // The shortcuts keep working from the content.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
        QVERIFY(f->navigation->barShown());
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
    }

    void arrowsAndEnterOperateTheBar() {
        auto f = make(300ms);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QVERIFY(f->navigation->destination(1)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
        QVERIFY(f->navigation->destination(1)->hasFocus());
        QVERIFY(f->chosen.isEmpty());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(f->chosen, QList<int>{1});
        QVERIFY(f->navigation->destination(1)->isChecked());
        // Chosen from the keyboard: the bar stays.
        QVERIFY(!f->navigation->hidePending());
        QTest::qWait(600);
        QVERIFY(f->navigation->barShown());
        // A press outside the band ends keyboard mode and restarts the idle time.
        QTest::mouseClick(f->navigation, Qt::LeftButton, {}, middle(f->navigation));
        QVERIFY(!f->navigation->keyboardMode());
        QVERIFY(f->navigation->hidePending());
        waitHidden(f->navigation);
    }

    void keyDownInsideBarEntersKeyboardMode() {
        auto f = make(300ms);
        f->navigation->destination(2)->setFocus();
        QTest::keyClick(f->navigation->destination(2), Qt::Key_Shift);
        QVERIFY(f->navigation->keyboardMode());
        QVERIFY(!f->navigation->hidePending());
    }

    // A pointer that comes to rest in the band sends nothing more, yet keeps the
    // bar; once it leaves the window the bar hides as usual.
    void restingPointerInTheBandKeepsTheBar() {
        auto f = make(300ms);
        pointTo(f->navigation, bottomBand(f->navigation));
        QVERIFY(f->navigation->barShown());
        QTest::qWait(1200); // four idle periods without a single event
        QVERIFY(f->navigation->barShown());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(f->window.get(), &leave);
        waitHidden(f->navigation);
    }

    // In keyboard mode Tab and Shift+Tab go round the destinations and never
    // reach the page controls under the bar.
    void tabCyclesInsideTheBar() {
        auto f = make(300ms);
        auto* pageControl = new QPushButton(QStringLiteral("page control"), f->content);
        pageControl->setGeometry(10, f->navigation->height() - 40, 120, 30);
        pageControl->show();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
        for (int expected : {1, 2, 3, 0, 1}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY2(f->navigation->destination(expected)->hasFocus(),
                     qPrintable(QApplication::focusWidget()->objectName()));
        }
        for (int expected : {0, 3, 2}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QVERIFY(f->navigation->destination(expected)->hasFocus());
        }
        QVERIFY(!pageControl->hasFocus());
        QVERIFY(f->navigation->keyboardMode());
        QVERIFY(f->chosen.isEmpty());
    }

    // The bar keeps the destination that had the focus: revealed again from the
    // keyboard, the focus goes back there.
    void revealReturnsTheFocusWhereItWas() {
        auto f = make(300ms);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTRY_VERIFY(f->navigation->destination(0)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QVERIFY(f->navigation->destination(2)->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(f->content->hasFocus());
        waitHidden(f->navigation);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        QTRY_VERIFY(f->navigation->destination(2)->hasFocus());
        QVERIFY(!f->navigation->destination(0)->hasFocus());
    }

    // The bar floats at elevation: a shadow darkens the content round it, and
    // goes with the bar.
    void barCastsAShadow() {
        auto f = make(300ms);
        f->content->setAutoFillBackground(true);
        QPalette light = f->content->palette();
        light.setColor(QPalette::Window, QColor(0xE0, 0xE0, 0xE0));
        f->content->setPalette(light);
        QTRY_COMPARE(f->navigation->bar()->geometry().bottom(),
                     f->navigation->height() - 1 - AutoHideNavigation::kEdgeMargin);
        const QRect bar = f->navigation->bar()->geometry();
        const QImage shown = f->navigation->grab().toImage();
        const QRgb plain = shown.pixel(5, 5);
        for (const QPoint at : {QPoint(bar.center().x(), bar.top() - 3),
                                QPoint(bar.center().x(), bar.bottom() + 4),
                                QPoint(bar.left() - 3, bar.center().y())})
            QVERIFY2(qGray(shown.pixel(at)) < qGray(plain) - 12,
                     qPrintable(QStringLiteral("(%1, %2): %3 against %4")
                                    .arg(at.x())
                                    .arg(at.y())
                                    .arg(qGray(shown.pixel(at)))
                                    .arg(qGray(plain))));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        waitHidden(f->navigation);
        const QImage hidden = f->navigation->grab().toImage();
        QCOMPARE(hidden.pixel(bar.center().x(), bar.top() - 3), hidden.pixel(5, 5));
    }

    // The shadow is the soft outline it always was, pixel for pixel, at every
    // ratio: the reference is its formula computed the plain way, pixel by pixel.
    void shadowImageIsItsFormula_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::newRow("full width") << QSize(816, 90) << 1.0;
        QTest::newRow("full width, ratio 2") << QSize(816, 90) << 2.0;
        QTest::newRow("narrow, ratio 1.5") << QSize(521, 90) << 1.5;
    }

    void shadowImageIsItsFormula() {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        const QImage image = NavigationShadow::render(size, ratio);
        QCOMPARE(image.size(), size * ratio);
        QCOMPARE(image.devicePixelRatio(), ratio);
        const double spread = NavigationShadow::kSpread;
        const double halfW = size.width() / 2.0 - spread, halfH = size.height() / 2.0 - spread;
        const double cx = size.width() / 2.0, cy = size.height() / 2.0 + 4;
        int shaded = 0;
        for (int row = 0; row < image.height(); ++row)
            for (int column = 0; column < image.width(); ++column) {
                const double qx = std::abs((column + 0.5) / ratio - cx) - (halfW - 16);
                const double qy = std::abs((row + 0.5) / ratio - cy) - (halfH - 16);
                const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) +
                                       std::min(std::max(qx, qy), 0.0) - 16;
                const double t = std::clamp(outside / 14 + 0.25, 0.0, 1.0);
                const int alpha = int(std::lround(0.42 * (1 - t * t * (3 - 2 * t)) * 255));
                const QRgb pixel = image.pixel(column, row);
                if (pixel != qRgba(0, 0, 0, alpha))
                    QFAIL(qPrintable(QStringLiteral("(%1, %2): alpha %3, not %4")
                                         .arg(column)
                                         .arg(row)
                                         .arg(qAlpha(pixel))
                                         .arg(alpha)));
                shaded += alpha > 0 && alpha < 107;
            }
        QVERIFY(shaded > 0); // the soft edge is there
    }

    // On a narrow window the labels wrap between words or take a smaller size;
    // no word is cut and no label is elided.
    void narrowWindowKeepsWholeWords_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("500") << 500;
        QTest::newRow("600") << 600;
        QTest::newRow("900") << 900;
    }
    void narrowWindowKeepsWholeWords() {
        QFETCH(int, width);
        auto f = make(3000ms);
        f->window->resize(width, 600);
        f->navigation->resize(width, 600);
        QTRY_COMPARE(f->navigation->bar()->width(),
                     std::min(AutoHideNavigation::kBarMaxWidth,
                              width - 2 * AutoHideNavigation::kEdgeMargin));
        QCoreApplication::processEvents();
        for (int i = 0; i < AutoHideNavigation::kDestinationCount; ++i) {
            const NavigationDestination* destination = f->navigation->destination(i);
            const QStringList lines = destination->labelLines();
            QVERIFY(!lines.isEmpty());
            // Every word whole and in its place: the lines give back the label.
            QCOMPARE(lines.join(QLatin1Char(' ')), destination->text());
            const QFontMetricsF metrics(destination->labelFont());
            for (const QString& line : lines)
                QVERIFY2(metrics.horizontalAdvance(line) <= destination->labelRect().width(),
                         qPrintable(line));
            QVERIFY(metrics.lineSpacing() * lines.size() <= destination->labelRect().height() + 1);
            QVERIFY(destination->labelFont().pixelSize() >= 9);
        }
        if (width >= 900)
            for (int i = 0; i < AutoHideNavigation::kDestinationCount; ++i)
                QCOMPARE(f->navigation->destination(i)->labelLines().size(), 1);
    }

    void pointerChoiceRestartsTheTimer() {
        auto f = make(1000ms);
        QTest::qWait(600);
        QToolButton* third = f->navigation->destination(2);
        QTest::mouseClick(third, Qt::LeftButton, {}, third->rect().center());
        QCOMPARE(f->chosen, QList<int>{2});
        QVERIFY(f->navigation->hidePending());
        // Off the bottom band, so only the timer keeps the bar.
        pointTo(f->navigation, middle(f->navigation));
        QTest::qWait(600);
        // 1.2 s after start, but only 0.6 s after the choice.
        QVERIFY(f->navigation->barShown());
        waitHidden(f->navigation);
    }
};

QTEST_MAIN(TestNavigation)
#include "test_navigation.moc"
