// Where a drawing would paint: the reach a painter's calls leave on the
// reach device holds every pixel the same calls paint on a raster image, and
// not much more.

#include "ui/drawings/paint_reach.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPicture>
#include <QStaticText>
#include <QTest>
#include <functional>

using namespace talvero;

namespace {

using Drawing = std::function<void(QPainter&)>;

// The raster image and the reach device share this size, so their rectangles can be compared
// directly. At scale 1.5 the dot at (240, 200) lands at (360, 300), on the lower edge, so only its
// upper part shows in the image.
const QSize kDevice(400, 300);

// The pixels of `image` that are not fully transparent, as one rectangle.
QRect paintedBounds(const QImage& image) {
    // A null rectangle joined with a pixel gives that pixel, so the first painted one sets the
    // bounds. A wholly transparent image returns the null rectangle, which the caller's isEmpty()
    // check catches.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        // Reading rows as QRgb needs a 32-bit format. The images here are premultiplied, where a
        // fully transparent pixel is zero in every channel, so comparing with 0 is enough.
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != 0)
                bounds |= QRect(x, y, 1, 1);
    }
    return bounds;
}

// Both painters must go through this with the same transform, or the two results would not be
// comparable. A drawing that translates or scales does so on top of it.
void prepare(QPainter& painter, const QTransform& transform) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(transform);
}

// The two long edges meet at roughly 6 degrees. drawPolygon closes the outline, so the point is a
// join and not a pair of line ends.
QPolygonF sharpWedge() {
    // A very sharp corner at (150, 60): its miter reaches far past the point.
    return QPolygonF{{60, 80}, {150, 60}, {60, 90}};
}

} // namespace

// Each row's drawing runs twice per transform, once on an image and once on a PaintReach. The
// reach must contain the painted bounds, and the painted bounds grown by the row's slack must
// contain the reach.
class TestPaintReach : public QObject {
    Q_OBJECT

private slots:
    // A row stores the drawing as a callable because the test replays it on two devices under
    // three transforms. The lambdas that use the pen helper capture it by value, since it is a
    // local that is gone by the time they run.
    void holdsWhatARasterPainterPaints_data() {
        QTest::addColumn<Drawing>("drawing");
        // How much larger than the painted pixels the reach may be on each side.
        QTest::addColumn<int>("slack");
        // Round joins and caps are the defaults, so a row names only the join or cap it is about.
        const auto pen = [](double width, Qt::PenJoinStyle join = Qt::RoundJoin,
                            Qt::PenCapStyle cap = Qt::RoundCap) {
            return QPen(QColor(0xE5, 0xEE, 0xF7), width, Qt::SolidLine, cap, join);
        };
        QTest::newRow("filled polygon") << Drawing([](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x21, 0x3B, 0x49));
            p.drawPolygon(QPolygonF{{40.3, 30.7}, {220.2, 50.1}, {120.6, 180.9}});
        }) << 4;
        QTest::newRow("miter join of a sharp corner") << Drawing([=](QPainter& p) {
            p.setPen(pen(6, Qt::MiterJoin, Qt::FlatCap));
            p.setBrush(Qt::NoBrush);
            p.drawPolygon(sharpWedge());
        }) << 30;
        // A square cap adds half the width, 5, along the line as well as across it. With this
        // slope its outer corner lies about 6.9 beyond the end point in x.
        QTest::newRow("square caps") << Drawing([=](QPainter& p) {
            p.setPen(pen(10, Qt::BevelJoin, Qt::SquareCap));
            p.drawLine(QPointF(80, 80), QPointF(160, 130));
        }) << 8;
        QTest::newRow("round caps") << Drawing([=](QPainter& p) {
            p.setPen(pen(9));
            p.drawLines(QVector<QLineF>{{{50, 50}, {90, 60}}, {{200, 150}, {260, 120}}});
        }) << 6;
        // A cosmetic pen keeps its width in device pixels: it stays 3 wide at scale 1.5, where an
        // ordinary pen would grow to 4.5.
        QTest::newRow("cosmetic pen") << Drawing([=](QPainter& p) {
            QPen thin = pen(3);
            thin.setCosmetic(true);
            p.setPen(thin);
            p.drawLine(QPointF(30, 30), QPointF(30, 140));
        }) << 4;
        // Width 0 still paints a line one pixel wide, so the reach cannot take the pen width
        // literally.
        QTest::newRow("hairline") << Drawing([=](QPainter& p) {
            p.setPen(pen(0));
            p.drawRect(QRectF(70.5, 40.25, 90, 60));
        }) << 4;
        QTest::newRow("ellipse and rounded rectangle") << Drawing([=](QPainter& p) {
            p.setPen(pen(2.5, Qt::MiterJoin));
            p.setBrush(QColor(0x1C, 0x34, 0x45));
            p.drawEllipse(QPointF(100, 100), 40, 25);
            p.drawRoundedRect(QRectF(180, 60, 80, 50), 8, 8);
        }) << 12;
        // The curve itself stays between y = 90 and y = 150, while its control points span 60 to
        // 200. A box around the control points is therefore up to 50 too large, which the slack of
        // 60 admits.
        QTest::newRow("curved path filled") << Drawing([](QPainter& p) {
            QPainterPath path;
            path.moveTo(40, 150);
            path.cubicTo(80, 60, 200, 200, 260, 90);
            path.closeSubpath();
            p.fillPath(path, QColor(0x47, 0xDE, 0xBD, 120));
        }) << 60; // its control points lie out from the curve
        QTest::newRow("points") << Drawing([=](QPainter& p) {
            p.setPen(pen(7));
            p.drawPoints(QPolygonF{{60, 70}, {240, 200}});
        }) << 6;
        QTest::newRow("image") << Drawing([](QPainter& p) {
            QImage image(30, 20, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::red);
            p.drawImage(QPointF(100.5, 70.5), image);
        }) << 4;
        // The font is 272 pixels high and the scale of 1/16 brings it back to 17, so the reach has
        // to follow the transform in force at the draw call.
        QTest::newRow("static text, laid out large and drawn scaled down")
            << Drawing([](QPainter& p) {
                   // As the drawings lay out their texts: 16 times their size.
                   QFont font(QStringLiteral("Inter"));
                   font.setPixelSize(17 * 16);
                   font.setHintingPreference(QFont::PreferNoHinting);
                   QStaticText text(QStringLiteral("Канал 1 — 72.0 %"));
                   text.setTextFormat(Qt::PlainText);
                   text.prepare(QTransform(), font);
                   p.translate(40, 60);
                   p.scale(1.0 / 16, 1.0 / 16);
                   p.setFont(font);
                   p.setPen(QColor(0xFF, 0xD7, 0x8C));
                   p.drawStaticText(QPointF(0, 20), text);
               })
            << 60;
        QTest::newRow("text") << Drawing([](QPainter& p) {
            QFont font(QStringLiteral("Inter"));
            font.setPixelSize(23);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(QPointF(50, 120), QStringLiteral("Муфта gjy"));
        }) << 40;
        QTest::newRow("recorded picture") << Drawing([=](QPainter& p) {
            QPicture picture;
            {
                // The recorder has to be destroyed before the picture is played, hence the inner
                // block. Played at (120, 90), the polygon spans x from 130 to 210.
                QPainter recorder(&picture);
                recorder.setRenderHint(QPainter::Antialiasing);
                recorder.setPen(pen(4, Qt::MiterJoin));
                recorder.setBrush(QColor(0x2D, 0x4B, 0x5B));
                recorder.drawPolygon(QPolygonF{{10, 10}, {90, 20}, {50, 70}});
            }
            p.drawPicture(QPointF(120, 90), picture);
        }) << 12;
        // Painting stops at 100 while the line runs on to 180, so the reach may be a little over
        // 80 larger than the pixels.
        QTest::newRow("clipped") << Drawing([=](QPainter& p) {
            p.setClipRect(QRectF(0, 0, 100, 100));
            p.setPen(pen(3));
            p.drawLine(QPointF(20, 20), QPointF(180, 180));
        }) << 90; // clips are not taken off
    }

    void holdsWhatARasterPainterPaints() {
        QFETCH(Drawing, drawing);
        QFETCH(int, slack);
        // Plain, magnified, and shrunk to a fraction of a pixel off the grid,
        // as the drawings are painted.
        for (const QTransform& transform : {QTransform(), QTransform::fromScale(1.5, 1.5),
                                            QTransform(0.63, 0, 0, 0.63, 17.37, 8.91)}) {
            QImage image(kDevice, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                // The inner blocks end each painter before its device is read.
                QPainter painter(&image);
                prepare(painter, transform);
                drawing(painter);
            }
            PaintReach reach(kDevice);
            {
                QPainter painter(&reach);
                prepare(painter, transform);
                drawing(painter);
            }
            const QRect painted = paintedBounds(image);
            // A drawing that left no pixels would give the two checks below nothing to compare.
            QVERIFY(!painted.isEmpty());
            const QString where = QStringLiteral("painted (%1, %2) %3 x %4, reach (%5, %6) %7 x %8")
                                      .arg(painted.x())
                                      .arg(painted.y())
                                      .arg(painted.width())
                                      .arg(painted.height())
                                      .arg(reach.reach().x())
                                      .arg(reach.reach().y())
                                      .arg(reach.reach().width())
                                      .arg(reach.reach().height());
            QVERIFY2(reach.reach().contains(painted), qPrintable(where));
            // Slack is given in drawing units and grows with magnification: 4 becomes 6 at scale
            // 1.5. It is not reduced for the 0.63 transform, where 4 stays 4.
            const int grown = static_cast<int>(std::ceil(slack * std::max(1.0, transform.m11())));
            QVERIFY2(painted.adjusted(-grown, -grown, grown, grown).contains(reach.reach()),
                     qPrintable(where));
        }
    }

    // Setting a pen, a brush and a transform is not painting, so the reach has to stay empty.
    void nothingDrawnReachesNothing() {
        PaintReach reach(kDevice);
        {
            QPainter painter(&reach);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::NoBrush);
            painter.translate(10, 10);
        }
        QVERIFY(reach.reach().isEmpty());
    }
};

QTEST_MAIN(TestPaintReach)
#include "test_paint_reach.moc"
