#pragma once
// The encoding of one history block: the samples of one key in one source mode
// within one block span, after Gorilla (Pelkonen et al., VLDB 2015).
//
//   byte 0    format: 0x10 | v, where v = 0 for XOR floats and v = d + 1 for
//             scaled decimals with d (0..6) places
//   varint    sample count (1 ..kMaxBlockSamples)
//   varint    zig-zag offset of the first time from the block's start, in ms
//   bits      per sample, most significant bit first: its time, then its value
//
// Times: the delta-of-delta of milliseconds against a nominal step of 1 s:
// '0' for none, '10' + 7 bits, '110' + 9 bits, '1110' + 12 bits, else '1111' +
// 64 bits (two's complement).
// XOR floats: the first value's 64 bits; then '0' when a value's bits equal the
// previous value's, '10' + the XOR's meaningful bits when they fit the previous
// window of leading and trailing zeros, else '11' + 5 bits of leading zeros + 6
// bits of length - 1 + the meaningful bits. A gap is the quiet NaN 0x7FF8...;
// infinities and other NaNs are stored as that gap; -0.0 keeps its sign.
// Scaled decimals, for blocks whose every finite value is exactly m / 10^d
// (what sensors and JSON give, 45.3 or 480): '0' repeats the previous sample
// (a gap after a gap), '10' + 7 bits, '110' + 12 bits and '1110' + 20 bits
// add a difference to the last finite m, '11110' + 64 bits is m itself,
// '11111' is a gap. The smaller of the two encodings is kept.

#include <QtGlobal>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvero {

struct HistorySample {
    qint64 ms;    // UTC milliseconds since the epoch
    double value; // NaN: a gap
};

namespace history {

inline constexpr int kMaxBlockSamples = 1 << 16;

// `samples` are in strictly increasing time, none before `base`; at least one,
// at most kMaxBlockSamples.
std::string encodeBlock(qint64 base, std::span<const HistorySample> samples);

// Appends the samples of `data` to `out`. False, with `out` as it was, when the
// block is malformed: cut short, an unknown format, times that do not increase
// or that leave [base, base + span).
bool decodeBlock(std::string_view data, qint64 base, qint64 span, std::vector<HistorySample>& out);

// The fewest decimal places d (0..6) with value == llround(value * 10^d) / 10^d;
// -1 when there are none (or the value is not finite or is -0.0).
int decimalPlaces(double value);

} // namespace history
} // namespace talvero
