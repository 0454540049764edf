// Positions, Euler angles and quaternions as JSON objects of numbers.
#include "codec/request.h"
#include "zelto_api.h"

namespace {

// Pairs keys[i] with values[i], so both arrays must hold at least `count` entries in the same
// order. The caller owns the returned tree.
cJSON* vector_to_json(const char* const* keys, const double* values, int count) {
    cJSON* object = cJSON_CreateObject();
    if (object == nullptr) return nullptr;
    // Negative zero is replaced here already, so the object prints 0 even if it never passes
    // through finish_request().
    for (int i = 0; i < count; ++i) cJSON_AddNumberToObject(object, keys[i], zelto::codec::wire_number(values[i]));
    return object;
}

// Fails only when `item` is not an object. A missing or non-numeric member leaves its entry of
// `values` alone, so callers must fill the array first: reading {"x":1,"z":3} over 7, 8, 9 gives
// 1, 8, 3 and still returns true.
bool json_to_vector(const cJSON* item, const char* const* keys, double* values, int count) {
    if (!cJSON_IsObject(item)) return false;
    for (int i = 0; i < count; ++i) {
        const cJSON* member = cJSON_GetObjectItemCaseSensitive(item, keys[i]);
        if (cJSON_IsNumber(member)) values[i] = member->valuedouble;
    }
    return true;
}

// Keys and the value lists below are paired by index, so their orders must stay the same.
const char* const kXyz[] = {"x", "y", "z"};
const char* const kXyzw[] = {"x", "y", "z", "w"};

}  // namespace

extern "C" {

ZELTO_API cJSON* zelto_position_to_json(const zelto_position_t* position) {
    if (position == nullptr) return nullptr;
    const double values[] = {position->x, position->y, position->z};
    return vector_to_json(kXyz, values, 3);
}

ZELTO_API cJSON* zelto_euler_to_json(const zelto_euler_t* euler) {
    if (euler == nullptr) return nullptr;
    const double values[] = {euler->x, euler->y, euler->z};
    return vector_to_json(kXyz, values, 3);
}

ZELTO_API cJSON* zelto_orientation_to_json(const zelto_orientation_t* orientation) {
    if (orientation == nullptr) return nullptr;
    const double values[] = {orientation->x, orientation->y, orientation->z, orientation->w};
    return vector_to_json(kXyzw, values, 4);
}

ZELTO_API bool zelto_json_to_position(const cJSON* item, zelto_position_t* position) {
    if (position == nullptr) return false;
    // Seeding from the struct lets absent members keep their old value, so it must be initialised
    // before the call.
    double values[] = {position->x, position->y, position->z};
    if (!json_to_vector(item, kXyz, values, 3)) return false;
    // Written only once the read has succeeded, so a non-object leaves the struct untouched.
    position->x = values[0];
    position->y = values[1];
    position->z = values[2];
    return true;
}

ZELTO_API bool zelto_json_to_euler(const cJSON* item, zelto_euler_t* euler) {
    if (euler == nullptr) return false;
    double values[] = {euler->x, euler->y, euler->z};
    if (!json_to_vector(item, kXyz, values, 3)) return false;
    euler->x = values[0];
    euler->y = values[1];
    euler->z = values[2];
    return true;
}

ZELTO_API bool zelto_json_to_orientation(const cJSON* item, zelto_orientation_t* orientation) {
    if (orientation == nullptr) return false;
    double values[] = {orientation->x, orientation->y, orientation->z, orientation->w};
    if (!json_to_vector(item, kXyzw, values, 4)) return false;
    orientation->x = values[0];
    orientation->y = values[1];
    orientation->z = values[2];
    orientation->w = values[3];
    return true;
}

}  // extern "C"
