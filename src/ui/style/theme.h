#pragma once
// The look of the whole client: a dark Material-like scheme generated from the
// seed colour, rounded cards, the Inter family.

#include <QColor>
#include <QFont>

class QApplication;

namespace talvero::theme {

inline const QColor kSeed{0x47, 0xDE, 0xBD};
inline const QColor kBackground{0x09, 0x13, 0x1F};
inline constexpr const char* kFontFamily = "Inter";
inline constexpr int kNavigationLabelPx = 11;

// Named tones the screens share.
inline const QColor kLive{0x47, 0xDE, 0xBD};      // live phase lines, teal accents
inline const QColor kMuted{0x96, 0xAA, 0xBD};     // secondary text, dead lines
inline const QColor kOnSurface{0xDE, 0xE6, 0xEE}; // body text
inline const QColor kPanel{0x11, 0x22, 0x33};     // framed panels
inline const QColor kPanelBorder{0x24, 0x3A, 0x50};
inline const QColor kCard{0x15, 0x26, 0x38}; // metric and device cards
inline const QColor kNote{0x76, 0xAD, 0xFF};
inline const QColor kAmber{0xFF, 0xC8, 0x57}; // status strip text
inline const QColor kAmberBackground{0x2E, 0x22, 0x08};
inline const QColor kSalmon{0xFF, 0x8A, 0x80};

// The Inter family at a pixel size and weight.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

// Rich-text-free colour style for a label: "color: #rrggbb".
QString colourStyle(const QColor& colour);

} // namespace talvero::theme

namespace talvero {

// Dark palette from the seed colour, the Fusion style, rounded controls and the
// Inter family (the default family stays when Inter is not installed).
void applyTheme(QApplication& app);

} // namespace talvero
