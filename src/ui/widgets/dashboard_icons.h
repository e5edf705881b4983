#pragma once
// The small line icons of the plant screens and the navigation, drawn with
// QPainter so that no icon font or image set has to ship with the client.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace talvero {

enum class Glyph {
    Plug,        // mechanical page destination
    Electrical,  // electrical page destination
    Receipt,     // event journal destination
    Shield,      // administration destination
    Rotation,    // model mode card
    Speedometer, // turbine card
    Bolt,        // generator card
    Sliders,     // channels card
    Thermometer, // bearings card
    Water,       // flow card
    Play,
    Pause,
    Link,
    LinkOff,
    Question,
    ArrowUp,
};

// A crisp pixmap of `glyph` in `colour`, `size` logical pixels square, for the
// device pixel ratio `dpr`.
QPixmap glyphPixmap(Glyph glyph, const QColor& colour, int size, qreal dpr = 1.0);

// An icon that draws in `colour` when enabled and in a muted tone when disabled.
QIcon glyphIcon(Glyph glyph, const QColor& colour, int size);

} // namespace talvero
