/*
 * Turns each plant snapshot into one row of numbers, offers the row to the trend buffer and passes
 * on to the history only the samples the buffer takes. Position i means the same quantity in
 * kKeys, index_, historySeries_ and the value row, so a key that is added or moved must change in
 * the key list and in the row together.
 */
#include "ui/shell/dashboard_trends.h"

#include "model/trend_buffer.h"
#include "services/history_store.h"

#include <limits>

namespace talvero {

TrendRecorder::TrendRecorder(TrendBuffer& buffer, HistoryStore* history)
    : buffer_(buffer), history_(history) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        index_[i] = buffer_.addKey(kKeys[i]);
    // historySeries_ has no initialiser of its own, so without this fill historySeries() would
    // compare indeterminate handles.
    for (auto& modes : historySeries_)
        modes.fill(kUnasked);
}

int TrendRecorder::historySeries(std::size_t i, SourceMode mode) {
    int& handle = historySeries_[std::size_t(mode)][i];
    // Handles are kept per mode and key, so a mode that never occurs asks for no series. Callers
    // check history_ first, as it is dereferenced here unguarded.
    if (handle == kUnasked)
        handle = history_->series(kKeys[i], mode);
    return handle;
}

void TrendRecorder::record(const PlantSnapshot& snapshot, SourceMode mode, double flow,
                           const std::string& linkKey, qint64 ms) {
    // The trends start afresh here, and so do the history's lines.
    const bool resumed = !seen_ || linkKey != linkKey_ || buffer_.mode() != mode;
    if (seen_ && linkKey != linkKey_)
        buffer_.clear();
    // resumed had to be worked out before these assignments, since they overwrite the link key and
    // mode it compares.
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
    if (history_ && resumed)
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            history_->interrupt(historySeries(i, mode));
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (buffer_.append(index_[i], ms, values[i]) && history_)
            history_->append(historySeries(i, mode), ms, values[i]);
    // Published after the loop, so listeners hear of a complete row instead of 22 partial ones.
    buffer_.publish();
}

} // namespace talvero
