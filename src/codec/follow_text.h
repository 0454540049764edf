// Follow targets printed straight into a caller buffer, without a JSON tree.
//
// The bytes are exactly those the tree builders produce for the same target
// (zelto_create_joint_follow_request, zelto_create_pose_follow_request):
// same member order, no spaces, and every number printed by cJSON's rule with
// negative zero sent as 0.
#ifndef ZELTO_CODEC_FOLLOW_TEXT_H
#define ZELTO_CODEC_FOLLOW_TEXT_H

#include <cstddef>

#include "zelto_api.h"

namespace zelto::codec {

// Longest text print_number() writes ("-2.2250738585072014e-308"), no zero.
constexpr size_t kNumberTextCapacity = 32;

// Writes `value` as cJSON prints a number: "%1.15g", or "%1.17g" when the
// 15-digit text does not read back within cJSON's closeness test; "null" for
// NaN and the infinities.  Negative zero prints as "-0", as cJSON prints it.
// `out` holds at least kNumberTextCapacity bytes; returns the length (no
// terminating zero is written).
size_t print_number(char* out, double value);

// {"service":"<service>","joints":[j0,...,j6]}, zero-terminated.  Returns the
// length, or 0 when `capacity` is too small.
size_t print_joint_follow(char* out, size_t capacity, const char* service, const double* joints);

// {"service":"<service>","position":{"x":..,"y":..,"z":..},"euler":{"x":..,"y":..,"z":..}}.
size_t print_pose_follow(char* out, size_t capacity, const char* service, const zelto_position_t& position,
                         const zelto_euler_t& euler);

}  // namespace zelto::codec

#endif
