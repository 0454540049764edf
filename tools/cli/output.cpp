/*
 * Builds cJSON trees for machine output and fixed-format text for people from the same state
 * structures. On the JSON side the helpers return a new tree that has no parent yet, and the
 * caller attaches it to an enclosing object, so one delete at the root frees everything. On the
 * text side each number or line is formatted into a local buffer and appended to a string. The
 * functions share no state, and only the document's print writes to standard output.
 */
#include "output.h"

#include <cstdio>
#include <cstdlib>

namespace zelto::cli {

JsonDocument::JsonDocument() : root_(cJSON_CreateObject()) {}

// Frees the root and everything attached to it. An item added to the document must not be deleted
// separately, and a pointer taken from root() is dead after this.
JsonDocument::~JsonDocument() { cJSON_Delete(root_); }

// Line breaks inside strings are escaped by cJSON, so one document is exactly one line. The flush
// hands each line to a reading pipe at once instead of leaving it in the buffer.
void JsonDocument::print() const {
    char* text = cJSON_PrintUnformatted(root_);
    if (text != nullptr) {
        std::printf("%s\n", text);
        // cJSON gives the text to the caller. Plain free matches its default malloc allocator and
        // would be wrong if other cJSON hooks were installed.
        std::free(text);
    }
    std::fflush(stdout);
}

// The caller owns the returned array until it attaches it. A count of 0 gives an empty array, and
// cJSON prints a NaN or infinite value as null.
cJSON* numbers_to_json(const double* values, int count) {
    cJSON* array = cJSON_CreateArray();
    for (int i = 0; i < count; ++i) {
        cJSON_AddItemToArray(array, cJSON_CreateNumber(values[i]));
    }
    return array;
}

void add_pose(cJSON* object, const zelto_position_t& position, const zelto_euler_t& euler) {
    cJSON_AddItemToObject(object, "position", zelto_position_to_json(&position));
    cJSON_AddItemToObject(object, "euler", zelto_euler_to_json(&euler));
}

static cJSON* arm_state_to_json(const zelto_arm_state_t& arm) {
    cJSON* object = cJSON_CreateObject();
    cJSON* names = cJSON_CreateArray();
    for (const auto& name : arm.names) {
        cJSON_AddItemToArray(names, cJSON_CreateString(name));
    }
    cJSON_AddItemToObject(object, "names", names);
    cJSON_AddItemToObject(object, "positions", numbers_to_json(arm.positions, ZELTO_JOINTS_PER_ARM));
    cJSON_AddItemToObject(object, "velocities", numbers_to_json(arm.velocities, ZELTO_JOINTS_PER_ARM));
    cJSON_AddItemToObject(object, "efforts", numbers_to_json(arm.efforts, ZELTO_JOINTS_PER_ARM));
    cJSON_AddItemToObject(object, "temperatures", numbers_to_json(arm.temperatures, ZELTO_JOINTS_PER_ARM));
    add_pose(object, arm.position, arm.euler);
    cJSON_AddItemToObject(object, "orientation", zelto_orientation_to_json(&arm.orientation));
    cJSON* stamp = cJSON_CreateObject();
    cJSON_AddNumberToObject(stamp, "sec", arm.header.sec);
    cJSON_AddNumberToObject(stamp, "nanosec", arm.header.nanosec);
    cJSON_AddStringToObject(stamp, "frame_id", arm.header.frame_id);
    cJSON_AddItemToObject(object, "header", stamp);
    return object;
}

cJSON* full_state_to_json(const zelto_full_state_t& state) {
    cJSON* object = cJSON_CreateObject();
    // JSON numbers are held as doubles here, so whole timestamps are exact only up to 2^53.
    cJSON_AddNumberToObject(object, "timestamp", static_cast<double>(state.timestamp));
    cJSON_AddItemToObject(object, "left", arm_state_to_json(state.left));
    cJSON_AddItemToObject(object, "right", arm_state_to_json(state.right));
    return object;
}

std::string format_numbers(const double* values, int count) {
    std::string text;
    char cell[64];
    for (int i = 0; i < count; ++i) {
        // The separator goes before each value except the first, so 1 and 2.5 give "1.000000
        // 2.500000" with no space at either end.
        std::snprintf(cell, sizeof cell, "%s%.6f", i == 0 ? "" : " ", values[i]);
        text += cell;
    }
    return text;
}

std::string format_pose(const zelto_position_t& position, const zelto_euler_t& euler) {
    char text[256];
    std::snprintf(text, sizeof text, "position %.6f %.6f %.6f  euler %.6f %.6f %.6f", position.x, position.y,
                  position.z, euler.x, euler.y, euler.z);
    return text;
}

static void append_arm(std::string& text, const char* title, const zelto_arm_state_t& arm) {
    char line[256];
    // The nanoseconds are zero-padded to nine digits: 12 s and 5000000 ns print as 12.005000000.
    // Without the padding they would read as 12.5000000.
    std::snprintf(line, sizeof line, "%s arm  stamp %d.%09u  frame '%s'\n", title, arm.header.sec, arm.header.nanosec,
                  arm.header.frame_id);
    text += line;
    // These column widths match those of the rows below; change both together or the table no
    // longer lines up.
    std::snprintf(line, sizeof line, "  %-16s %11s %11s %11s %9s\n", "joint", "position", "velocity", "effort", "temp");
    text += line;
    for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
        // A joint without a name is shown by its number counted from 1, so index 0 becomes "j1".
        std::string name = arm.names[j][0] != '\0' ? arm.names[j] : "j" + std::to_string(j + 1);
        std::snprintf(line, sizeof line, "  %-16s %11.5f %11.5f %11.4f %9.2f\n", name.c_str(), arm.positions[j],
                      arm.velocities[j], arm.efforts[j], arm.temperatures[j]);
        text += line;
    }
    std::snprintf(line, sizeof line, "  tool %s\n", format_pose(arm.position, arm.euler).c_str());
    text += line;
    std::snprintf(line, sizeof line, "  quaternion x %.6f y %.6f z %.6f w %.6f\n", arm.orientation.x, arm.orientation.y,
                  arm.orientation.z, arm.orientation.w);
    text += line;
}

std::string format_full_state(const zelto_full_state_t& state) {
    std::string text = "timestamp " + std::to_string(state.timestamp) + "\n";
    append_arm(text, "left", state.left);
    append_arm(text, "right", state.right);
    return text;
}

}  // namespace zelto::cli
