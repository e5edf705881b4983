/*
 * Applies the dark look to the whole application in three steps: the Fusion style, a palette built
 * around the seed's hue, and the Inter family where it is installed. Widgets pick up the result
 * through the application's palette and font, with no style sheet involved.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

namespace talvero {

void applyTheme(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // Dark tones of the seed's hue, in the manner of a Material 3 dark scheme.
    const QColor primary = QColor::fromHslF(theme::kSeed.hslHueF(), 0.62, 0.72);
    // Same hue as primary but nearly black, for text lying on the highlight colour.
    const QColor onPrimary = QColor::fromHslF(theme::kSeed.hslHueF(), 1.0, 0.12);
    const QColor surface{0x0F, 0x1C, 0x2B};
    const QColor surfaceHigh{0x17, 0x27, 0x38};
    const QColor onSurface{0xDE, 0xE6, 0xEE};
    const QColor muted{0x96, 0xAA, 0xBD};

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
    // Must follow the calls without a group, since those write the Disabled colours too. Dividing
    // the value by 1.4 dims muted from 189 to 135.
    palette.setColor(QPalette::Disabled, QPalette::Text, muted.darker(140));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted.darker(140));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted.darker(140));
    app.setPalette(palette);

    if (QFontDatabase::families().contains(QLatin1String(theme::kFontFamily))) {
        QFont font(QString::fromLatin1(theme::kFontFamily));
        // Keeps the default font's point size, so that switching the family does not resize the
        // text.
        font.setPointSizeF(app.font().pointSizeF());
        app.setFont(font);
    }
}

} // namespace talvero
