#pragma once
// Tag values from a plain map, for tests of the snapshot assembly and the pages:
// a key that is not in the map reads as missing (NaN), as an unbound tag does.

#include "ui/shell/dashboard_sources.h"

#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace talvero::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class MapValues : public TagValues {
public:
    std::map<std::string, double> values;
    double value(std::string_view key) const override {
        auto it = values.find(std::string(key));
        return it == values.end() ? kNaN : it->second;
    }
};

} // namespace talvero::testing
