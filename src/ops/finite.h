// The check every family makes before a value reaches the wire: cJSON prints
// NaN and the infinities as null, which a controller may take as a target or
// a limit, so such values never leave the client.
#ifndef ZELTO_OPS_FINITE_H
#define ZELTO_OPS_FINITE_H

#include "zelto_api.h"

namespace zelto::ops {

bool all_finite(const double* values, int count);
bool is_finite(const zelto_position_t& position);
bool is_finite(const zelto_euler_t& euler);

// False with the last error "Motion value is not a finite number" (and the
// failure kind "not finite") when `finite` is false; true otherwise.
bool accept_if_finite(zelto_handle_t* handle, bool finite);

}  // namespace zelto::ops

#endif
