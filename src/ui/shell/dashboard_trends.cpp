#include "ui/shell/dashboard_trends.h"

#include "model/trend_buffer.h"

#include <limits>

namespace talvero {

TrendRecorder::TrendRecorder(TrendBuffer& buffer) : buffer_(buffer) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        index_[i] = buffer_.addKey(kKeys[i]);
}

void TrendRecorder::record(const PlantSnapshot& snapshot, SourceMode mode, double flow,
                           const std::string& linkKey, qint64 ms) {
    if (seen_ && linkKey != linkKey_)
        buffer_.clear();
    seen_ = true;
    linkKey_ = linkKey;
    buffer_.setMode(mode);

    const Voltages low = snapshot.phaseVoltages(false);
    const Voltages high = snapshot.phaseVoltages(true);
    // The flow card is shown in network-demo mode only.
    const double shownFlow =
        mode == SourceMode::NetworkDemo ? flow : std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    const std::array<double, kKeys.size()> values{
        snapshot.temperatures[0], snapshot.temperatures[1], snapshot.temperatures[2],
        snapshot.temperatures[3], snapshot.temperatures[4], snapshot.temperatures[5],
        snapshot.temperatures[6], snapshot.temperatures[7], snapshot.statorTemp,
        snapshot.turbineRpm(), snapshot.generatorRpm(), snapshot.channel1OpenPct,
        snapshot.channel2OpenPct, snapshot.channel1Flow, snapshot.channel2Flow, shownFlow,
        low[0], low[1], low[2], high[0], high[1], high[2],
    };
    // clang-format on
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        buffer_.append(index_[i], ms, values[i]);
    buffer_.publish();
}

} // namespace talvero
