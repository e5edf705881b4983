/*
 * Keeps the recent readings of each key in a ring of its own and signals views when there is
 * something new to draw. addKey() hands out the index that the other per-key calls take, append()
 * adds at the ring's newest end, and at() and lowerBound() read it oldest first. Taking a sample
 * or emptying a ring sets one shared dirty flag, which publish() clears, so a batch of appends
 * costs a single changed().
 */
#include "model/trend_buffer.h"

#include <cmath>
#include <limits>

namespace talvero {

namespace {

// Floor division, so that times before 1970 (a badly set clock) still fall into
// their own second.
qint64 slotOf(qint64 ms) {
    // With 1000 ms slots, -1 and -1000 both give slot -1 and -1001 gives -2. Plain division would
    // put -1 into slot 0 beside 999.
    return ms >= 0 ? ms / TrendBuffer::kSlotMs : -((-ms - 1) / TrendBuffer::kSlotMs) - 1;
}

} // namespace

TrendBuffer::TrendBuffer(QObject* parent) : QObject(parent) {}

TrendBuffer::~TrendBuffer() = default;

int TrendBuffer::addKey(std::string_view key) {
    if (const int index = indexOf(key); index >= 0)
        return index;
    if (int(rings_.size()) >= kMaxKeys)
        return -1;
    Ring ring;
    ring.name = std::string(key);
    ring.samples = std::make_unique<Sample[]>(kCapacity);
    rings_.push_back(std::move(ring));
    return int(rings_.size()) - 1;
}

int TrendBuffer::indexOf(std::string_view key) const {
    for (int i = 0; i < int(rings_.size()); ++i)
        if (rings_[i].name == key)
            return i;
    return -1;
}

// The reference points into rings_, so it must not be kept across an addKey(), which may move the
// rings.
const std::string& TrendBuffer::keyName(int key) const {
    return rings_.at(key).name;
}

bool TrendBuffer::append(int key, qint64 ms, double value) {
    if (key < 0 || key >= int(rings_.size()))
        return false;
    Ring& ring = rings_[key];
    const qint64 slot = slotOf(ms);
    // empty() leaves lastSlot as it was, so the count has to be checked before lastSlot means
    // anything.
    if (ring.count > 0 && slot <= ring.lastSlot) {
        const Sample& last = ring.samples[(ring.first + ring.count - 1) % kCapacity];
        // With the last sample at 100000, a time of 96000 is refused, while 94999 empties the ring
        // and becomes its first sample.
        if (ms >= last.ms - kClockBackMs)
            return false; // this second already has its sample
        empty(ring);
    }
    const Sample sample{ms,
                        std::isfinite(value) ? value : std::numeric_limits<double>::quiet_NaN()};
    if (ring.count < kCapacity) {
        ring.samples[(ring.first + ring.count) % kCapacity] = sample;
        ++ring.count;
    } else {
        // Full: the newest takes the oldest's place.
        ring.samples[ring.first] = sample;
        ring.first = (ring.first + 1) % kCapacity;
    }
    ring.lastSlot = slot;
    ++ring.revision;
    dirty_ = true;
    return true;
}

void TrendBuffer::setMode(SourceMode mode) {
    if (mode_ == mode)
        return;
    clear();
    mode_ = mode;
}

void TrendBuffer::clear() {
    for (Ring& ring : rings_)
        if (ring.count > 0)
            empty(ring);
}

void TrendBuffer::empty(Ring& ring) {
    ring.first = 0;
    ring.count = 0;
    ++ring.revision;
    dirty_ = true;
}

void TrendBuffer::publish() {
    if (!dirty_)
        return;
    // Cleared before the signal, so a sample taken by a directly connected slot marks the buffer
    // dirty again for the next call.
    dirty_ = false;
    emit changed();
}

int TrendBuffer::size(int key) const {
    return rings_.at(key).count;
}

const TrendBuffer::Sample& TrendBuffer::at(int key, int i) const {
    const Ring& ring = rings_.at(key);
    Q_ASSERT(i >= 0 && i < ring.count);
    return ring.samples[(ring.first + i) % kCapacity];
}

int TrendBuffer::lowerBound(int key, qint64 ms) const {
    // Times within a ring only grow (an earlier one empties it first).
    int low = 0;
    int high = size(key);
    while (low < high) {
        const int middle = (low + high) / 2;
        if (at(key, middle).ms < ms)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

quint64 TrendBuffer::revision(int key) const {
    return rings_.at(key).revision;
}

std::size_t TrendBuffer::bytes() const {
    std::size_t total = sizeof(*this) + rings_.capacity() * sizeof(Ring);
    for (const Ring& ring : rings_)
        total += std::size_t(kCapacity) * sizeof(Sample) + ring.name.capacity();
    return total;
}

} // namespace talvero
