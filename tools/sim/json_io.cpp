/*
 * Checks and copies members of a parsed cJSON object into plain values, and writes poses and
 * joints back as members. The readers report a missing or unsuitable member through their result
 * instead of throwing, and refuse numbers that are not finite. to_line() comes last for a reply,
 * since it deletes the object it prints.
 */
#include "json_io.h"

#include <cmath>
#include <memory>

namespace zelto::sim {

bool read_numbers(const cJSON* object, const char* key, std::size_t count, std::vector<double>& out) {
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsArray(array) || static_cast<std::size_t>(cJSON_GetArraySize(array)) != count) return false;
    // A wrong type or length leaves the output untouched, but a bad element further on leaves it
    // holding the numbers before it.
    out.clear();
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
        out.push_back(item->valuedouble);
    }
    return true;
}

bool read_joints(const cJSON* object, const char* key, Joints& out) {
    // Reading into a local vector first means the caller's joints change only when all seven are
    // good.
    std::vector<double> values;
    if (!read_numbers(object, key, kJointCount, values)) return false;
    for (std::size_t i = 0; i < kJointCount; ++i) out[i] = values[i];
    return true;
}

bool read_xyz(const cJSON* object, const char* key, double& x, double& y, double& z) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsObject(member)) return false;
    // Coordinates are stored as they are read, so a bad "z" returns false with x and y already
    // overwritten.
    double* targets[] = {&x, &y, &z};
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(member, names[i]);
        if (!cJSON_IsNumber(n) || !std::isfinite(n->valuedouble)) return false;
        *targets[i] = n->valuedouble;
    }
    return true;
}

bool read_number_or(const cJSON* object, const char* key, double fallback, double& out) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(object, key);
    // Only an absent member gets the fallback. A JSON null is present and not a number, so it is
    // refused below.
    if (!n) {
        out = fallback;
        return true;
    }
    if (!cJSON_IsNumber(n) || !std::isfinite(n->valuedouble)) return false;
    out = n->valuedouble;
    return true;
}

const char* read_string(const cJSON* object, const char* key) {
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(object, key);
    // The text still belongs to the cJSON object and must not be used after that is deleted.
    return cJSON_IsString(s) ? s->valuestring : nullptr;
}

void add_pose(cJSON* object, const KDL::Frame& frame) {
    cJSON* position = cJSON_AddObjectToObject(object, "position");
    cJSON_AddNumberToObject(position, "x", frame.p.x());
    cJSON_AddNumberToObject(position, "y", frame.p.y());
    cJSON_AddNumberToObject(position, "z", frame.p.z());
    double roll = 0, pitch = 0, yaw = 0;
    // The angles are in radians about the fixed x, y and z axes, applied in that order.
    frame.M.GetRPY(roll, pitch, yaw);
    cJSON* euler = cJSON_AddObjectToObject(object, "euler");
    cJSON_AddNumberToObject(euler, "x", roll);
    cJSON_AddNumberToObject(euler, "y", pitch);
    cJSON_AddNumberToObject(euler, "z", yaw);
}

void add_joints(cJSON* object, const char* key, const Joints& values) {
    cJSON* array = cJSON_AddArrayToObject(object, key);
    for (double v : values) cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
}

std::string to_line(cJSON* object) {
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(object), &cJSON_free);
    // Deleting before the check below releases the object even when printing failed. The result is
    // then empty, without a line end.
    cJSON_Delete(object);
    if (!text) return {};
    return std::string(text.get()) + "\n";
}

}  // namespace zelto::sim
