/*
 * Draws the icons as vector strokes and fills at run time. An icon request renders a pixmap for
 * each combination of two pixel ratios and two states; each pixmap gets its own painter, scaled so
 * that the glyph code works in 24-unit coordinates whatever the final size. Because no painter is
 * shared between glyphs, a glyph may leave its brush changed behind it.
 */
#include "ui/widgets/dashboard_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace talvero {

namespace {

// Every glyph is drawn on a 24-unit grid and scaled to the requested size.
void drawGlyph(QPainter& p, Glyph glyph, const QColor& colour) {
    // The width is in grid units and scales with the glyph: at 18 logical pixels it becomes 2 * 18
    // / 24 = 1.5.
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // There is no default branch, so a compiler that checks enum switches can report a new glyph
    // without a drawing; such a glyph would come out fully transparent.
    switch (glyph) {
    case Glyph::Plug: {
        p.drawLine(QPointF(9, 3), QPointF(9, 8));
        p.drawLine(QPointF(15, 3), QPointF(15, 8));
        QPainterPath body;
        body.moveTo(6, 8);
        body.lineTo(18, 8);
        body.lineTo(18, 12);
        body.cubicTo(18, 16, 15, 18, 12, 18);
        body.cubicTo(9, 18, 6, 16, 6, 12);
        body.closeSubpath();
        p.drawPath(body);
        p.drawLine(QPointF(12, 18), QPointF(12, 22));
        break;
    }
    case Glyph::Electrical:
    case Glyph::Bolt: {
        QPainterPath bolt;
        bolt.moveTo(13, 2);
        bolt.lineTo(5, 14);
        bolt.lineTo(11, 14);
        bolt.lineTo(10, 22);
        bolt.lineTo(19, 9);
        bolt.lineTo(13, 9);
        bolt.closeSubpath();
        // Both glyphs share one outline; only Bolt is filled, while Electrical stays hollow.
        if (glyph == Glyph::Bolt)
            p.setBrush(colour);
        p.drawPath(bolt);
        break;
    }
    case Glyph::Receipt: {
        QPainterPath paper;
        paper.moveTo(5, 2);
        paper.lineTo(19, 2);
        paper.lineTo(19, 22);
        paper.lineTo(16.5, 20);
        paper.lineTo(14, 22);
        paper.lineTo(12, 20);
        paper.lineTo(10, 22);
        paper.lineTo(7.5, 20);
        paper.lineTo(5, 22);
        paper.closeSubpath();
        p.drawPath(paper);
        for (double y : {7.0, 11.0, 15.0})
            p.drawLine(QPointF(8.5, y), QPointF(15.5, y));
        break;
    }
    case Glyph::Shield: {
        QPainterPath shield;
        shield.moveTo(12, 2);
        shield.lineTo(20, 5);
        shield.lineTo(20, 11);
        shield.cubicTo(20, 16, 16.5, 20, 12, 22);
        shield.cubicTo(7.5, 20, 4, 16, 4, 11);
        shield.lineTo(4, 5);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawEllipse(QPointF(12, 10), 2.2, 2.2);
        // drawArc() counts in sixteenths of a degree, anticlockwise from three o'clock, so this is
        // the upper half of the ellipse: the shoulders below the head.
        p.drawArc(QRectF(8, 13.5, 8, 6), 0, 180 * 16);
        break;
    }
    case Glyph::Rotation: {
        // Two arcs of a circle with centre (12, 12) and radius 8, running from 30 to 180 and from
        // 210 to 360 degrees. The gaps leave room for the arrowheads, whose tips lie at the 30 and
        // 210 degree points, about (18.9, 8) and (5.1, 16).
        p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
        p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
        p.drawLine(QPointF(18.9, 7.9), QPointF(19.5, 3.5));
        p.drawLine(QPointF(18.9, 7.9), QPointF(14.8, 6.8));
        p.drawLine(QPointF(5.1, 16.1), QPointF(4.5, 20.5));
        p.drawLine(QPointF(5.1, 16.1), QPointF(9.2, 17.2));
        break;
    }
    case Glyph::Speedometer: {
        // Runs from -20 to 200 degrees around (12, 14), leaving the bottom of the dial open; the
        // needle starts at the same centre.
        p.drawArc(QRectF(3, 5, 18, 18), -20 * 16, 220 * 16);
        p.drawLine(QPointF(12, 14), QPointF(16.5, 9));
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 14), 1.5, 1.5);
        break;
    }
    case Glyph::Sliders: {
        for (int i = 0; i < 3; ++i) {
            const double y = 6 + 6 * i;
            // Puts the knobs at x 8, 15 and 12 on the lines y 6, 12 and 18.
            const double knob = i == 1 ? 15 : 8 + 2 * i;
            p.drawLine(QPointF(3, y), QPointF(21, y));
            p.setBrush(colour);
            p.drawEllipse(QPointF(knob, y), 2.2, 2.2);
            p.setBrush(Qt::NoBrush);
        }
        break;
    }
    case Glyph::Thermometer: {
        QPainterPath stem;
        stem.moveTo(10, 14);
        stem.lineTo(10, 4);
        // QPainterPath takes whole degrees, unlike drawArc(). The negative sweep runs clockwise
        // from (10, 4) over the top to (14, 4), where the right side of the stem begins.
        stem.arcTo(QRectF(10, 2, 4, 4), 180, -180);
        stem.lineTo(14, 14);
        p.drawPath(stem);
        // The bulb, open at the top where the stem joins it.
        p.drawArc(QRectF(7, 13, 10, 10), 120 * 16, 300 * 16);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 18), 2.5, 2.5);
        break;
    }
    case Glyph::Water: {
        QPainterPath drop;
        drop.moveTo(12, 3);
        drop.cubicTo(16, 9, 19, 12, 19, 15);
        drop.cubicTo(19, 19, 16, 22, 12, 22);
        drop.cubicTo(8, 22, 5, 19, 5, 15);
        drop.cubicTo(5, 12, 8, 9, 12, 3);
        p.drawPath(drop);
        break;
    }
    case Glyph::Play: {
        QPainterPath triangle;
        triangle.moveTo(8, 5);
        triangle.lineTo(19, 12);
        triangle.lineTo(8, 19);
        triangle.closeSubpath();
        p.setBrush(colour);
        p.drawPath(triangle);
        break;
    }
    case Glyph::Pause:
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(7, 5, 3, 14), 1, 1);
        p.drawRoundedRect(QRectF(14, 5, 3, 14), 1, 1);
        break;
    case Glyph::Link:
    case Glyph::LinkOff: {
        // The two halves meet at x 12; what follows either joins them or cuts them apart.
        p.drawRoundedRect(QRectF(2, 8.5, 10, 7), 3.5, 3.5);
        p.drawRoundedRect(QRectF(12, 8.5, 10, 7), 3.5, 3.5);
        if (glyph == Glyph::Link) {
            p.drawLine(QPointF(8, 12), QPointF(16, 12));
        } else {
            // A gap between the halves and a strike-through.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            // Erases x 10 to 14, the inner ends of both halves. This relies on the target having
            // an alpha channel, as the transparent pixmap does. The strike-through has to come
            // afterwards in the normal mode, or its middle would be erased too.
            p.fillRect(QRectF(10, 4, 4, 16), Qt::transparent);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        }
        break;
    }
    case Glyph::Question: {
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        QPainterPath hook;
        hook.moveTo(9, 9.5);
        hook.cubicTo(9, 7, 10.5, 6.5, 12, 6.5);
        hook.cubicTo(14, 6.5, 15, 8, 15, 9.3);
        hook.cubicTo(15, 11.5, 12, 11.5, 12, 14);
        p.drawPath(hook);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 17.3), 1.1, 1.1);
        break;
    }
    case Glyph::ArrowUp:
        p.drawLine(QPointF(6, 15), QPointF(12, 9));
        p.drawLine(QPointF(12, 9), QPointF(18, 15));
        break;
    }
}

} // namespace

// The pixmap holds size * dpr pixels a side but reports `size` logical ones. With size 18 and dpr
// 2 that is 36 pixels, and the painter applies the ratio itself, so the scale below is only 18 /
// 24 = 0.75.
QPixmap glyphPixmap(Glyph glyph, const QColor& colour, int size, qreal dpr) {
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it must be cleared before the strokes are blended
    // onto it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    drawGlyph(painter, glyph, colour);
    return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& colour, int size) {
    QIcon icon;
    // QIcon picks the pixmap that suits the screen, so ordinary and double-density displays both
    // get a sharp one. Supplying the disabled pixmaps keeps Qt from deriving its own greyed
    // version.
    for (qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(glyphPixmap(glyph, colour, size, dpr), QIcon::Normal);
        icon.addPixmap(glyphPixmap(glyph, QColor(0x5C, 0x6E, 0x80), size, dpr), QIcon::Disabled);
    }
    return icon;
}

} // namespace talvero
