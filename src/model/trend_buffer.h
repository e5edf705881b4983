#pragma once
// The last 30 minutes of every reading the page host shows, for the trend
// dialog: per tag key a fixed ring of at most one sample a second, so memory
// stays bounded however long the window runs. A sample is what the screen
// actually showed; a reading shown as "—" (missing, unbound, stale) is kept as
// a gap (NaN), never as a number. All samples held were taken in one source
// mode, recorded with them: another mode, or a reconfigured link, empties the
// buffer, so a trend never joins the simulation to live data.
//
// Times are UTC milliseconds since the epoch (cheap to read; local time is only
// for axis labels). Owned by the page host; UI thread only.

#include "model/source_mode.h"

#include <QObject>
#include <QtGlobal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero {

class TrendBuffer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kSlotMs = 1000; // at most one sample a second per key
    static constexpr qint64 kSpanMs = 30 * 60 * 1000;
    static constexpr int kCapacity = int(kSpanMs / kSlotMs);
    // Samples further apart than this are not joined: nothing was shown in
    // between (no rebuild happened, e.g. while the link was down). Leaves room
    // for a 1 s tick that skips a second now and then.
    static constexpr qint64 kJoinLimitMs = 2500;
    // A time this far before a key's last sample means the clock was set back:
    // the key starts afresh rather than taking nothing until time catches up.
    static constexpr qint64 kClockBackMs = 5000;
    // The keys come from the page host's own list; the bound is a backstop.
    static constexpr int kMaxKeys = 64;

    struct Sample {
        qint64 ms;
        double value; // NaN: a gap, the screen showed "—"
    };

    explicit TrendBuffer(QObject* parent = nullptr);
    ~TrendBuffer() override;

    // The index of `key`, which gets an empty ring when it is new; -1 when the
    // buffer already holds kMaxKeys keys.
    int addKey(std::string_view key);
    // -1 for a key never added.
    int indexOf(std::string_view key) const;
    int keyCount() const { return int(rings_.size()); }
    const std::string& keyName(int key) const;

    // Offers the value shown for `key` at `ms`. Taken when it falls into a later
    // second than the key's last sample; a non-finite value is taken as a gap.
    // Returns whether it was taken. Does not notify (see publish()).
    bool append(int key, qint64 ms, double value);

    // The mode of the samples held (none before the first setMode). Another
    // mode empties every ring first.
    void setMode(SourceMode mode);
    std::optional<SourceMode> mode() const { return mode_; }
    // Empties every ring; the keys stay.
    void clear();
    // Emits changed() once if anything was taken or emptied since the last call.
    void publish();

    // Samples of a key, oldest first; i in [0, size(key)).
    int size(int key) const;
    const Sample& at(int key, int i) const;
    // The first index whose sample is at `ms` or later (size(key) when none is).
    int lowerBound(int key, qint64 ms) const;
    // Grows with every sample taken for the key and every emptying of it, so a
    // view can tell whether it has anything new to show.
    quint64 revision(int key) const;

    // Memory held by the buffer, rings included.
    std::size_t bytes() const;

signals:
    void changed();

private:
    struct Ring {
        std::string name;
        std::unique_ptr<Sample[]> samples; // kCapacity, allocated with the key
        int first = 0;                     // index of the oldest sample
        int count = 0;
        qint64 lastSlot = 0;
        quint64 revision = 0;
    };
    void empty(Ring& ring);

    std::vector<Ring> rings_;
    std::optional<SourceMode> mode_;
    bool dirty_ = false;
};

} // namespace talvero
