#pragma once
// The trend of each reading the plant pages show: its own label as the title,
// its tag keys, unit and decimals as the page writes it.

#include "ui/widgets/trend_dialog.h"

namespace talvero {

// A temperature callout of the crossflow drawing: index 0 ... 7 (T1 ... T8),
// -1 the stator.
TrendReading calloutTrend(int index);
// A gate box of the crossflow drawing: the opening of channel 1 or 2.
TrendReading channelTrend(int channel);
// The mechanical page's cards.
TrendReading turbineTrend();
TrendReading generatorTrend();
TrendReading channelsTrend();
TrendReading flowTrend();
// A phase voltage (0 A, 1 B, 2 C) of the 0.4 kV bus or, when high, the 10 kV bus.
TrendReading busTrend(bool high, int phase);

} // namespace talvero
