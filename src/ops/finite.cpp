/*
 * Tests motion values for NaN and infinity and records the refusal in one place, so callers need
 * only pass on the result.
 */
#include "ops/finite.h"

#include <cmath>

#include "transport/last_error.h"
#include "texts/error_texts.h"

namespace zelto::ops {

// An empty range (count 0) counts as finite.
bool all_finite(const double* values, int count) {
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

bool is_finite(const zelto_position_t& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }
bool is_finite(const zelto_euler_t& e) { return std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.z); }

// Returns `finite` unchanged, so a caller can test and report in one condition.
bool accept_if_finite(zelto_handle_t* handle, bool finite) {
    if (!finite) set_last_error(handle, ZELTO_FAILURE_NOT_FINITE, texts::kNotFinite);
    return finite;
}

}  // namespace zelto::ops
