/*
 * Forwards both timing questions unchanged to the client layer's gap_rule, so no median or
 * threshold is computed here.
 */
#include "state_timing.h"

#include "zelto/client/recorder.hpp"

namespace zelto::cli {

std::optional<double> typical_interval(const std::vector<double>& times) {
    return zelto::client::gap_rule::typical_interval(times);
}

bool is_gap(double interval, std::optional<double> typical) {
    return zelto::client::gap_rule::is_gap(interval, typical);
}

}  // namespace zelto::cli
