#pragma once
// Feeds the trend buffer from the page host's rebuilds: the very numbers the
// plant pages show under their tag keys, so a trend holds exactly what the
// operator saw, a dash as a gap included. Every sample the buffer takes goes to
// the history on disk as well, under its key and source mode.

#include "model/plant.h"
#include "model/source_mode.h"

#include <QtGlobal>
#include <array>
#include <cstddef>
#include <string>

namespace talvero {

class HistoryStore;
class TrendBuffer;

class TrendRecorder {
public:
    // The tag keys recorded, in the buffer's order: bearings, stator, speeds,
    // channels, the demo flow, the phase voltages of both buses.
    // clang-format off
    static constexpr std::array<const char*, 22> kKeys{
        "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", tag::statorTemp,
        tag::turbineRpm, tag::generatorRpm, tag::channel1OpenPct, tag::channel2OpenPct,
        tag::channel1Flow, tag::channel2Flow, tag::flow, "low_a", "low_b", "low_c", "high_a",
        "high_b", "high_c",
    };
    // clang-format on

    // Adds the keys to `buffer`; `history` (none: nothing on disk) gets what
    // the buffer takes. Both must outlive the recorder.
    explicit TrendRecorder(TrendBuffer& buffer, HistoryStore* history = nullptr);

    // Records one rebuild at `ms`: the snapshot it showed, in `mode`, with the
    // link's "flow_m3_s" (shown only in network-demo mode) and `linkKey`, the
    // link's configuration as text. Another mode or configuration than the
    // last one empties the buffer first. Notifies the buffer's listeners once.
    void record(const PlantSnapshot& snapshot, SourceMode mode, double flow,
                const std::string& linkKey, qint64 ms);

private:
    // The history's handle of key `i` in `mode`, asked for on first use.
    int historySeries(std::size_t i, SourceMode mode);

    TrendBuffer& buffer_;
    HistoryStore* history_;
    std::array<int, kKeys.size()> index_{};
    static constexpr int kUnasked = -2;
    std::array<std::array<int, kKeys.size()>, 3> historySeries_; // per source mode
    std::string linkKey_;
    bool seen_ = false;
};

} // namespace talvero
