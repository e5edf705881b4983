#pragma once
// Quantiles of a benchmark's samples, taken the same way in every figure that
// shares this: the sample at index ⌊q·n⌋ of the sorted values (q = 1: the
// largest).

#include <algorithm>
#include <cstddef>
#include <vector>

namespace talvero::bench {

inline double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

} // namespace talvero::bench
