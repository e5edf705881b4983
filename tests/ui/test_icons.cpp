// The icon font is embedded and every glyph the client uses exists in it.

#include "ui/widgets/icons.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QRawFont>
#include <QSet>
#include <QtTest>

using namespace talvero;

namespace {

// Checks the embedded icon font in two ways, both driven by this one list: first each code point
// is looked up in the raw font, then each glyph is rendered and its pixels are examined. A glyph
// left out of the list is tested by neither, and one listed twice fails the second test as a
// repeated image.
constexpr Glyph kAll[] = {
    Glyph::Plug,        Glyph::Electrical, Glyph::Receipt,  Glyph::Shield,      Glyph::Rotation,
    Glyph::Speedometer, Glyph::Bolt,       Glyph::Sliders,  Glyph::Thermometer, Glyph::Water,
    Glyph::Play,        Glyph::Pause,      Glyph::Stop,     Glyph::Link,        Glyph::LinkOff,
    Glyph::Question,    Glyph::ArrowUp,    Glyph::Save,     Glyph::FileOpen,    Glyph::Network,
    Glyph::Error,       Glyph::Warning,    Glyph::Document, Glyph::Delete,      Glyph::Edit,
    Glyph::Refresh,     Glyph::ExpandMore, Glyph::Backup,   Glyph::Restore,     Glyph::Login,
    Glyph::Logout,      Glyph::Key,
};

// The comparison adds 0 or 1, so faint antialiased edges at alpha 128 or below do not count;
// colour is ignored.
int inkedPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

} // namespace

class TestIcons : public QObject {
    Q_OBJECT
private slots:
    void everyGlyphIsInTheEmbeddedFont() {
        const QString family = iconFontFamily();
        QVERIFY2(!family.isEmpty(), "the icon font resource did not load");
        QFont font(family);
        font.setPixelSize(24);
        const QRawFont raw = QRawFont::fromFont(font);
        // Font matching may substitute another family, whose glyphs would then answer the lookups
        // below.
        QCOMPARE(raw.familyName(), family);
        for (Glyph glyph : kAll)
            QVERIFY2(raw.supportsCharacter(uint(glyphCodePoint(glyph))),
                     qPrintable(QString::number(uint(glyphCodePoint(glyph)), 16)));
    }

    void glyphsAreDistinctAndInked() {
        QSet<QByteArray> seen;
        for (Glyph glyph : kAll) {
            const QImage image = glyphPixmap(glyph, Qt::white, 24, 2.0).toImage();
            // 24 logical pixels at ratio 2.0 make 48 device pixels a side.
            QCOMPARE(image.size(), QSize(48, 48));
            // A missing glyph would draw a box or nothing; a real icon has ink
            // but does not fill its square.
            const int ink = inkedPixels(image);
            // Of 2304 pixels, 21 to 1727 may be inked.
            QVERIFY2(ink > 20 && ink < 48 * 48 * 3 / 4, qPrintable(QString::number(int(glyph))));
            // This constructor copies the bytes, so the set's entries outlive the image of each
            // pass.
            const QByteArray bits(reinterpret_cast<const char*>(image.constBits()),
                                  int(image.sizeInBytes()));
            QVERIFY2(!seen.contains(bits), qPrintable(QString::number(int(glyph))));
            seen.insert(bits);
        }
    }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
