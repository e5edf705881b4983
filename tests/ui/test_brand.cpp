// The brand mark: the glint mask along its 10-second cycle and the wordmark asset.

#include "support/test_support.h"
#include "ui/shell/brand.h"

#include <QPainter>
#include <QTest>
#include <QVariantAnimation>
#include <cmath>

using namespace talvero;
using talvero::testing::isMapped;

class TestBrand : public QObject {
    Q_OBJECT

private:
    // A fully opaque stand-in for the wordmark, so every pixel shows the mask.
    static QImage opaque() {
        QImage image(200, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        return image;
    }

    // Allows two steps per channel for rounding in the premultiplied image: red may be 240 to 244
    // around 0xF2.
    static bool isRed(QRgb pixel) {
        return qAbs(qRed(pixel) - 0xF2) <= 2 && qAbs(qGreen(pixel) - 0x1D) <= 2 &&
               qAbs(qBlue(pixel) - 0x29) <= 2;
    }

private slots:
    void uniformlyRedOutsideTheSweep_data() {
        QTest::addColumn<double>("v");
        QTest::newRow("start") << 0.0;
        QTest::newRow("half") << 0.5;
        QTest::newRow("just before the sweep") << 0.7499;
        QTest::newRow("sweep done") << 0.99;
        QTest::newRow("end") << 1.0;
    }

    void uniformlyRedOutsideTheSweep() {
        QFETCH(double, v);
        const auto stops = glintStops(v);
        // The white stop has no width: its neighbours coincide with it.
        QCOMPARE(stops[1].position, stops[2].position);
        // With stops 1, 2 and 3 in one place the white between them covers no pixels; the loop
        // below therefore skips stop 2, the white one.
        QCOMPARE(stops[3].position, stops[2].position);
        for (const GlintStop& stop : {stops[0], stops[1], stops[3], stops[4]})
            QCOMPARE(stop.colour, kBrandRed);

        const QImage image = glintedWordmark(opaque(), QSize(200, 40), v);
        // Every column is read because the band runs across the width; every third row is enough
        // to cover the height.
        for (int y = 0; y < image.height(); y += 3)
            for (int x = 0; x < image.width(); ++x)
                QVERIFY2(isRed(image.pixel(x, y)),
                         qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    }

    void bandCentredAtEightySevenHundredths() {
        const auto stops = glintStops(0.87);
        QCOMPARE(stops[0].position, 0.0);
        // The band reaches a tenth of the width to either side of its white centre.
        QVERIFY(qAbs(stops[1].position - 0.4) < 1e-9);
        QVERIFY(qAbs(stops[2].position - 0.5) < 1e-9);
        QCOMPARE(stops[2].colour, QColor(Qt::white));
        QVERIFY(qAbs(stops[3].position - 0.6) < 1e-9);
        QCOMPARE(stops[4].position, 1.0);

        const QImage image = glintedWordmark(opaque(), QSize(200, 40), 0.87);
        // Pixel 100 of 200 lies at 0.5, under the white. Pixels 2 and 197 lie near 0.01 and 0.99,
        // well outside 0.4 to 0.6.
        const QRgb centre = image.pixel(100, 20);
        QVERIFY(qRed(centre) > 240 && qGreen(centre) > 240 && qBlue(centre) > 240);
        QVERIFY(isRed(image.pixel(2, 20)));
        QVERIFY(isRed(image.pixel(197, 20)));
    }

    void maskKeepsTransparency() {
        QImage image(40, 10, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // The pixel read below is in the middle, where the glint is whitest, so any colour painted
        // over transparent parts would show.
        const QImage masked = glintedWordmark(image, image.size(), 0.87);
        QCOMPARE(qAlpha(masked.pixel(20, 5)), 0);
    }

    // The mark reads its PNG as such: no image format plugin is loaded to guess
    // what it is (this runs before anything else here reads an image).
    void wordmarkIsReadWithoutImagePlugins() {
        Brand brand;
        QVERIFY(!isMapped("/imageformats/"));
        const QImage shown = brand.grab().toImage();
        const QRect mark = brand.wordmarkRect();
        int red = 0;
        for (int y = mark.top(); y <= mark.bottom(); ++y)
            for (int x = mark.left(); x <= mark.right(); ++x)
                red += isRed(shown.pixel(x, y));
        QVERIFY2(red > mark.width() * mark.height() / 10, qPrintable(QString::number(red)));
    }

    // The mark as painted, along the sweep, is the wordmark glinted at that
    // moment over the header's background: the images kept from frame to frame
    // show each frame as a new one would. (CTest runs this program at a device
    // pixel ratio of 1 and of 2.)
    void paintedMarkIsTheGlintedWordmark() {
        Brand brand;
        auto* controller = brand.findChild<QVariantAnimation*>();
        QVERIFY(controller);
        controller->pause();
        const double dpr = brand.devicePixelRatioF();
        const QRect mark = brand.wordmarkRect();
        const QSize target = mark.size() * dpr;
        const QImage scaled = QImage(QStringLiteral(":/assets/brand/wordmark.png"), "PNG")
                                  .scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QColor background = brand.palette().color(QPalette::Window);
        // Into the sweep, along it (the band moving by less than a pixel, and
        // by much), out of it, and into the next one.
        for (const double v : {0.5, 0.83, 0.87, 0.8702, 0.9, 0.95, 0.87}) {
            controller->setCurrentTime(int(std::lround(v * Brand::kGlintPeriodMs)));
            const QImage painted = brand.grab().toImage();
            QCOMPARE(painted.devicePixelRatio(), dpr);

            QImage expected(target, QImage::Format_ARGB32_Premultiplied);
            expected.fill(background);
            {
                QPainter painter(&expected);
                painter.drawImage(QPoint(0, 0),
                                  glintedWordmark(scaled, target, brand.glintValue()));
            }
            const QImage shown = painted.copy(QRect(mark.topLeft() * dpr, target));
            QVERIFY2(shown.convertToFormat(QImage::Format_ARGB32) ==
                         expected.convertToFormat(QImage::Format_ARGB32),
                     qPrintable(QStringLiteral("v = %1, ratio %2").arg(v).arg(dpr)));
        }
    }

    void brandLayout() {
        Brand brand;
        QCOMPARE(brand.width(), Brand::kWidth);
        const QRect mark = brand.wordmarkRect();
        // Our wordmark asset is bundled and sits flush right in the column.
        QVERIFY(!QImage(QStringLiteral(":/assets/brand/wordmark.png")).isNull());
        // QRect::right() is left + width - 1, so a mark flush with the edge ends at kWidth - 1.
        QCOMPARE(mark.right(), Brand::kWidth - 1);
        QVERIFY(mark.width() > mark.height());
    }
};

QTEST_MAIN(TestBrand)
#include "test_brand.moc"
