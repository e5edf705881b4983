/*
 * Gives the application its look and supplies the small font and colour helpers that widgets use
 * for themselves. applyTheme() works in layers: the Fusion style, then a palette, then the default
 * font, and last a style sheet for the controls whose shape a palette cannot express. The accent
 * tones are computed from the seed's hue, while the surfaces and several style sheet colours are
 * fixed values. A change of seed therefore reaches only part of the look.
 */
#include "ui/style/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace talvero::theme {

// The size is in pixels, so text set this way does not grow with the font DPI as point sizes do.
// If the family is not installed, Qt substitutes another one.
QFont font(int pixelSize, QFont::Weight weight) {
    QFont result(QString::fromLatin1(kFontFamily));
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

// name() yields #rrggbb without alpha, so a translucent colour comes out opaque. kMuted, for
// example, gives "color: #96aabd;".
QString colourStyle(const QColor& colour) {
    return QStringLiteral("color: %1;").arg(colour.name());
}

} // namespace talvero::theme

namespace talvero {

// In the style sheet at the end, %1 and %2 are both the primary tone (outline and text), %3 the
// text on a filled button and %4 the primary lightened for hover. The hover tint rgba(71, 222,
// 189) is the seed written out in decimal and has to be edited by hand if the seed changes. A
// focused input gains a pixel of border and loses one of padding (1 + 6 = 2 + 5 vertically), so
// its text does not shift.
void applyTheme(QApplication& app) {
    // The application takes ownership of the created style.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Dark tones of the seed's hue, in the manner of a Material 3 dark scheme.
    const QColor primary = QColor::fromHslF(theme::kSeed.hslHueF(), 0.62, 0.72);
    // Shares the seed's hue of about 167 degrees with primary, but at lightness 0.12 against 0.72,
    // so text on a highlight or filled button stands out.
    const QColor onPrimary = QColor::fromHslF(theme::kSeed.hslHueF(), 1.0, 0.12);
    // These two are fixed tones, not derived from the seed: the darker one lies under editable
    // content, the lighter one under buttons, tooltips and alternate rows.
    const QColor surface{0x0F, 0x1C, 0x2B};
    const QColor surfaceHigh{0x17, 0x27, 0x38};
    const QColor onSurface = theme::kOnSurface;
    const QColor muted = theme::kMuted;

    QPalette palette;
    palette.setColor(QPalette::Window, theme::kBackground);
    palette.setColor(QPalette::WindowText, onSurface);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, surfaceHigh);
    palette.setColor(QPalette::Text, onSurface);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Button, surfaceHigh);
    palette.setColor(QPalette::ButtonText, onSurface);
    palette.setColor(QPalette::Highlight, primary);
    palette.setColor(QPalette::HighlightedText, onPrimary);
    palette.setColor(QPalette::ToolTipBase, surfaceHigh);
    palette.setColor(QPalette::ToolTipText, onSurface);
    palette.setColor(QPalette::Link, primary);
    palette.setColor(QPalette::BrightText, Qt::white);
    // The calls above set a role for all colour groups, Disabled included, so these overrides must
    // come after them. darker(140) divides the HSV value by 1.4, which takes muted from 189 to
    // 135.
    palette.setColor(QPalette::Disabled, QPalette::Text, muted.darker(140));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted.darker(140));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted.darker(140));
    app.setPalette(palette);

    // Checked first because Qt would silently substitute some other font for a missing family;
    // this way the platform's default font stays untouched.
    if (QFontDatabase::families().contains(QLatin1String(theme::kFontFamily))) {
        QFont font(QString::fromLatin1(theme::kFontFamily));
        // A font built from a family name alone does not carry the application's size, so it is
        // copied from the current default.
        font.setPointSizeF(app.font().pointSizeF());
        app.setFont(font);
    }

    // Material-like controls: pill-shaped outlined buttons, rounded tooltips
    // and slim scroll bars.
    app.setStyleSheet(
        QStringLiteral(
            "QPushButton { border: 1px solid %1; border-radius: 16px; padding: 7px 16px;"
            "  min-height: 18px;"
            "  color: %2; background: transparent; }"
            "QPushButton:hover { background: rgba(71, 222, 189, 0.10); }"
            "QPushButton:pressed { background: rgba(71, 222, 189, 0.20); }"
            "QPushButton:disabled { border-color: #2A3B4C; color: #5C6E80; }"
            // Button kinds of Material 3: filled (the primary action), tonal, text.
            "QPushButton[kind=\"filled\"] { background: %1; color: %3; border-color: %1; }"
            "QPushButton[kind=\"filled\"]:hover { background: %4; border-color: %4; }"
            "QPushButton[kind=\"filled\"]:disabled { background: #22323F; border-color: #22323F;"
            "  color: #5C6E80; }"
            "QPushButton[kind=\"tonal\"] { background: #1E4540; color: #C6F3E8;"
            "  border-color: #1E4540; }"
            "QPushButton[kind=\"tonal\"]:hover { background: #25564F; }"
            "QPushButton[kind=\"tonal\"]:disabled { background: #1A2834; border-color: #1A2834;"
            "  color: #5C6E80; }"
            "QPushButton[kind=\"text\"] { border-color: transparent; padding: 7px 10px; }"
            "QPushButton[kind=\"text\"]:disabled { border-color: transparent; }"
            "QLineEdit, QPlainTextEdit { background: #0F1C2B; color: #DEE6EE;"
            "  border: 1px solid #3A5068; border-radius: 6px; padding: 6px 8px;"
            "  selection-background-color: %1; selection-color: %3; }"
            "QLineEdit:focus, QPlainTextEdit:focus { border: 2px solid %1; padding: 5px 7px; }"
            "QLineEdit:disabled, QPlainTextEdit:disabled { color: #5C6E80; border-color: #2A3B4C; }"
            "QProgressBar { background: #1B2C3E; border: none; border-radius: 2px; max-height: 4px; }"
            "QProgressBar::chunk { background: %1; border-radius: 2px; }"
            "QToolTip { background: #1B2C3E; color: #DEE6EE; border: 1px solid #2F4459;"
            "  border-radius: 6px; padding: 4px 8px; }"
            "QScrollBar:vertical, QScrollBar:horizontal { background: transparent;"
            "  width: 10px; height: 10px; margin: 0; }"
            "QScrollBar::handle { background: #2F4459; border-radius: 5px; min-height: 24px;"
            "  min-width: 24px; }"
            "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
            "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
            .arg(primary.name(), primary.name(), onPrimary.name(), primary.lighter(112).name()));
}

} // namespace talvero
