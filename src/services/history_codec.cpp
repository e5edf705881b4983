/*
 * Packs a run of time-ordered samples into a compact byte string and unpacks it again. encodeBlock
 * builds the block as XOR floats, builds it a second time as scaled decimals when blockPlaces
 * finds a scale that loses nothing, and returns the shorter. Both encoders pass encodeWith a
 * lambda that keeps its own running state; encodeWith writes the header and then interleaves time
 * bits and value bits through one BitWriter. decodeBlock checks the header and follows the same
 * interleaving through a BitReader. Bit widths, starting values and order therefore have to match
 * on both sides, and a change to one needs the same change in the other.
 */
#include "services/history_codec.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace talvero::history {

namespace {

// The low four bits must stay zero, because the value format is OR-ed into them: one decimal place
// gives 0x10 | 2 = 0x12. decodeBlock splits the byte again with 0xF0 and 0x0F.
constexpr std::uint8_t kVersion = 0x10;
// One fixed pattern for gaps makes the XOR of two neighbouring gaps zero, so a run of them costs
// one bit a value.
constexpr std::uint64_t kGapBits = 0x7FF8000000000000ULL;
// The step the times are expected to keep: one sample a second.
constexpr qint64 kNominalStepMs = 1000;
// Bound to two other things: kPowers needs an entry for each count of places, and places + 1 must
// fit the low four bits of the format byte.
constexpr int kMaxPlaces = 6;
constexpr double kPowers[kMaxPlaces + 1] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
// Scaled values stay integers that a double holds exactly.
constexpr double kExactLimit = 9007199254740992.0; // 2^53

// Shifting a 64-bit value by 64 is undefined in C++, so the full width is answered apart. mask(7)
// is 0x7F.
std::uint64_t mask(int bits) {
    return bits >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
}

// Folds infinities and NaNs of whatever payload into the one gap pattern before they are compared
// or stored.
std::uint64_t bitsOf(double value) {
    if (!std::isfinite(value))
        return kGapBits;
    return std::bit_cast<std::uint64_t>(value);
}

// The two's complement range of the given width: 7 bits hold -64 to 63, so 64 already needs the
// next bucket. The width must be between 1 and 63.
bool fitsSigned(qint64 value, int bits) {
    const qint64 limit = qint64(1) << (bits - 1);
    return value >= -limit && value < limit;
}

// Flipping the sign bit and then subtracting it restores negative numbers: 7-bit 0x7F becomes
// 0x3F, less 0x40 is -1, while 0x05 becomes 0x45 and ends as 5 again. The bits above the width
// must be zero, as BitReader::read leaves them.
qint64 signExtend(std::uint64_t value, int bits) {
    if (bits >= 64)
        return qint64(value);
    const std::uint64_t sign = std::uint64_t(1) << (bits - 1);
    return qint64((value ^ sign) - sign);
}

class BitWriter {
public:
    explicit BitWriter(std::string& out) : out_(out) {}
    // Bits above the given width are masked off, so a negative difference can be passed as its
    // unsigned cast. Wide values go out high part first, the order in which BitReader::read joins
    // them.
    void write(std::uint64_t value, int bits) {
        if (bits > 32) {
            write(value >> 32, bits - 32);
            write(value, 32);
            return;
        }
        // At most 7 bits wait here, so 32 more always fit.
        acc_ = (acc_ << bits) | (value & mask(bits));
        used_ += bits;
        // Bytes leave from the top of the pending bits. What was sent stays in acc_ above used_
        // and does no harm: the cast to a byte cuts it off and later shifts push it out.
        while (used_ >= 8) {
            used_ -= 8;
            out_.push_back(char(std::uint8_t(acc_ >> used_)));
        }
    }
    // Pads the last byte with zero bits on the right. It must follow the last write: without it up
    // to 7 bits of the final sample would be missing, and bits written afterwards would begin at a
    // new byte.
    void finish() {
        if (used_ > 0)
            out_.push_back(char(std::uint8_t(acc_ << (8 - used_))));
        used_ = 0;
    }

private:
    // Borrowed, so the string has to outlive the writer.
    std::string& out_;
    std::uint64_t acc_ = 0;
    int used_ = 0;
};

class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    // False means that the data ended first. A wide read can fail after its high half was
    // consumed, so the position is not restored and the caller has to give up on the block.
    bool read(int bits, std::uint64_t& value) {
        if (bits > 32) {
            std::uint64_t high = 0, low = 0;
            if (!read(bits - 32, high) || !read(32, low))
                return false;
            value = (high << 32) | low;
            return true;
        }
        if (used_ < bits) {
            refill();
            if (used_ < bits)
                return false;
        }
        used_ -= bits;
        value = (acc_ >> used_) & mask(bits);
        return true;
    }
    // The number of 1 bits before the first 0, at most `limit` (then no 0 is
    // read). The control codes of every sample: counted in one step.
    bool ones(int limit, int& count) {
        if (used_ <= limit)
            refill();
        if (used_ == 0)
            return false;
        // The unread bits move to the top of the word, and the zeros that follow them stop the
        // count at used_. With 110 unread and a limit of 4 the run is 2, and three bits are
        // consumed, the closing 0 included. An empty window has already returned, since a shift by
        // 64 would be undefined.
        const int run = std::countl_one(acc_ << (64 - used_));
        if (run >= limit) {
            if (used_ < limit)
                return false;
            count = limit;
            used_ -= limit;
            return true;
        }
        if (run >= used_)
            return false; // the data ends inside the run
        count = run;
        used_ -= run + 1;
        return true;
    }

private:
    // Tops the window up to at least 57 bits, or to the end of the data.
    void refill() {
        // With 56 bits waiting one more byte fills the word exactly; beyond that the shift would
        // push out bits not yet read.
        while (used_ <= 56 && next_ < size_) {
            acc_ = (acc_ << 8) | data_[next_++];
            used_ += 8;
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t next_ = 0;
    std::uint64_t acc_ = 0; // the low used_ bits are the next ones to read
    int used_ = 0;
};

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void writeVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(char(std::uint8_t(value | 0x80)));
        value >>= 7;
    }
    out.push_back(char(std::uint8_t(value)));
}

// Moves `at` past the bytes it reads, also when it fails. It gives up at the end of the data or
// when a tenth byte still announces another one, as ten groups of seven cover 64 bits.
bool readVarint(std::string_view data, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= data.size())
            return false;
        const auto byte = std::uint8_t(data[at++]);
        value |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// Keeps small numbers of either sign short as varints: 0, -1, 1, -2 become 0, 1, 2, 3. The
// arithmetic shift yields all ones for a negative value, which inverts the doubled bits.
std::uint64_t zigzag(qint64 value) {
    return (std::uint64_t(value) << 1) ^ std::uint64_t(value >> 63);
}

// The low bit carries the sign, so its negation is 0 or all ones: 3 gives 1 ^ -1 = -2.
qint64 unzigzag(std::uint64_t value) {
    return qint64(value >> 1) ^ -qint64(value & 1);
}

// Times after the first: delta-of-delta buckets.
void writeTime(BitWriter& bits, qint64 dod) {
    // Buckets are tried from the narrowest up, so the first fit is the shortest. Steps of 1000,
    // 1000 and 1003 ms give 0, 0 and 3, written as '0', '0' and '10' 0000011.
    if (dod == 0) {
        bits.write(0, 1);
    } else if (fitsSigned(dod, 7)) {
        bits.write(0b10, 2);
        bits.write(std::uint64_t(dod), 7);
    } else if (fitsSigned(dod, 9)) {
        bits.write(0b110, 3);
        bits.write(std::uint64_t(dod), 9);
    } else if (fitsSigned(dod, 12)) {
        bits.write(0b1110, 4);
        bits.write(std::uint64_t(dod), 12);
    } else {
        bits.write(0b1111, 4);
        bits.write(std::uint64_t(dod), 64);
    }
}

bool readTime(BitReader& bits, qint64& dod) {
    // Indexed by the number of 1 bits in the control code, and tied to the widths in writeTime.
    // Entry 0 is a placeholder, since that code carries no payload and returns earlier.
    static constexpr int kWidths[5] = {0, 7, 9, 12, 64};
    int ones = 0;
    if (!bits.ones(4, ones))
        return false;
    if (ones == 0) {
        dod = 0;
        return true;
    }
    std::uint64_t raw = 0;
    if (!bits.read(kWidths[ones], raw))
        return false;
    dod = signExtend(raw, kWidths[ones]);
    return true;
}

// Header and times are common to both value encodings; `writeValue(i)` adds
// the i-th value's bits.
template <typename WriteValue>
std::string encodeWith(std::uint8_t format, qint64 base, std::span<const HistorySample> samples,
                       WriteValue&& writeValue) {
    std::string out;
    out.reserve(16 + samples.size() * 2);
    out.push_back(char(format));
    writeVarint(out, samples.size());
    // The first time lives in the header, which is why the loop below writes time bits from the
    // second sample on. An empty span must not get here.
    writeVarint(out, zigzag(samples[0].ms - base));
    BitWriter bits(out);
    // decodeBlock starts from the same step, so samples one second apart cost one time bit from
    // the second sample on.
    qint64 previousDelta = kNominalStepMs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) {
            const qint64 delta = samples[i].ms - samples[i - 1].ms;
            writeTime(bits, delta - previousDelta);
            previousDelta = delta;
        }
        writeValue(bits, i);
    }
    bits.finish();
    return out;
}

// Close values share their sign, exponent and upper mantissa bits, so their XOR is mostly zeros at
// the ends. 1.0 followed by 1.5 gives 0x0008000000000000, with 12 leading zeros, 51 trailing zeros
// and one meaningful bit: '11', then 12, then 0 for the length less one, then a single 1.
std::string encodeXor(qint64 base, std::span<const HistorySample> samples) {
    std::uint64_t previous = 0;
    int leading = -1; // the window of the last '11' value; none yet
    int trailing = 0;
    return encodeWith(kVersion, base, samples, [&](BitWriter& bits, std::size_t i) {
        const std::uint64_t value = bitsOf(samples[i].value);
        if (i == 0) {
            bits.write(value, 64);
            previous = value;
            return;
        }
        const std::uint64_t x = value ^ previous;
        previous = value;
        if (x == 0) {
            bits.write(0, 1);
            return;
        }
        // Five bits hold at most 31; further leading zeros are simply stored among the meaningful
        // bits.
        const int lead = std::min(std::countl_zero(x), 31);
        const int trail = std::countr_zero(x);
        // Reusing the window spares the 11 bits that describe a new one, at the price of storing
        // zeros when x is narrower. The window stays as it was, because the decoder keeps the one
        // from the last '11' too.
        if (leading >= 0 && lead >= leading && trail >= trailing) {
            bits.write(0b10, 2);
            bits.write(x >> trailing, 64 - leading - trailing);
            return;
        }
        const int meaningful = 64 - lead - trail;
        bits.write(0b11, 2);
        bits.write(std::uint64_t(lead), 5);
        // x is not zero here, so the length runs from 1 to 64 and fits six bits once reduced by
        // one.
        bits.write(std::uint64_t(meaningful - 1), 6);
        bits.write(x >> trail, meaningful);
        leading = lead;
        trailing = trail;
    });
}

// Stores differences of scaled integers. At one place 45.3 and 45.4 are 453 and 454: the first
// differs from the initial 0 by 453 and takes '110' with 12 bits, the second by 1 and takes '10'
// with 7 bits. The places must come from blockPlaces, or the rounding below would alter values.
std::string encodeDecimal(qint64 base, std::span<const HistorySample> samples, int places) {
    const double scale = kPowers[places];
    qint64 previous = 0;
    bool previousGap = false;
    return encodeWith(std::uint8_t(kVersion | (places + 1)), base, samples,
                      [&](BitWriter& bits, std::size_t i) {
                          const double value = samples[i].value;
                          if (!std::isfinite(value)) {
                              // A gap leaves `previous` alone, so the next finite value is still
                              // measured from the last finite one, as in the decoder.
                              bits.write(previousGap ? 0b0 : 0b11111, previousGap ? 1 : 5);
                              previousGap = true;
                              return;
                          }
                          const auto m = qint64(std::llround(value * scale));
                          const qint64 step = m - previous;
                          // After a gap '0' means one more gap, so a value that returns unchanged
                          // is written as a 7-bit difference of 0 instead.
                          if (step == 0 && !previousGap) {
                              bits.write(0, 1);
                          } else if (fitsSigned(step, 7)) {
                              bits.write(0b10, 2);
                              bits.write(std::uint64_t(step), 7);
                          } else if (fitsSigned(step, 12)) {
                              bits.write(0b110, 3);
                              bits.write(std::uint64_t(step), 12);
                          } else if (fitsSigned(step, 20)) {
                              bits.write(0b1110, 4);
                              bits.write(std::uint64_t(step), 20);
                          } else {
                              bits.write(0b11110, 5);
                              bits.write(std::uint64_t(m), 64);
                          }
                          previous = m;
                          previousGap = false;
                      });
}

// The places that make every finite value of the block exact, or -1.
int blockPlaces(std::span<const HistorySample> samples) {
    int places = -1;
    for (const HistorySample& sample : samples) {
        if (!std::isfinite(sample.value))
            continue;
        const int own = decimalPlaces(sample.value);
        if (own < 0)
            return -1;
        // The block shares one scale, that of its most detailed value: 480 needs 0 places and 45.3
        // needs 1, so both are stored with 1, as 4800 and 453.
        places = std::max(places, own);
    }
    if (places < 0)
        return -1; // gaps only: XOR floats repeat them in one bit each
    // A value that is exact at its own places may round differently at the larger shared scale, so
    // it is tried again there. One mismatch sends the whole block to XOR floats.
    const double scale = kPowers[places];
    for (const HistorySample& sample : samples)
        if (std::isfinite(sample.value) &&
            double(std::llround(sample.value * scale)) / scale != sample.value)
            return -1;
    return places;
}

} // namespace

int decimalPlaces(double value) {
    // As an integer -0.0 would become plain 0 and lose its sign, so it is left to the XOR
    // encoding.
    if (!std::isfinite(value) || (value == 0 && std::signbit(value)))
        return -1;
    // Counting upwards makes the first match the fewest places. For 45.3, 0 places give 45, which
    // differs; 1 place gives 453 / 10, which is the same double, so the answer is 1.
    for (int places = 0; places <= kMaxPlaces; ++places) {
        const double scaled = value * kPowers[places];
        if (!(std::abs(scaled) < kExactLimit))
            return -1;
        if (double(std::llround(scaled)) / kPowers[places] == value)
            return places;
    }
    return -1;
}

std::string encodeBlock(qint64 base, std::span<const HistorySample> samples) {
    Q_ASSERT(!samples.empty() && samples.size() <= std::size_t(kMaxBlockSamples));
    std::string floats = encodeXor(base, samples);
    if (const int places = blockPlaces(samples); places >= 0) {
        std::string decimals = encodeDecimal(base, samples, places);
        // Both strings are complete blocks told apart by their first byte, so either can be
        // returned. On equal length the floats stay.
        if (decimals.size() < floats.size())
            return decimals;
    }
    return floats;
}

bool decodeBlock(std::string_view data, qint64 base, qint64 span, std::vector<HistorySample>& out) {
    // The early returns below come before anything is appended and need no undoing. Once the loop
    // runs, failures go through malformed(), which cuts `out` back to this length.
    const std::size_t kept = out.size();
    auto malformed = [&] {
        out.resize(kept);
        return false;
    };
    // Times stay far from the ends of qint64, so no sum below overflows.
    constexpr qint64 kTimeLimit = qint64(1) << 60;
    if (span <= 0 || span > kTimeLimit || base < -kTimeLimit || base > kTimeLimit)
        return false;
    if (data.empty() || (std::uint8_t(data[0]) & 0xF0) != kVersion)
        return false;
    const int format = std::uint8_t(data[0]) & 0x0F;
    if (format > kMaxPlaces + 1)
        return false;
    std::size_t at = 1;
    std::uint64_t count = 0, first = 0;
    if (!readVarint(data, at, count) || count < 1 || count > std::uint64_t(kMaxBlockSamples) ||
        !readVarint(data, at, first))
        return false;
    // The zig-zag form could carry a negative offset, but a block holds times from its own start
    // up to, not including, start + span.
    const qint64 offset = unzigzag(first);
    if (offset < 0 || offset >= span)
        return false;

    BitReader bits(reinterpret_cast<const unsigned char*>(data.data()) + at, data.size() - at);
    out.reserve(kept + count);
    qint64 ms = base + offset;
    qint64 delta = kNominalStepMs;
    const qint64 end = base + span;
    // XOR floats
    std::uint64_t previousBits = 0;
    // A length of 0 stands for no window yet, since 0 is a valid count of leading zeros. It makes
    // a '10' code that comes before the first '11' fail.
    int leading = 0, length = 0;
    // Scaled decimals
    const double scale = format > 0 ? kPowers[format - 1] : 1;
    qint64 previousM = 0;
    double previousValue = 0;
    bool previousGap = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0) {
            qint64 dod = 0;
            if (!readTime(bits, dod))
                return malformed();
            // Bounded before adding, so nothing overflows on a crafted block.
            if (dod <= -span || dod >= 2 * span)
                return malformed();
            delta += dod;
            // A step of at least 1 ms keeps the times strictly increasing, and callers such as
            // HistoryFile::removeBefore search the samples by that order.
            if (delta <= 0 || delta >= span)
                return malformed();
            ms += delta;
            if (ms >= end)
                return malformed();
        }
        double value = 0;
        if (format == 0) {
            std::uint64_t raw = 0;
            if (i == 0) {
                if (!bits.read(64, raw))
                    return malformed();
                previousBits = raw;
            } else {
                int ones = 0;
                if (!bits.ones(2, ones))
                    return malformed();
                if (ones == 1) {
                    if (length == 0 || !bits.read(length, raw))
                        return malformed();
                    // 64 - leading - length is the number of trailing zeros the writer shifted
                    // off. For the step from 1.0 to 1.5 that is 64 - 12 - 1 = 51, which puts the
                    // single bit back in its place.
                    previousBits ^= raw << (64 - leading - length);
                } else if (ones == 2) {
                    std::uint64_t lead = 0, size = 0;
                    if (!bits.read(5, lead) || !bits.read(6, size))
                        return malformed();
                    leading = int(lead);
                    length = int(size) + 1;
                    // The two fields can ask for as much as 31 + 64 bits; beyond 64 the shift
                    // count below would be negative.
                    if (leading + length > 64 || !bits.read(length, raw))
                        return malformed();
                    previousBits ^= raw << (64 - leading - length);
                }
            }
            value = std::bit_cast<double>(previousBits);
            // The value handed out becomes the one gap pattern, while previousBits keeps the
            // stored bits, because the next XOR refers to those.
            if (!std::isfinite(value))
                value = std::bit_cast<double>(kGapBits);
        } else {
            int ones = 0;
            if (!bits.ones(5, ones))
                return malformed();
            static constexpr int kWidths[4] = {0, 7, 12, 20};
            if (ones == 0) {
                // The previous sample again (m starts at 0): no division.
                out.push_back({ms, previousGap ? std::bit_cast<double>(kGapBits) : previousValue});
                continue;
            }
            if (ones <= 3) {
                std::uint64_t raw = 0;
                if (!bits.read(kWidths[ones], raw))
                    return malformed();
                // Unsigned, so that a crafted block wraps instead of overflowing.
                previousM = qint64(std::uint64_t(previousM) +
                                   std::uint64_t(signExtend(raw, kWidths[ones])));
                previousGap = false;
            } else if (ones == 4) {
                std::uint64_t raw = 0;
                if (!bits.read(64, raw))
                    return malformed();
                previousM = qint64(raw);
                previousGap = false;
            } else {
                // previousM and previousValue stay untouched, so a difference after the gap adds
                // to the last finite number.
                previousGap = true;
            }
            if (!previousGap)
                previousValue = double(previousM) / scale;
            value = previousGap ? std::bit_cast<double>(kGapBits) : previousValue;
        }
        out.push_back({ms, value});
    }
    return true;
}

} // namespace talvero::history
