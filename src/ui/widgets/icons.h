#pragma once
// Icons of the whole client, drawn from the Material Icons font that the
// build embeds as a resource (Debian's fonts-material-design-icons-iconfont),
// so no hand-drawn shapes or image sets ship with the client.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace talvero {

enum class Glyph {
    Plug,        // mechanical page destination: component plug
    Electrical,  // electrical page destination: electrical services
    Receipt,     // event journal destination: long receipt
    Shield,      // administration destination: shield with a person
    Rotation,    // model mode card
    Speedometer, // turbine card
    Bolt,        // generator card
    Sliders,     // channels card
    Thermometer, // bearings card
    Water,       // flow card
    Play,
    Pause,
    Stop,
    Link,
    LinkOff,
    Question,
    ArrowUp,
    Save,
    FileOpen,
    Network,
    Error,
    Warning,
    Document,
    Delete,
    Edit,
    Refresh,
    ExpandMore, // the open state shows ArrowUp, the same shape
    Backup,
    Restore,
    Login,
    Logout,
    Key,
};

// The font's code point of `glyph`.
char32_t glyphCodePoint(Glyph glyph);

// The family name of the embedded icon font; loads it on first use. Needs a
// QGuiApplication.
QString iconFontFamily();

// A crisp pixmap of `glyph` in `colour`, `size` logical pixels square, for the
// device pixel ratio `dpr`.
QPixmap glyphPixmap(Glyph glyph, const QColor& colour, int size, qreal dpr = 1.0);

// An icon that draws in `colour` when enabled and in a muted tone when disabled.
QIcon glyphIcon(Glyph glyph, const QColor& colour, int size);

} // namespace talvero
