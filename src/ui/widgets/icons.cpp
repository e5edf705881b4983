/*
 * Turns a Glyph into a picture by drawing one character of the embedded icon font. glyphIcon()
 * calls glyphPixmap() for each state and pixel ratio, and that takes the character from
 * glyphCodePoint() and the font from iconFontFamily(). The family name is the only state kept
 * between calls; pixmaps are drawn anew each time.
 */
#include "ui/widgets/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QPainter>

namespace talvero {

// A new Glyph needs its own case here. The switch has no default label, so compilers can warn
// about an enumerator left out.
char32_t glyphCodePoint(Glyph glyph) {
    // Code points of the Material Icons font (its codepoints table names them).
    switch (glyph) {
    case Glyph::Plug: return 0xe8c0;        // settings_input_component
    case Glyph::Electrical: return 0xf102;  // electrical_services
    case Glyph::Receipt: return 0xef6e;     // receipt_long
    case Glyph::Shield: return 0xef3d;      // admin_panel_settings
    case Glyph::Rotation: return 0xe863;    // autorenew
    case Glyph::Speedometer: return 0xe9e4; // speed
    case Glyph::Bolt: return 0xea0b;        // bolt
    case Glyph::Sliders: return 0xe429;     // tune
    case Glyph::Thermometer: return 0xf076; // thermostat
    case Glyph::Water: return 0xe798;       // water_drop
    case Glyph::Play: return 0xe037;        // play_arrow
    case Glyph::Pause: return 0xe034;       // pause
    case Glyph::Stop: return 0xe047;        // stop
    case Glyph::Link: return 0xe157;        // link
    case Glyph::LinkOff: return 0xe16f;     // link_off
    case Glyph::Question: return 0xe8fd;    // help_outline
    case Glyph::ArrowUp: return 0xe316;     // keyboard_arrow_up
    case Glyph::Save: return 0xe161;        // save
    case Glyph::FileOpen: return 0xe2c8;    // folder_open
    case Glyph::Network: return 0xe640;     // network_check
    case Glyph::Error: return 0xe000;       // error
    case Glyph::Warning: return 0xe002;     // warning
    case Glyph::Document: return 0xe873;    // description
    case Glyph::Delete: return 0xe872;      // delete
    case Glyph::Edit: return 0xe3c9;        // edit
    case Glyph::Refresh: return 0xe5d5;     // refresh
    case Glyph::ExpandMore: return 0xe5cf;  // expand_more
    case Glyph::Backup: return 0xe864;      // backup
    case Glyph::Restore: return 0xe8b3;     // restore
    case Glyph::Login: return 0xea77;       // login
    case Glyph::Logout: return 0xe9ba;      // logout
    case Glyph::Key: return 0xe73c;         // key
    }
    // Reached only by a value outside the listed cases, which shows the same sign as Question.
    return 0xe8fd;
}

QString iconFontFamily() {
    // The initialiser runs once, so the font is registered a single time. A failed load is
    // remembered too: the name then stays empty for the rest of the run.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

QPixmap glyphPixmap(Glyph glyph, const QColor& colour, int size, qreal dpr) {
    // The pixmap is sized in device pixels: size 24 at a ratio of 2 gives 48 by 48.
    QPixmap pixmap(QSize(size, size) * dpr);
    // Set before the painter opens, so that all drawing below uses logical units and needs no
    // scaling of its own.
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents; without the fill, leftovers could show around the
    // glyph.
    pixmap.fill(Qt::transparent);
    QFont font(iconFontFamily());
    // Pixel size rather than point size ties the glyph to the box, whatever the screen's DPI.
    font.setPixelSize(size);
    // Hinting would shift the outlines to whole pixels and could distort the shape at small sizes.
    font.setHintingPreference(QFont::PreferNoHinting);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(colour);
    const char32_t codePoint = glyphCodePoint(glyph);
    // The box is in logical pixels, so it stays 24 by 24 for size 24 at either ratio.
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString::fromUcs4(&codePoint, 1));
    return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& colour, int size) {
    QIcon icon;
    // Two ratios and two modes make four pixmaps; size 24 gives 24 and 48 device pixels for each
    // mode, and QIcon picks the fitting one.
    for (qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(glyphPixmap(glyph, colour, size, dpr), QIcon::Normal);
        // The muted tone is fixed and ignores `colour`. Without this pixmap, Qt would derive a
        // disabled look from the normal one.
        icon.addPixmap(glyphPixmap(glyph, QColor(0x5C, 0x6E, 0x80), size, dpr), QIcon::Disabled);
    }
    return icon;
}

} // namespace talvero
