// Tool and work frame operations against the fake controller.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "connected_test.h"
#include "fake_controller.h"
#include "texts/error_texts.h"
#include "zelto_api.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;

// Drives the tool and work frame calls through a connected handle and checks both ends: the
// request line that reaches the fake controller and the values the caller gets back. A test first
// scripts the reply for a service name on fc_, then calls the API with handle_, then reads the
// lines fc_ recorded. The reply texts come from reply() and list_reply(), so a reply carries the
// name the call awaits. Several tests preset their outputs to a known value, because what a failed
// call leaves unwritten matters as much as its return value.
class FramesTest : public zelto::testing::ConnectedTest {
protected:
    FramesTest() = default;
};

// {"service":"<service>","success":true<extra>}
std::string reply(const std::string& service, const std::string& extra = "", bool success = true) {
    // A non-empty extra has to bring its own leading comma, since it lands straight after the
    // success value. An empty one closes the object there, as in
    // {"service":"left_set_tool_frame","success":true}.
    return R"({"service":")" + service + R"(","success":)" + (success ? "true" : "false") + extra + "}";
}

// Six different numbers, so a swapped axis or a position read as euler cannot pass is_reply_pose.
// The leading comma lets the text follow another member in reply().
const char* const kPoseMembers = R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})";
// These values print as short exact decimals, so the expected request lines can be compared as
// whole strings.
const zelto_position_t kPosition = {0.5, -1, 2};
const zelto_euler_t kEuler = {0, 0.25, 3};

// Exact comparison is sound here because small integers have exact double values.
bool is_reply_pose(const zelto_position_t& p, const zelto_euler_t& e) {
    return p.x == 1 && p.y == 2 && p.z == 3 && e.x == 4 && e.y == 5 && e.z == 6;
}

// One row of the service table: the scripted service name, the full request line expected for it,
// and the call that should produce that line.
struct ServiceCase {
    const char* service;  // awaited, and answered, under this name only
    const char* line;
    // Returns the API call's own result for setters. For getters it also requires the right
    // outputs, so true means both.
    std::function<bool(zelto_handle_t*)> call;
};

// Calls each row twice, once with an accepting and once with a refusing reply. The
// right_delete_work_frame row passes a null name and expects a request with no name member at all.
TEST_F(FramesTest, EveryServiceSendsItsRequestAndAwaitsItsOwnName) {
    const ServiceCase cases[] = {
        {"left_set_tool_frame",
         R"({"service":"left_set_tool_frame","name":"tcp","position":{"x":0.5,"y":-1,"z":2},"euler":{"x":0,"y":0.25,"z":3}})",
         [](zelto_handle_t* h) { return zelto_set_tool_frame(h, ZELTO_ARM_LEFT, "tcp", &kPosition, &kEuler); }},
        {"right_change_tool_frame", R"({"service":"right_change_tool_frame","name":"tcp"})",
         [](zelto_handle_t* h) { return zelto_change_tool_frame(h, ZELTO_ARM_RIGHT, "tcp"); }},
        {"left_delete_tool_frame", R"({"service":"left_delete_tool_frame","name":"tcp"})",
         [](zelto_handle_t* h) { return zelto_delete_tool_frame(h, ZELTO_ARM_LEFT, "tcp"); }},
        {"right_set_work_frame",
         R"({"service":"right_set_work_frame","name":"table","position":{"x":0.5,"y":-1,"z":2},"euler":{"x":0,"y":0.25,"z":3}})",
         [](zelto_handle_t* h) { return zelto_set_work_frame(h, ZELTO_ARM_RIGHT, "table", &kPosition, &kEuler); }},
        {"left_change_work_frame", R"({"service":"left_change_work_frame","name":"table"})",
         [](zelto_handle_t* h) { return zelto_change_work_frame(h, ZELTO_ARM_LEFT, "table"); }},
        {"right_delete_work_frame", R"({"service":"right_delete_work_frame"})",
         [](zelto_handle_t* h) { return zelto_delete_work_frame(h, ZELTO_ARM_RIGHT, nullptr); }},
        {"left_get_tool_frame", R"({"service":"left_get_tool_frame","name":"tcp"})",
         [](zelto_handle_t* h) {
             // Starts from zeros, which is_reply_pose rejects, so a getter that returns true
             // without writing the pose still fails the row.
             zelto_position_t p{};
             zelto_euler_t e{};
             return zelto_get_tool_frame(h, ZELTO_ARM_LEFT, "tcp", &p, &e) && is_reply_pose(p, e);
         }},
        {"right_get_work_frame", R"({"service":"right_get_work_frame","name":"table"})",
         [](zelto_handle_t* h) {
             zelto_position_t p{};
             zelto_euler_t e{};
             return zelto_get_work_frame(h, ZELTO_ARM_RIGHT, "table", &p, &e) && is_reply_pose(p, e);
         }},
        {"left_get_current_tool_frame", R"({"service":"left_get_current_tool_frame"})",
         [](zelto_handle_t* h) {
             zelto_position_t p{};
             zelto_euler_t e{};
             char* name = nullptr;
             const bool ok = zelto_get_current_tool_frame(h, ZELTO_ARM_LEFT, &name, &p, &e);
             const bool named = name != nullptr && std::string(name) == "tcp";
             // The name belongs to the caller and is released with free. The comparison has to
             // come first, and it made its own std::string copy.
             std::free(name);
             return ok && named && is_reply_pose(p, e);
         }},
        {"right_get_all_tool_frame", R"({"service":"right_get_all_tool_frame"})",
         [](zelto_handle_t* h) {
             char** list = nullptr;
             int count = 0;
             const bool ok = zelto_get_all_tool_frames(h, ZELTO_ARM_RIGHT, &list, &count);
             // The count is tested first, so list[0] is not read when a refused call leaves the
             // list null.
             const bool listed = count == 1 && std::string(list[0]) == "tcp";
             zelto_free_string_array(list, count);
             return ok && listed;
         }},
        {"left_get_all_work_frame", R"({"service":"left_get_all_work_frame"})",
         [](zelto_handle_t* h) {
             char** list = nullptr;
             int count = 0;
             const bool ok = zelto_get_all_work_frames(h, ZELTO_ARM_LEFT, &list, &count);
             const bool listed = count == 1 && std::string(list[0]) == "tcp";
             zelto_free_string_array(list, count);
             return ok && listed;
         }},
    };
    // One reply shape serves every service: each reader takes what it needs.
    const std::string extra = std::string(R"(,"name":"tcp","frames":[{"name":"tcp"}])") + kPoseMembers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // Forgets the previous row's two requests, so the comparison below sees just the one line
        // this row sent.
        fc_.clear_requests();
        fc_.on(c.service, Response::line(reply(c.service, extra)));
        EXPECT_TRUE(c.call(handle_));
        EXPECT_EQ(fc_.lines(), std::vector<std::string>{c.line});
        // Same members, only success turned to false: a getter has to fail even though a complete
        // pose, name and list are in the reply.
        fc_.on(c.service, Response::line(reply(c.service, extra, false)));
        EXPECT_FALSE(c.call(handle_));
    }
}

// Requests are separated by newlines, so a raw newline in a name would split one request into two.
// The expected text holds a backslash followed by n instead, and escaped quotes.
TEST_F(FramesTest, NameWithQuoteAndNewlineTravelsEscapedOnOneLine) {
    fc_.succeed("left_change_tool_frame");
    EXPECT_TRUE(zelto_change_tool_frame(handle_, ZELTO_ARM_LEFT, "say \"hi\"\nnow"));
    EXPECT_EQ(fc_.lines(),
              std::vector<std::string>{R"({"service":"left_change_tool_frame","name":"say \"hi\"\nnow"})"});
}

// Covers a null position, a null euler and a null handle. The replies are scripted to succeed, so
// a false result comes from the client's own check and not from the fake.
TEST_F(FramesTest, NullPoseSendsNothing) {
    fc_.succeed("left_set_tool_frame");
    fc_.succeed("left_set_work_frame");
    EXPECT_FALSE(zelto_set_tool_frame(handle_, ZELTO_ARM_LEFT, "t", nullptr, &kEuler));
    EXPECT_FALSE(zelto_set_work_frame(handle_, ZELTO_ARM_LEFT, "t", &kPosition, nullptr));
    EXPECT_FALSE(zelto_get_tool_frame(nullptr, ZELTO_ARM_LEFT, "t", nullptr, nullptr));
    // A valid call made last. It has been answered when it returns, so one recorded request in
    // total shows that the calls before it sent nothing.
    EXPECT_TRUE(zelto_set_work_frame(handle_, ZELTO_ARM_LEFT, "t", &kPosition, &kEuler));
    EXPECT_EQ(fc_.requests().size(), 1u);
}

// A frame defined with NaN or an infinity would reach the controller as
// null members; it is refused with the motion calls' text before sending.
TEST_F(FramesTest, NonFinitePoseIsRefusedBeforeSending) {
    fc_.succeed("left_set_tool_frame");
    fc_.succeed("left_set_work_frame");
    const zelto_position_t nan_position = {0.5, NAN, 2};
    const zelto_euler_t infinite_euler = {0, INFINITY, 3};
    EXPECT_FALSE(zelto_set_tool_frame(handle_, ZELTO_ARM_LEFT, "t", &nan_position, &kEuler));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kNotFinite);
    // The bad value now sits in the euler angles and the other service, so both pose arguments are
    // covered between the two refusals.
    EXPECT_FALSE(zelto_set_work_frame(handle_, ZELTO_ARM_LEFT, "w", &kPosition, &infinite_euler));
    EXPECT_TRUE(zelto_set_work_frame(handle_, ZELTO_ARM_LEFT, "w", &kPosition, &kEuler));
    // Only the finite definition went out.
    EXPECT_EQ(
        fc_.lines(),
        std::vector<std::string>{
            R"({"service":"left_set_work_frame","name":"w","position":{"x":0.5,"y":-1,"z":2},"euler":{"x":0,"y":0.25,"z":3}})"});
}

// A list reply of `count` names, each `width` characters long.
std::string list_reply(const std::string& service, int count, size_t width, std::vector<std::string>* names) {
    // Also appends each generated name to *names without clearing it, so a caller that reuses the
    // vector must empty it first. Names are padded with x: for width 20, "frame_7" gets 13 of
    // them. A width below the length of the number text would cut names and make them collide.
    std::string frames;
    for (int i = 0; i < count; ++i) {
        std::string name = "frame_" + std::to_string(i);
        name.resize(width, 'x');
        names->push_back(name);
        frames += std::string(i ? "," : "") + R"({"name":")" + name + "\"}";
    }
    return reply(service, ",\"frames\":[" + frames + "]");
}

// Each entry takes 31 bytes, so 100 entries with 99 commas make 3199, and the surrounding object
// brings the line to 3263 bytes. The two size assertions keep the test meaningful if the reply
// text changes: long, yet within the buffer.
TEST_F(FramesTest, ListOfOneHundredNamesArrivesWhole) {
    std::vector<std::string> names;
    const std::string text = list_reply("left_get_all_tool_frame", 100, 20, &names);
    ASSERT_GT(text.size(), 3000u);
    ASSERT_LT(text.size(), 4095u);
    fc_.on("left_get_all_tool_frame", Response::line(text));
    char** list = nullptr;
    int count = 0;
    ASSERT_TRUE(zelto_get_all_tool_frames(handle_, ZELTO_ARM_LEFT, &list, &count));
    ASSERT_EQ(count, 100);
    for (int i = 0; i < count; ++i) EXPECT_EQ(list[i], names[i]);
    zelto_free_string_array(list, count);
}

// Names of 40 characters bring the line to 5264 bytes. The call must fail and leave list and count
// as they were, and the same handle must still work for the next request.
TEST_F(FramesTest, ListTooLongForTheReplyBufferFailsCleanly) {
    std::vector<std::string> names;
    const std::string text = list_reply("right_get_all_work_frame", 100, 40, &names);
    ASSERT_GT(text.size(), 4095u);
    fc_.on("right_get_all_work_frame", Response::line(text));
    // list points at a local variable, so any write to it is noticed. Nothing may be freed here
    // while it still holds that address.
    char* sentinel_entry = nullptr;
    char** list = &sentinel_entry;
    int count = 7;
    EXPECT_FALSE(zelto_get_all_work_frames(handle_, ZELTO_ARM_RIGHT, &list, &count));
    EXPECT_EQ(list, &sentinel_entry);
    EXPECT_EQ(count, 7);

    // The largest reply that fits, with its terminating zero, is still taken.
    names.clear();
    std::string fits = list_reply("right_get_all_work_frame", 1, 20, &names);
    // One more character in the name is one more byte in the reply. The 20-character version is 96
    // bytes, so 3999 more give a name of 4019 characters and a line of exactly 4095.
    const size_t padding = 4095 - fits.size();
    names.clear();
    fits = list_reply("right_get_all_work_frame", 1, 20 + padding, &names);
    ASSERT_EQ(fits.size(), 4095u);
    fc_.on("right_get_all_work_frame", Response::line(fits));
    ASSERT_TRUE(zelto_get_all_work_frames(handle_, ZELTO_ARM_RIGHT, &list, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], names[0]);
    zelto_free_string_array(list, count);
}

// p and e are shared by all three parts and stay zero throughout. The is_reply_pose checks depend
// on that, so a step that fills the pose cannot be put between them.
TEST_F(FramesTest, CurrentFrameNameHandling) {
    const std::string service = "left_get_current_tool_frame";
    zelto_position_t p{};
    zelto_euler_t e{};

    // Refused, yet the name is handed out and must be released by the caller.
    fc_.on(service, Response::line(reply(service, std::string(R"(,"name":"old")") + kPoseMembers, false)));
    char* name = nullptr;
    EXPECT_FALSE(zelto_get_current_tool_frame(handle_, ZELTO_ARM_LEFT, &name, &p, &e));
    // Stops the test on a null name, which the string comparison and the free below should not be
    // reached with.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "old");
    EXPECT_FALSE(is_reply_pose(p, e));
    std::free(name);

    // Without a name output the pose is left alone, but the call succeeds.
    fc_.on(service, Response::line(reply(service, std::string(R"(,"name":"tcp")") + kPoseMembers)));
    EXPECT_TRUE(zelto_get_current_tool_frame(handle_, ZELTO_ARM_LEFT, nullptr, &p, &e));
    EXPECT_FALSE(is_reply_pose(p, e));

    // A reply cut by the 1024-byte buffer is unreadable; the name is not written.
    const std::string long_name(1100, 'n');
    fc_.on(service, Response::line(reply(service, R"(,"name":")" + long_name + "\"" + kPoseMembers)));
    char sentinel = 0;
    name = &sentinel;
    // name points at a stack variable during this call, so it must not be freed afterwards. An
    // unchanged pointer proves that no name was handed out.
    EXPECT_FALSE(zelto_get_current_tool_frame(handle_, ZELTO_ARM_LEFT, &name, &p, &e));
    EXPECT_EQ(name, &sentinel);
}

// Here success is the string "true" rather than a boolean, and euler is absent. The position in
// the reply is complete, so the -1 presets would reveal outputs being filled before the reply was
// accepted.
TEST_F(FramesTest, UnreadableReplyFailsWithoutWritingOutputs) {
    fc_.on("left_get_tool_frame",
           Response::line(R"({"service":"left_get_tool_frame","success":"true","position":{"x":1,"y":2,"z":3}})"));
    zelto_position_t p = {-1, -1, -1};
    zelto_euler_t e = {-1, -1, -1};
    EXPECT_FALSE(zelto_get_tool_frame(handle_, ZELTO_ARM_LEFT, "tcp", &p, &e));
    EXPECT_EQ(p.x, -1);
    EXPECT_EQ(e.x, -1);
}

}  // namespace
