#pragma once
// The look of the whole client: dark, generated from the seed colour, Inter.

#include <QColor>

class QApplication;

namespace talvero::theme {

inline const QColor kSeed{0x47, 0xDE, 0xBD};
inline const QColor kBackground{0x09, 0x13, 0x1F};
inline constexpr const char* kFontFamily = "Inter";
inline constexpr int kNavigationLabelPx = 11;

} // namespace talvero::theme

namespace talvero {

// Dark palette from the seed colour, the Fusion style and the Inter family
// (the default family stays when Inter is not installed).
void applyTheme(QApplication& app);

} // namespace talvero
