// The geometry decoders on every object of an arbitrary JSON tree.  A value
// that is not an object is refused and changes nothing; members that are not
// numbers keep their value; whatever was decoded encodes and decodes back to
// the same record (to the precision cJSON prints).
#include <cjson/cJSON.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "zelto_api.h"

namespace {

constexpr double kKeep = -12345.678;

template <typename Record>
void check_decoder(const cJSON* item, bool (*decode)(const cJSON*, Record*), cJSON* (*encode)(const Record*),
                   double Record::*const* fields, const char* const* keys, int count) {
    Record record;
    for (int i = 0; i < count; ++i) record.*fields[i] = kKeep;
    const bool decoded = decode(item, &record);
    FUZZ_CHECK(decoded == cJSON_IsObject(item));
    FUZZ_CHECK(!decode(item, nullptr));
    bool finite = true;
    for (int i = 0; i < count; ++i) {
        const cJSON* member = decoded ? cJSON_GetObjectItemCaseSensitive(item, keys[i]) : nullptr;
        if (cJSON_IsNumber(member)) {
            FUZZ_CHECK(std::memcmp(&(record.*fields[i]), &member->valuedouble, sizeof(double)) == 0);
        } else {
            FUZZ_CHECK(record.*fields[i] == kKeep);
        }
        finite = finite && std::isfinite(record.*fields[i]);
    }
    // JSON has no text for infinities, so only finite records round-trip.
    if (!decoded || !finite) return;
    cJSON* encoded = encode(&record);
    FUZZ_CHECK(encoded != nullptr);
    char* printed = cJSON_PrintUnformatted(encoded);
    cJSON_Delete(encoded);
    FUZZ_CHECK(printed != nullptr);
    cJSON* reparsed = cJSON_Parse(printed);
    std::free(printed);
    FUZZ_CHECK(reparsed != nullptr);
    Record again;
    for (int i = 0; i < count; ++i) again.*fields[i] = kKeep + 1;
    FUZZ_CHECK(decode(reparsed, &again));
    cJSON_Delete(reparsed);
    // cJSON prints 15 significant digits whenever they read back within one
    // epsilon of the value, so the last bit may differ; nothing more may.
    for (int i = 0; i < count; ++i) {
        const double value = record.*fields[i];
        FUZZ_CHECK(std::fabs(again.*fields[i] - value) <= std::fabs(value) * 2 * DBL_EPSILON);
    }
}

const char* const kXyz[] = {"x", "y", "z"};
const char* const kXyzw[] = {"x", "y", "z", "w"};
double zelto_position_t::*const kPositionFields[] = {&zelto_position_t::x, &zelto_position_t::y, &zelto_position_t::z};
double zelto_euler_t::*const kEulerFields[] = {&zelto_euler_t::x, &zelto_euler_t::y, &zelto_euler_t::z};
double zelto_orientation_t::*const kOrientationFields[] = {&zelto_orientation_t::x, &zelto_orientation_t::y,
                                                           &zelto_orientation_t::z, &zelto_orientation_t::w};

// Every item of the tree, depth first, bounded so deep inputs stay cheap.
void visit(const cJSON* item, int depth, int* budget) {
    if (item == nullptr || depth > 32 || --*budget < 0) return;
    check_decoder(item, zelto_json_to_position, zelto_position_to_json, kPositionFields, kXyz, 3);
    check_decoder(item, zelto_json_to_euler, zelto_euler_to_json, kEulerFields, kXyz, 3);
    check_decoder(item, zelto_json_to_orientation, zelto_orientation_to_json, kOrientationFields, kXyzw, 4);
    for (const cJSON* child = item->child; child != nullptr; child = child->next) visit(child, depth + 1, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* tree = cJSON_Parse(text.c_str());
    int budget = 256;
    visit(tree, 0, &budget);
    check_decoder<zelto_position_t>(nullptr, zelto_json_to_position, zelto_position_to_json, kPositionFields, kXyz, 3);
    cJSON_Delete(tree);
    return 0;
}
