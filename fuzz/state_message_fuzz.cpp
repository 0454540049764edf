// The state decoder on arbitrary text.  Text fields must stay zero-terminated
// inside their fields whatever the message holds; text that is not JSON must
// leave the destination untouched; the arm decoder must agree with the whole
// decoder on the "left" and "right" members.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "zelto_api.h"

namespace {

// A start with every text field filled to its last character, so that a
// decoder that writes a field without terminating it is caught.
zelto_full_state_t prefilled() {
    zelto_full_state_t state;
    std::memset(&state, 0x5a, sizeof state);
    for (zelto_arm_state_t* arm : {&state.left, &state.right}) {
        arm->header.frame_id[sizeof arm->header.frame_id - 1] = '\0';
        for (auto& name : arm->names) name[sizeof name - 1] = '\0';
    }
    return state;
}

void check_arm(const zelto_arm_state_t& arm) {
    check_field(arm.header.frame_id);
    for (const auto& name : arm.names) check_field(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const zelto_full_state_t start = prefilled();
    zelto_full_state_t state = start;
    const bool decoded = zelto_parse_state_json(text.c_str(), &state);

    cJSON* tree = cJSON_Parse(text.c_str());
    FUZZ_CHECK(decoded == (tree != nullptr));
    if (!decoded) {
        FUZZ_CHECK(std::memcmp(&state, &start, sizeof state) == 0);
        return 0;
    }
    check_arm(state.left);
    check_arm(state.right);

    // The arm decoder alone, on the same members, yields the same arms.
    zelto_full_state_t by_arm = start;
    const cJSON* left = cJSON_GetObjectItemCaseSensitive(tree, "left");
    const cJSON* right = cJSON_GetObjectItemCaseSensitive(tree, "right");
    FUZZ_CHECK(zelto_parse_arm_state(left, &by_arm.left) == cJSON_IsObject(left));
    FUZZ_CHECK(zelto_parse_arm_state(right, &by_arm.right) == cJSON_IsObject(right));
    FUZZ_CHECK(std::memcmp(&by_arm.left, &state.left, sizeof state.left) == 0);
    FUZZ_CHECK(std::memcmp(&by_arm.right, &state.right, sizeof state.right) == 0);
    FUZZ_CHECK(!zelto_parse_arm_state(tree, nullptr));
    cJSON_Delete(tree);
    FUZZ_CHECK(!zelto_parse_state_json(text.c_str(), nullptr));
    return 0;
}
