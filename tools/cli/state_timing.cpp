#include "state_timing.h"

#include <algorithm>

namespace zelto::cli {

double typical_interval(const std::vector<double>& times) {
    if (times.size() < 2) {
        return 0;
    }
    std::vector<double> intervals;
    intervals.reserve(times.size() - 1);
    for (size_t i = 1; i < times.size(); ++i) {
        intervals.push_back(times[i] - times[i - 1]);
    }
    const auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::nth_element(intervals.begin(), middle, intervals.end());
    return *middle;
}

bool is_gap(double interval, double typical) {
    return typical > 0 && interval > kGapPeriods * typical && interval > kMinimumGapSeconds;
}

}  // namespace zelto::cli
