// Every reply reader on arbitrary text.  Texts and arrays handed out are
// released (so the leak checker sees any that is lost), must be terminated
// and no longer than what the reply could carry; text that is not JSON must
// be refused the way each reader documents.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "zelto_api.h"

namespace {

// Marks an output the reader must not write; never released.
char kUntouched[] = "untouched";
constexpr double kKeep = 7.25;

size_t g_bound = 0;  // longest text a reader may hand out for this input

void release(char* text) {
    if (text == kUntouched) return;
    check_text(text, g_bound);
    std::free(text);
}

void success_and_error(bool (*reader)(const char*, bool*, char**), const char* reply, bool json) {
    bool success = true;
    char* error = kUntouched;
    const bool result = reader(reply, &success, &error);
    if (!json) FUZZ_CHECK(!result);
    release(error);
    // Missing outputs are refused, never written through.
    error = kUntouched;
    FUZZ_CHECK(!reader(reply, nullptr, &error) && error == kUntouched);
}

void generic(const char* reply, bool json) {
    bool success = true;
    char* message = kUntouched;
    const bool result = zelto_parse_response(reply, &success, &message);
    FUZZ_CHECK(result == json);
    if (!result) {
        FUZZ_CHECK(success && message == kUntouched);
        return;
    }
    release(message);
}

void controller_info(const char* reply, bool json) {
    bool success = true;
    char* model = kUntouched;
    char* version = kUntouched;
    char* error = kUntouched;
    const bool result = zelto_parse_controller_info_response(reply, &success, &model, &version, &error);
    if (!json) {
        FUZZ_CHECK(!result && success && model == kUntouched && version == kUntouched && error == kUntouched);
        return;
    }
    release(model);
    release(version);
    release(error);
}

void kinematics(const char* reply, bool json) {
    zelto_position_t position{kKeep, kKeep, kKeep};
    zelto_euler_t euler{kKeep, kKeep, kKeep};
    bool well_formed = true;
    const bool fk = zelto_parse_fk_response(reply, &position, &euler, &well_formed);
    if (!json) FUZZ_CHECK(!fk && !well_formed);
    if (fk) FUZZ_CHECK(well_formed);

    double joints[ZELTO_JOINTS_PER_ARM];
    for (double& joint : joints) joint = kKeep;
    well_formed = true;
    const bool ik = zelto_parse_ik_response(reply, joints, &well_formed);
    if (!json) FUZZ_CHECK(!ik && !well_formed);
    if (ik) FUZZ_CHECK(well_formed);

    double upper[ZELTO_JOINTS_PER_ARM];
    double lower[ZELTO_JOINTS_PER_ARM];
    bool success = true;
    char* error = kUntouched;
    const bool limits = zelto_parse_get_joint_limit_response(reply, &success, upper, lower, &error);
    if (!json) FUZZ_CHECK(!limits);
    FUZZ_CHECK(error == kUntouched);
}

void frames(const char* reply, bool json) {
    zelto_position_t position{kKeep, kKeep, kKeep};
    zelto_euler_t euler{kKeep, kKeep, kKeep};
    bool readable = true;
    const bool tool = zelto_parse_tool_frame_response(reply, &position, &euler, &readable);
    if (!json) FUZZ_CHECK(!readable);
    if (tool) FUZZ_CHECK(readable);

    readable = true;
    char* name = kUntouched;
    const bool current = zelto_parse_current_tool_frame_response(reply, &position, &euler, &readable, &name);
    if (!json) FUZZ_CHECK(!readable);
    if (current) FUZZ_CHECK(readable);
    if (!json) FUZZ_CHECK(name == kUntouched);
    release(name);

    readable = true;
    char** list = nullptr;
    int count = -1;
    const bool listed = zelto_parse_frame_list_response(reply, &list, &count, &readable);
    if (!json) FUZZ_CHECK(!readable);
    if (listed) FUZZ_CHECK(readable);
    if (list != nullptr) {
        FUZZ_CHECK(count >= 0);
        for (int i = 0; i < count; ++i) check_text(list[i], g_bound);
        zelto_free_string_array(list, count);
    } else {
        FUZZ_CHECK(count <= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* tree = cJSON_Parse(text.c_str());
    const bool json = tree != nullptr;
    cJSON_Delete(tree);
    // A copied text is never longer than the reply; a placeholder name for a
    // frame without one may be.
    g_bound = size < 64 ? 64 : size;

    const char* reply = text.c_str();
    generic(reply, json);
    controller_info(reply, json);
    success_and_error(zelto_parse_joint_follow_response, reply, json);
    success_and_error(zelto_parse_pava_response, reply, json);
    success_and_error(zelto_parse_tesk_response, reply, json);
    kinematics(reply, json);
    frames(reply, json);
    return 0;
}
