// The tree-free follow printer against cJSON on arbitrary doubles: each
// number byte for byte as cJSON prints it, and whole joint and pose follow
// texts byte for byte as the exported builders give them.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/follow_text.h"
#include "fuzz_check.h"

using namespace zelto::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    double values[ZELTO_JOINTS_PER_ARM] = {};
    // Only whole doubles count: 20 input bytes give two values, the last 4 bytes are dropped, and
    // the remaining joints stay 0.
    const size_t count = size / sizeof(double) < ZELTO_JOINTS_PER_ARM ? size / sizeof(double) : ZELTO_JOINTS_PER_ARM;
    // Copying bytes avoids an unaligned read and lets through every bit pattern, NaN and
    // infinities included.
    std::memcpy(values, data, count * sizeof(double));

    cJSON* item = cJSON_CreateNumber(0);
    FUZZ_CHECK(item != nullptr);
    for (size_t i = 0; i < count; ++i) {
        // One item serves all values; only valuedouble changes, so valueint keeps the 0 from
        // creation.
        item->valuedouble = values[i];
        char theirs[64];
        FUZZ_CHECK(cJSON_PrintPreallocated(item, theirs, sizeof theirs, false));
        char ours[kNumberTextCapacity + 1];
        const size_t length = print_number(ours, values[i]);
        // Must come before the terminator is written, which a longer length would put past the
        // buffer.
        FUZZ_CHECK(length < sizeof ours);
        ours[length] = '\0';
        FUZZ_CHECK(std::strcmp(ours, theirs) == 0);
    }
    cJSON_Delete(item);

    char text[512];
    const size_t joint_length = print_joint_follow(text, sizeof text, "right_joint_follow", values);
    char* built = zelto_create_joint_follow_request(ZELTO_ARM_RIGHT, values);
    // The length is tested before strcmp because text is uninitialised until the printer has
    // filled it.
    FUZZ_CHECK(built != nullptr && joint_length > 0 && std::strcmp(text, built) == 0);
    std::free(built);

    // The pose reuses the first six values, so short inputs leave its last components 0.
    const zelto_position_t position{values[0], values[1], values[2]};
    const zelto_euler_t euler{values[3], values[4], values[5]};
    const size_t pose_length = print_pose_follow(text, sizeof text, "left_pose_follow", position, euler);
    built = zelto_create_pose_follow_request(ZELTO_ARM_LEFT, position, euler);
    FUZZ_CHECK(built != nullptr && pose_length > 0 && std::strcmp(text, built) == 0);
    std::free(built);
    return 0;
}
