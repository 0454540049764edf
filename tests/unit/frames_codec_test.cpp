// Request texts and reply readers of the tool and work frame services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "owned_text.h"
#include "zelto_api.h"

namespace {

using zelto::testing::arm_value;
using zelto::testing::take;

// At namespace scope, so the capture-free lambdas below can use them. The last angle in kEuler
// needs all 17 digits, so the expected texts also fix the printed precision.
const zelto_position_t kPosition = {1, 2, 3.5};
const zelto_euler_t kEuler = {0.1, -0.2, 1.5707963267948966};

struct BuilderCase {
    const char* label;
    std::function<char*()> build;
    const char* expected;
};

TEST(FrameRequests, BuildersProduceExactText) {
    // Arm values 2 and -1 give right_, like ZELTO_ARM_RIGHT. A null name leaves the member out,
    // while an empty one is sent as an empty string. A null position or euler gives no request,
    // seen here as <null>. In the escape case the name holds a real newline, and the expected raw
    // string has a backslash and an n in its place. The non-ASCII case needs an ordinary literal
    // because raw strings do not expand \xc3.
    const BuilderCase cases[] = {
        {"set tool", [] { return zelto_create_set_tool_frame_request(ZELTO_ARM_LEFT, "gripper", &kPosition, &kEuler); },
         R"({"service":"left_set_tool_frame","name":"gripper","position":{"x":1,"y":2,"z":3.5},)"
         R"("euler":{"x":0.1,"y":-0.2,"z":1.5707963267948966}})"},
        {"set tool, null name",
         [] { return zelto_create_set_tool_frame_request(ZELTO_ARM_RIGHT, nullptr, &kPosition, &kEuler); },
         R"({"service":"right_set_tool_frame","position":{"x":1,"y":2,"z":3.5},)"
         R"("euler":{"x":0.1,"y":-0.2,"z":1.5707963267948966}})"},
        {"get tool arm 1", [] { return zelto_create_get_tool_frame_request(ZELTO_ARM_RIGHT, "t1"); },
         R"({"service":"right_get_tool_frame","name":"t1"})"},
        {"get tool arm 2", [] { return zelto_create_get_tool_frame_request(arm_value(2), "t1"); },
         R"({"service":"right_get_tool_frame","name":"t1"})"},
        {"get tool arm -1", [] { return zelto_create_get_tool_frame_request(arm_value(-1), "t1"); },
         R"({"service":"right_get_tool_frame","name":"t1"})"},
        {"get current tool", [] { return zelto_create_get_current_tool_frame_request(ZELTO_ARM_LEFT); },
         R"({"service":"left_get_current_tool_frame"})"},
        {"change tool", [] { return zelto_create_change_tool_frame_request(ZELTO_ARM_LEFT, "t1"); },
         R"({"service":"left_change_tool_frame","name":"t1"})"},
        {"delete tool", [] { return zelto_create_delete_tool_frame_request(ZELTO_ARM_RIGHT, "t1"); },
         R"({"service":"right_delete_tool_frame","name":"t1"})"},
        {"get all tool is singular", [] { return zelto_create_get_all_tool_frames_request(ZELTO_ARM_RIGHT); },
         R"({"service":"right_get_all_tool_frame"})"},
        {"change work", [] { return zelto_create_change_work_frame_request(ZELTO_ARM_LEFT, "table"); },
         R"({"service":"left_change_work_frame","name":"table"})"},
        {"delete work", [] { return zelto_create_delete_work_frame_request(ZELTO_ARM_RIGHT, "table"); },
         R"({"service":"right_delete_work_frame","name":"table"})"},
        {"get all work is singular", [] { return zelto_create_get_all_work_frames_request(ZELTO_ARM_LEFT); },
         R"({"service":"left_get_all_work_frame"})"},
        {"null name leaves the member out",
         [] { return zelto_create_change_tool_frame_request(ZELTO_ARM_LEFT, nullptr); },
         R"({"service":"left_change_tool_frame"})"},
        {"empty name is sent", [] { return zelto_create_delete_work_frame_request(ZELTO_ARM_LEFT, ""); },
         R"({"service":"left_delete_work_frame","name":""})"},
        {"quote, newline and backslash are escaped",
         [] { return zelto_create_get_tool_frame_request(ZELTO_ARM_LEFT, "a\"b\nc\\d"); },
         R"({"service":"left_get_tool_frame","name":"a\"b\nc\\d"})"},
        {"non-ASCII name unchanged",
         [] { return zelto_create_change_work_frame_request(ZELTO_ARM_LEFT, "tisch_\xc3\xa4"); },
         "{\"service\":\"left_change_work_frame\",\"name\":\"tisch_\xc3\xa4\"}"},
        {"null position", [] { return zelto_create_set_tool_frame_request(ZELTO_ARM_LEFT, "t", nullptr, &kEuler); },
         "<null>"},
        {"null euler", [] { return zelto_create_set_tool_frame_request(ZELTO_ARM_LEFT, "t", &kPosition, nullptr); },
         "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(take(c.build()), c.expected);
    }
}

// Outputs start from a recognisable pose so that untouched fields show.
constexpr zelto_position_t kOldPosition = {-9, -9, -9};
// Differs from the old position, so a value copied to the wrong output shows too.
constexpr zelto_euler_t kOldEuler = {-8, -8, -8};

bool same(const zelto_position_t& a, const zelto_position_t& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const zelto_euler_t& a, const zelto_euler_t& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

struct PoseCase {
    const char* reply;
    // Whether the reply parsed and has a boolean success member: false for "true" in quotes, for a
    // missing member and for cut text.
    bool readable;
    // The return value: true when the reply is readable and success is true, even if parts of the
    // pose are missing.
    bool result;
    zelto_position_t position;
    zelto_euler_t euler;
};

// The pose is stored only when success is true, and then member by member: position
// {"x":1,"y":"2"} gives {1, -9, -9}, and an euler that is an array leaves -8 in each field, yet
// the reader returns true. A reply with success false is readable but must not touch the pose.
TEST(FrameReplies, PoseReaderDecodesOnlyReadableSuccess) {
    const PoseCase cases[] = {
        {R"({"success":true,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})",
         true,
         true,
         {1, 2, 3},
         {4, 5, 6}},
        {R"({"success":true,"euler":{"x":4,"y":5,"z":6}})", true, true, kOldPosition, {4, 5, 6}},
        {R"({"success":true,"position":{"x":1,"y":"2"},"euler":[4,5,6]})", true, true, {1, -9, -9}, kOldEuler},
        {R"({"success":false,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})", true, false, kOldPosition,
         kOldEuler},
        {R"({"success":"true","position":{"x":1,"y":2,"z":3}})", false, false, kOldPosition, kOldEuler},
        {R"({"position":{"x":1,"y":2,"z":3}})", false, false, kOldPosition, kOldEuler},
        {R"({"success":true,"position":{"x":1)", false, false, kOldPosition, kOldEuler},
        {"7", false, false, kOldPosition, kOldEuler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        zelto_position_t position = kOldPosition;
        zelto_euler_t euler = kOldEuler;
        // Starts opposite to the expected value, because the reader must write it in every case,
        // even for text that does not parse.
        bool readable = !c.readable;
        EXPECT_EQ(zelto_parse_tool_frame_response(c.reply, &position, &euler, &readable), c.result);
        EXPECT_EQ(readable, c.readable);
        EXPECT_TRUE(same(position, c.position));
        EXPECT_TRUE(same(euler, c.euler));
    }
}

// One null pose output switches off decoding for both: the other keeps its old values although the
// call returns true.
TEST(FrameReplies, PoseReaderSkipsDecodingWhenAnOutputIsNull) {
    const char* reply = R"({"success":true,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})";
    zelto_position_t position = kOldPosition;
    zelto_euler_t euler = kOldEuler;
    bool readable = false;
    EXPECT_TRUE(zelto_parse_tool_frame_response(reply, nullptr, &euler, &readable));
    EXPECT_TRUE(readable);
    EXPECT_TRUE(same(euler, kOldEuler));
    EXPECT_TRUE(zelto_parse_tool_frame_response(reply, &position, nullptr, &readable));
    EXPECT_TRUE(same(position, kOldPosition));

    // Set to true first, so the check below proves that a null reply clears it. A null readable
    // pointer, in contrast, makes the call fail even for a good reply.
    readable = true;
    EXPECT_FALSE(zelto_parse_tool_frame_response(nullptr, &position, &euler, &readable));
    EXPECT_FALSE(readable);
    EXPECT_FALSE(zelto_parse_tool_frame_response(reply, &position, &euler, nullptr));
    EXPECT_TRUE(same(position, kOldPosition));
}

struct CurrentCase {
    const char* reply;
    bool readable;
    bool result;
    const char* name;  // expected copy; null for none
    bool pose_decoded;
};

// The name does not depend on success: when that is false, tcp is still copied while the pose
// stays old. A name that is not a string, such as 17, stores null without spoiling the pose or the
// result.
TEST(FrameReplies, CurrentFrameNameIsCopiedOnEveryReadableReply) {
    const CurrentCase cases[] = {
        {R"({"success":true,"name":"tcp","position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})", true, true,
         "tcp", true},
        {R"({"success":false,"name":"tcp","position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})", true, false,
         "tcp", false},
        {R"({"success":true,"name":17,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})", true, true,
         nullptr, true},
        {R"({"success":false})", true, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        zelto_position_t position = kOldPosition;
        zelto_euler_t euler = kOldEuler;
        bool readable = false;
        // Its address marks the output as unwritten, so a null afterwards was stored by the
        // reader.
        char sentinel = 0;
        char* name = &sentinel;
        EXPECT_EQ(zelto_parse_current_tool_frame_response(c.reply, &position, &euler, &readable, &name), c.result);
        EXPECT_EQ(readable, c.readable);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            // The name must not be the local marker, since it is freed below.
            ASSERT_NE(name, &sentinel);
            EXPECT_STREQ(name, c.name);
            std::free(name);
        }
        EXPECT_EQ(same(position, {1, 2, 3}), c.pose_decoded);
        EXPECT_EQ(same(euler, {4, 5, 6}), c.pose_decoded);
    }
}

TEST(FrameReplies, CurrentFrameNullNameOutputSkipsPoseAndUnreadableWritesNothing) {
    const char* reply = R"({"success":true,"name":"tcp","position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})";
    zelto_position_t position = kOldPosition;
    zelto_euler_t euler = kOldEuler;
    bool readable = false;
    // Without a place for the name the pose is not decoded either, though the reply counts as
    // readable and successful.
    EXPECT_TRUE(zelto_parse_current_tool_frame_response(reply, &position, &euler, &readable, nullptr));
    EXPECT_TRUE(readable);
    EXPECT_TRUE(same(position, kOldPosition));
    EXPECT_TRUE(same(euler, kOldEuler));

    // A reply cut by the reply buffer, as a very long name would leave it.
    const std::string cut = std::string(R"({"success":true,"name":")") + std::string(1100, 'n') + "\"}";
    char sentinel = 0;
    char* name = &sentinel;
    // The opening up to the first quote of the name's value is 24 characters, so the first 1023
    // keep 999 of the 1100 letters and no closing quote. Such text cannot parse: readable goes
    // from true to false and the name pointer stays as it was.
    EXPECT_FALSE(
        zelto_parse_current_tool_frame_response(cut.substr(0, 1023).c_str(), &position, &euler, &readable, &name));
    EXPECT_FALSE(readable);
    EXPECT_EQ(name, &sentinel);
}

struct ListCase {
    const char* reply;
    bool readable;
    bool result;
    // False when the reader must leave both list and count alone. An empty list still counts as
    // written, with count 0.
    bool list_written;
    std::vector<std::string> names;
};

// Each array element yields one entry in its place, so count matches the array length. An element
// that is not an object, even the string "C3", or whose name is not a string becomes unknown;
// repeated names stay. With success true, a missing frames member or one that is an object counts
// as an empty list, not as a failure.
TEST(FrameReplies, FrameListEntriesAndTheirFallbacks) {
    const ListCase cases[] = {
        {R"({"success":true,"frames":[{"name":"A1"},7,{"id":3},{"name":"B2"}]})",
         true,
         true,
         true,
         {"A1", "unknown", "unknown", "B2"}},
        {R"({"success":true,"frames":[{"name":null},"C3",{"name":"d"},{"name":"d"}]})",
         true,
         true,
         true,
         {"unknown", "unknown", "d", "d"}},
        {R"({"success":true,"frames":[]})", true, true, true, {}},
        {R"({"success":true})", true, true, true, {}},
        {R"({"success":true,"frames":{"name":"A1"}})", true, true, true, {}},
        {R"({"success":false,"frames":[{"name":"A1"}]})", true, false, false, {}},
        {R"({"success":null,"frames":[{"name":"A1"}]})", false, false, false, {}},
        {R"({"success":true,"frames":[{"name":"A1"})", false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The list starts at the address of this local and count at -5, which no list can have, so
        // a reader that writes either one on failure is caught.
        char* sentinel_entry = nullptr;
        char** list = &sentinel_entry;
        int count = -5;
        bool readable = !c.readable;
        EXPECT_EQ(zelto_parse_frame_list_response(c.reply, &list, &count, &readable), c.result);
        EXPECT_EQ(readable, c.readable);
        if (!c.list_written) {
            EXPECT_EQ(list, &sentinel_entry);
            EXPECT_EQ(count, -5);
            // Leaves before the release call, because list still points at a local variable here.
            continue;
        }
        ASSERT_EQ(count, static_cast<int>(c.names.size()));
        for (int i = 0; i < count; ++i) {
            ASSERT_NE(list[i], nullptr);
            EXPECT_EQ(list[i], c.names[i]);
        }
        // Runs for the empty lists too, with count 0.
        zelto_free_string_array(list, count);
    }
}

TEST(FrameReplies, FrameListMissingArrayGivesNullList) {
    char** list = reinterpret_cast<char**>(&list);  // anything but null
    int count = 3;
    bool readable = false;
    // A string in place of the array still succeeds, with a null list and count 0. The start
    // values differ from both, so the reader must have written them.
    EXPECT_TRUE(zelto_parse_frame_list_response(R"({"success":true,"frames":"A1"})", &list, &count, &readable));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
}

TEST(FrameReplies, FrameListNullOutputsAreSkipped) {
    const char* reply = R"({"success":true,"frames":[{"name":"A1"}]})";
    char** list = nullptr;
    int count = -1;
    bool readable = false;
    // With either output null, nothing is stored in the other, so this test has no list to free.
    // The reply still counts as readable and successful.
    EXPECT_TRUE(zelto_parse_frame_list_response(reply, &list, nullptr, &readable));
    EXPECT_TRUE(readable);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(zelto_parse_frame_list_response(reply, nullptr, &count, &readable));
    EXPECT_EQ(count, -1);
    // A null readable pointer fails the call with no list stored; a null reply fails it and clears
    // readable.
    EXPECT_FALSE(zelto_parse_frame_list_response(reply, &list, &count, nullptr));
    EXPECT_EQ(list, nullptr);
    readable = true;
    EXPECT_FALSE(zelto_parse_frame_list_response(nullptr, &list, &count, &readable));
    EXPECT_FALSE(readable);
}

}  // namespace
