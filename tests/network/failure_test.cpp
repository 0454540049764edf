// Failure kinds and reasons, follow refusals and command-only connections
// against the fake controller.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "timing.h"
#include "connected_test.h"
#include "fake_controller.h"
#include "texts/error_texts.h"
#include "transport/registry.h"
#include "zelto_api.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Response;

const std::string kAddress = zelto::testing::test_address();
const double kJoints[7] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
const double kUpper[7] = {1, 1, 1, 1, 1, 1, 1};
const double kLower[7] = {-1, -1, -1, -1, -1, -1, -1};

// Fills the record with 0x5a before reading it, so a field the library leaves unwritten shows up
// as rubbish and not as a plausible zero or empty text. Uses EXPECT because ASSERT cannot stand in
// a function that returns a value. Call it on the thread that made the call in question, before
// that thread makes another.
zelto_failure_t failure_of(zelto_handle_t* handle) {
    zelto_failure_t failure;
    std::memset(&failure, 0x5a, sizeof failure);
    EXPECT_TRUE(zelto_get_failure(handle, &failure));
    return failure;
}

// Splices rest in unescaped right after false, so it must be empty or begin with a comma and be
// valid JSON itself. With service "a" and rest ,"error":"No" the result is
// {"service":"a","success":false,"error":"No"}.
std::string refusal(const std::string& service, const std::string& rest) {
    return "{\"service\":\"" + service + "\",\"success\":false" + rest + "}";
}

using zelto::testing::eventually;

class FailureTest : public zelto::testing::ConnectedTest {
protected:
    FailureTest() : ConnectedTest(kAddress) {}

    // The ordinary request that most of these tests use to provoke an outcome. It waits for a
    // reply named "left_set_joint_limit", so that is the service to script before calling it.
    bool set_limits() { return zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, kUpper, kLower); }
};

TEST(FailureKinds, NamesAreStableAndNeverNull) {
    // The kinds are held as plain numbers so that 12 and -1 can be listed too; any value without a
    // name must read as "unknown" and not as null.
    const std::vector<std::pair<int, const char*>> names = {
        {ZELTO_FAILURE_NONE, "none"},
        {ZELTO_FAILURE_REFUSED, "refused"},
        {ZELTO_FAILURE_TIMEOUT, "timeout"},
        {ZELTO_FAILURE_CONNECTION, "connection"},
        {ZELTO_FAILURE_SEND, "send"},
        {ZELTO_FAILURE_BAD_ARGUMENT, "bad argument"},
        {ZELTO_FAILURE_OUT_OF_LIMITS, "out of limits"},
        {ZELTO_FAILURE_NOT_FINITE, "not finite"},
        {ZELTO_FAILURE_TOO_LONG, "too long"},
        {ZELTO_FAILURE_BAD_REPLY, "bad reply"},
        {ZELTO_FAILURE_INTERRUPTED, "interrupted"},
        {ZELTO_FAILURE_NOT_SENT, "not sent"},
        {12, "unknown"},
        {-1, "unknown"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_STREQ(zelto_failure_kind_name(static_cast<zelto_failure_kind_t>(kind)), name) << kind;
    }
}

TEST(FailureKinds, UnregisteredHandlesReadAsNotInitialized) {
    zelto_failure_t failure{};
    // Without a record to fill the call can only return false, whatever the handle.
    EXPECT_FALSE(zelto_get_failure(nullptr, nullptr));
    // Built by hand with an id that no zelto_init gave out in this test. It must be treated like a
    // null handle, so a plausible id is not enough to count as registered.
    zelto_handle_t stranger{3};
    for (zelto_handle_t* handle : {static_cast<zelto_handle_t*>(nullptr), &stranger}) {
        // True means that the record was filled, not that the handle is good; the kind and reason
        // say what is wrong with it. The follow refusals below differ and return false for such a
        // handle.
        ASSERT_TRUE(zelto_get_failure(handle, &failure));
        EXPECT_EQ(failure.kind, ZELTO_FAILURE_CONNECTION);
        EXPECT_STREQ(failure.reason, zelto::texts::kNotInitialized);
    }
    zelto_follow_refusals_t refusals{};
    EXPECT_FALSE(zelto_get_follow_refusals(&stranger, ZELTO_ARM_LEFT, &refusals));
}

// The reason of a refusal comes from the reply; the last-error text stays.
TEST_F(FailureTest, RefusalReasonIsTakenFromTheReply) {
    struct Case {
        const char* label;
        // Raw JSON appended after the success member, in the form refusal() expects.
        std::string rest;
        std::string reason;
    };
    const std::string long_text(400, 'r');
    // An "error" member wins even when it is not a text: 42 gives an empty reason, and "message"
    // is not used in its place. Reasons hold at most 255 bytes. With 254 bytes before it a
    // three-byte character would end at 257 and is dropped whole; with 252 it ends at exactly 255
    // and stays.
    const std::vector<Case> cases = {
        {"error text", ",\"error\":\"Arm is not enabled\",\"message\":\"ignored\"", "Arm is not enabled"},
        {"message only", ",\"message\":\"Emergency stop is active\"", "Emergency stop is active"},
        {"error not a text", ",\"error\":42,\"message\":\"not used\"", ""},
        {"neither", "", ""},
        {"too long is cut", ",\"error\":\"" + long_text + "\"", long_text.substr(0, 255)},
        // 254 bytes and a three-byte character: the cut keeps no half of it.
        {"cut before a split character", ",\"error\":\"" + long_text.substr(0, 254) + "\xe2\x82\xac\"",
         long_text.substr(0, 254)},
        {"a character that fits is kept", ",\"error\":\"" + long_text.substr(0, 252) + "\xe2\x82\xac\"",
         long_text.substr(0, 252) + "\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        fc_.on("left_set_joint_limit", Response::line(refusal("left_set_joint_limit", c.rest)));
        EXPECT_FALSE(set_limits()) << c.label;
        const zelto_failure_t failure = failure_of(handle_);
        EXPECT_EQ(failure.kind, ZELTO_FAILURE_REFUSED) << c.label;
        EXPECT_EQ(std::string(failure.reason), c.reason) << c.label;
        EXPECT_STREQ(zelto_get_last_error(handle_), "") << c.label;
    }
}

// A reply longer than the call's 1024-byte buffer is cut there, as always;
// the record says what the whole reply said, not that the cut is not JSON.
TEST_F(FailureTest, ReplyLongerThanTheBufferIsTooLongOrAFullRefusal) {
    struct Case {
        const char* label;
        std::string reply;
        zelto_failure_kind_t kind;
        std::string reason;
    };
    // Longer than the 1024-byte buffer by itself, so a reply containing all of it is certain to be
    // cut.
    const std::string error(1500, 'e');
    const std::string service = "left_set_joint_limit";
    // Comes to 1159 bytes: 57 before the note's text, 1100 of it and 2 to close. The first row
    // expects that number in the reason.
    const std::string success =
        "{\"service\":\"" + service + "\",\"success\":true,\"note\":\"" + std::string(1100, 'y') + "\"}";
    // The first row says success true and the call still returns false, so ZELTO_FAILURE_TOO_LONG
    // does not mean the controller refused. The last row is 961 bytes and fits, yet its reason is
    // shortened to 255 as well: the reason's limit is separate from the buffer's.
    const std::vector<Case> cases = {
        {"success", success, ZELTO_FAILURE_TOO_LONG,
         "The reply (" + std::to_string(success.size()) + " bytes) was longer than the call's buffer (1024 bytes)"},
        {"refusal", refusal(service, ",\"error\":\"" + error + "\""), ZELTO_FAILURE_REFUSED, error.substr(0, 255)},
        {"no success member", "{\"service\":\"" + service + "\",\"note\":\"" + error + "\"}", ZELTO_FAILURE_BAD_REPLY,
         zelto::texts::kReplyIncomplete},
        {"fits the buffer", refusal(service, ",\"error\":\"" + error.substr(0, 900) + "\""), ZELTO_FAILURE_REFUSED,
         error.substr(0, 255)},
    };
    for (const Case& c : cases) {
        fc_.on(service, Response::line(c.reply));
        EXPECT_FALSE(set_limits()) << c.label;
        const zelto_failure_t failure = failure_of(handle_);
        // Compares the names and not the numbers, so a mismatch is reported in words.
        EXPECT_STREQ(zelto_failure_kind_name(failure.kind), zelto_failure_kind_name(c.kind)) << c.label;
        EXPECT_EQ(std::string(failure.reason), c.reason) << c.label;
    }

    // Any family reads the same way: a controller-info reply of 1,100 bytes.
    fc_.on("get_controller_info", Response::line("{\"service\":\"get_controller_info\",\"success\":true,"
                                                 "\"robot_model\":\"" +
                                                 std::string(1040, 'm') + "\"}"));
    char* model = nullptr;
    char* version = nullptr;
    EXPECT_FALSE(zelto_get_controller_info(handle_, &model, &version));
    EXPECT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_TOO_LONG);
    // The reply said success and carried a model, but a cut reply hands out nothing, so there is
    // nothing to free.
    EXPECT_EQ(model, nullptr);
}

// One operation of each family: a refusal carries the controller's reason.
TEST_F(FailureTest, EveryFamilyRecordsTheControllersReason) {
    const zelto_position_t position{0.1, 0.2, 0.3};
    const zelto_euler_t euler{0, 0, 0};
    const uint8_t bytes[10] = {};
    double out[7] = {};
    // Serves any call below that looks up the joint limits before sending its own request. Left
    // unanswered, such a lookup would time out and hide the refusal the row expects.
    fc_.on("left_get_joint_limit",
           Response::line("{\"service\":\"left_get_joint_limit\",\"success\":true,"
                          "\"upper_limits\":[1,1,1,1,1,1,1],\"lower_limits\":[-1,-1,-1,-1,-1,-1,-1]}"));
    struct Case {
        // Must be the name the call really sends, because the refusal is scripted under it; with a
        // wrong name the call would time out and the kind would not match.
        const char* service;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"right_enable_arm", [&] { return zelto_enable_arm(handle_, ZELTO_ARM_RIGHT, true); }},
        {"left_emergency_stop", [&] { return zelto_emergency_stop(handle_, ZELTO_ARM_LEFT, false); }},
        {"get_controller_info",
         [&] {
             // Not freed, because the scripted refusal leaves both pointers null. The frame list
             // further down relies on the same rule.
             char* model = nullptr;
             char* version = nullptr;
             return zelto_get_controller_info(handle_, &model, &version);
         }},
        {"left_movej", [&] { return zelto_move_joint(handle_, ZELTO_ARM_LEFT, kJoints, 0.5, 0.5, true); }},
        {"left_movel", [&] { return zelto_move_linear(handle_, ZELTO_ARM_LEFT, &position, nullptr, 0.5, 0.5, false); }},
        {"left_set_tesk_hand_position", [&] { return zelto_tesk_set_position(handle_, ZELTO_ARM_LEFT, bytes); }},
        {"left_ik", [&] { return zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, kJoints, &position, &euler, out); }},
        {"right_get_default_joint_limit",
         [&] { return zelto_get_default_joint_limit(handle_, ZELTO_ARM_RIGHT, out, out); }},
        {"left_get_tool_frame", [&] { return zelto_get_tool_frame(handle_, ZELTO_ARM_LEFT, "t", nullptr, nullptr); }},
        {"left_set_work_frame", [&] { return zelto_set_work_frame(handle_, ZELTO_ARM_LEFT, "w", &position, &euler); }},
        {"right_get_all_work_frame",
         [&] {
             char** list = nullptr;
             int count = 0;
             return zelto_get_all_work_frames(handle_, ZELTO_ARM_RIGHT, &list, &count);
         }},
    };
    for (const Case& c : cases) {
        // Different for each service, so a reason left over from the row before cannot pass for
        // this one.
        const std::string reason = std::string("No ") + c.service;
        fc_.on(c.service, Response::line(refusal(c.service, ",\"error\":\"" + reason + "\"")));
        EXPECT_FALSE(c.call()) << c.service;
        const zelto_failure_t failure = failure_of(handle_);
        EXPECT_EQ(failure.kind, ZELTO_FAILURE_REFUSED) << c.service;
        EXPECT_EQ(std::string(failure.reason), reason) << c.service;
    }
    EXPECT_STREQ(zelto_get_last_error(handle_), "");
}

TEST_F(FailureTest, NullArgumentsAreRefusedLocallyAsBadArguments) {
    // Answers every service with success. A call that wrongly sent its request would then find a
    // willing controller and show up as a true result or as an extra request.
    fc_.set_fallback([](const zelto::testing::Request& r) { return Response::success(r.service); });
    const std::vector<std::function<bool()>> calls = {
        [&] { return zelto_move_joint(handle_, ZELTO_ARM_LEFT, nullptr, 0.5, 0.5, false); },
        [&] { return zelto_joint_follow(handle_, ZELTO_ARM_LEFT, nullptr); },
        [&] { return zelto_get_controller_info(handle_, nullptr, nullptr); },
        [&] { return zelto_pava_set_effort(handle_, ZELTO_ARM_LEFT, nullptr); },
        [&] { return zelto_set_tool_frame(handle_, ZELTO_ARM_LEFT, "t", nullptr, nullptr); },
        [&] { return zelto_get_joint_limit(handle_, ZELTO_ARM_LEFT, nullptr, nullptr); },
        [&] { return zelto_get_current_state(handle_, nullptr); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // A successful call sets the record back to ZELTO_FAILURE_NONE. Without it, the bad
        // argument recorded by the previous row would satisfy the checks even if this row recorded
        // nothing.
        ASSERT_TRUE(zelto_clear_errors(handle_));
        ASSERT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_NONE);
        EXPECT_FALSE(calls[i]()) << i;
        const zelto_failure_t failure = failure_of(handle_);
        EXPECT_EQ(failure.kind, ZELTO_FAILURE_BAD_ARGUMENT) << i;
        // The wording is left open; the reason only has to say something.
        EXPECT_STRNE(failure.reason, "") << i;
    }
    // Only the markers reached the controller.
    for (const auto& request : fc_.requests()) EXPECT_EQ(request.service, "clear_errors");
}

TEST_F(FailureTest, SuccessClearsARefusal) {
    fc_.on("left_set_joint_limit",
           Response::line(refusal("left_set_joint_limit", ",\"error\":\"Arm is not enabled\"")));
    ASSERT_FALSE(set_limits());
    ASSERT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_REFUSED);
    fc_.succeed("left_set_joint_limit");
    // The record describes the latest call, not the latest failure, so a success must wipe both
    // the kind and the reason of the refusal before it.
    ASSERT_TRUE(set_limits());
    const zelto_failure_t failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_NONE);
    EXPECT_STREQ(failure.reason, "");
}

// Two threads share a handle: one is refused over and over, the other
// succeeds; after every call each reads its own outcome, never the other's.
TEST_F(FailureTest, EachThreadSeesOnlyItsOwnCalls) {
    // The two arms have different service names, so the fake can refuse one thread and satisfy the
    // other at the same moment on one connection.
    fc_.on("left_set_joint_limit", Response::line(refusal("left_set_joint_limit", ",\"error\":\"No\"")));
    fc_.succeed("right_set_joint_limit");
    constexpr int kCalls = 50;
    // Each counter is written by one thread only, and this one is read after the join, so neither
    // has to be atomic.
    int refused_seen = 0;
    int success_seen = 0;
    std::thread refused([&] {
        for (int i = 0; i < kCalls; ++i) {
            zelto_failure_t failure{};
            const bool done = zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, kUpper, kLower);
            zelto_get_failure(handle_, &failure);
            // Adds 1 only when the return value, the kind and the reason all belong to this
            // thread's refusal. One outcome leaking over from the other thread leaves the total
            // below 50.
            refused_seen += !done && failure.kind == ZELTO_FAILURE_REFUSED && std::strcmp(failure.reason, "No") == 0;
        }
    });
    for (int i = 0; i < kCalls; ++i) {
        zelto_failure_t failure{};
        const bool done = zelto_set_joint_limit(handle_, ZELTO_ARM_RIGHT, kUpper, kLower);
        zelto_get_failure(handle_, &failure);
        success_seen += done && failure.kind == ZELTO_FAILURE_NONE && failure.reason[0] == '\0';
    }
    refused.join();
    EXPECT_EQ(refused_seen, kCalls);
    EXPECT_EQ(success_seen, kCalls);
}

TEST_F(FailureTest, NewConnectionAtTheSamePositionStartsClean) {
    fc_.on("left_set_joint_limit", Response::line(refusal("left_set_joint_limit", ",\"error\":\"No\"")));
    // Leaves a refusal in this thread's record, which the new connection must not inherit even
    // though it is the same thread that asks.
    ASSERT_FALSE(set_limits());
    ASSERT_TRUE(zelto_disconnect(handle_));
    // Stored back in handle_ so that the fixture is not left holding the handle that was just
    // disconnected.
    handle_ = zelto_init(kAddress.c_str());
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_NONE);
}

// Failures the library detects itself: the same text as the last error.
TEST_F(FailureTest, LocalAndTransportFailuresCarryTheLibraryText) {
    // A single bad value among the seven is enough to have the whole move rejected.
    const double nan_joints[7] = {0, NAN, 0, 0, 0, 0, 0};
    EXPECT_FALSE(zelto_move_joint(handle_, ZELTO_ARM_LEFT, nan_joints, 0.5, 0.5, false));
    zelto_failure_t failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_NOT_FINITE);
    EXPECT_STREQ(failure.reason, zelto::texts::kNotFinite);

    // A name of 3000 characters makes the request too long to build. The kind is the same as for
    // an overlong reply, so only the reason tells which side was too long.
    const std::string long_name(3000, 'n');
    const zelto_position_t position{0, 0, 0};
    const zelto_euler_t euler{0, 0, 0};
    EXPECT_FALSE(zelto_set_tool_frame(handle_, ZELTO_ARM_LEFT, long_name.c_str(), &position, &euler));
    failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_TOO_LONG);
    EXPECT_STREQ(failure.reason, zelto::texts::kRequestTooLong);

    // Forward kinematics checks the joints against the limits the controller reports, so these
    // must be scripted first. The limit is 1 and the first joint below is 2, which gives out of
    // limits and not a time-out.
    fc_.on("left_get_joint_limit",
           Response::line("{\"service\":\"left_get_joint_limit\",\"success\":true,"
                          "\"upper_limits\":[1,1,1,1,1,1,1],\"lower_limits\":[-1,-1,-1,-1,-1,-1,-1]}"));
    const double outside[7] = {2, 0, 0, 0, 0, 0, 0};
    zelto_euler_t fk_euler{};
    zelto_position_t fk_position{};
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, outside, &fk_position, &fk_euler));
    failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_OUT_OF_LIMITS);
    EXPECT_STREQ(failure.reason, zelto::texts::kOutOfLimit);

    // A reply with the right name but no success member is neither a refusal nor silence, hence
    // its own kind.
    fc_.on("left_set_joint_limit", Response::line("{\"service\":\"left_set_joint_limit\"}"));
    EXPECT_FALSE(set_limits());
    EXPECT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_BAD_REPLY);
}

TEST_F(FailureTest, SilentControllerTimesOutAndAClosedOneIsAConnectionFailure) {
    // The time-out has to be tried first, while the connection still lives; after the close below
    // every call here fails as a connection failure.
    EXPECT_FALSE(set_limits());  // unscripted: no answer
    zelto_failure_t failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_TIMEOUT);
    EXPECT_STREQ(failure.reason, zelto::texts::kTimeout);

    // The fake closes the connection in place of an answer, so the loss hits a call that is
    // already waiting. It must be reported as a lost connection and not as a time-out.
    fc_.on("left_set_joint_limit", Response::close());
    EXPECT_FALSE(set_limits());
    failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_CONNECTION);
    EXPECT_STREQ(failure.reason, zelto::texts::kNotConnected);
    // The lost handle stays registered; later calls fail as connection failures too.
    EXPECT_FALSE(set_limits());
    EXPECT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_CONNECTION);
}

TEST_F(FailureTest, SendThatFailsIsASendFailure) {
    // With the write side shut, every send fails with EPIPE.
    fc_.keep_half_closed(true);
    // Reaches past the public interface to the library's own socket. Ids count from 1 and the list
    // from 0, hence the minus one.
    ASSERT_EQ(shutdown(gHandleList[__atomic_load_n(&handle_->id, __ATOMIC_ACQUIRE) - 1]->fd, SHUT_WR), 0);
    EXPECT_FALSE(set_limits());
    const zelto_failure_t failure = failure_of(handle_);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_SEND);
    // The reason is the library's prefix followed by the system's text for EPIPE.
    EXPECT_EQ(std::string(failure.reason), std::string(zelto::texts::kSendFailedPrefix) + "Broken pipe");
}

TEST_F(FailureTest, FollowRefusalsAreCountedPerArmWithTheLatestReason) {
    // These three answers are used up one by one, in order: refused, accepted, refused. The
    // accepted one in the middle shows that a success neither adds to the count nor resets it.
    fc_.expect("left_joint_follow", Response::line(refusal("left_joint_follow", ",\"error\":\"Arm 1\"")));
    fc_.expect("left_joint_follow", Response::success("left_joint_follow"));
    fc_.expect("left_joint_follow", Response::line(refusal("left_joint_follow", ",\"error\":\"Arm 3\"")));
    // A follow call returns true once its request is sent, so even the refused ones pass here. The
    // refusals surface only in the counter.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_LEFT, kJoints));
    ASSERT_TRUE(fc_.wait_for_steps());
    ASSERT_TRUE(fc_.wait_for_writes());
    zelto_follow_refusals_t left{};
    // The fake having written its replies does not mean the library has read them yet, so the
    // count is polled. The last poll also fills left for the checks below.
    EXPECT_TRUE(
        eventually([&] { return zelto_get_follow_refusals(handle_, ZELTO_ARM_LEFT, &left) && left.count == 2; }));
    EXPECT_EQ(left.count, 2u);
    EXPECT_STREQ(left.reason, "Arm 3");
    zelto_follow_refusals_t right{};
    // Needs no polling, since nothing was ever sent for the right arm and its count must still be
    // 0.
    ASSERT_TRUE(zelto_get_follow_refusals(handle_, ZELTO_ARM_RIGHT, &right));
    EXPECT_EQ(right.count, 0u);
    EXPECT_STREQ(right.reason, "");
    // The follow calls themselves stay send-only successes.
    EXPECT_EQ(failure_of(handle_).kind, ZELTO_FAILURE_NONE);
}

// Only the four follow services are counted, each for its own arm; a name
// that merely starts or ends like one is an ordinary reply.
TEST_F(FailureTest, OnlyTheFollowNamesCountAsFollowRefusals) {
    fc_.succeed("left_set_joint_limit");
    std::string lines;
    // Three of the seven names are follow services: one for the left arm, two for the right. The
    // others have something added, lack the arm or name an arm that does not exist.
    for (const char* name : {"right_pose_follow", "left_pose_follow", "right_joint_follow", "left_joint_follow_x",
                             "joint_follow", "middle_pose_follow", "right_pose_follows"}) {
        // Each line gives its own name as the reason, so the stored reason shows which line was
        // counted last.
        lines += refusal(name, ",\"error\":\"" + std::string(name) + "\"") + "\n";
    }
    fc_.send_to_all(lines);
    // Its reply comes behind the lines above on the same stream.
    ASSERT_TRUE(set_limits());
    zelto_follow_refusals_t left{};
    zelto_follow_refusals_t right{};
    // One read is enough here: the reply just received came behind all seven lines, so they have
    // been handled by now.
    ASSERT_TRUE(zelto_get_follow_refusals(handle_, ZELTO_ARM_LEFT, &left));
    ASSERT_TRUE(zelto_get_follow_refusals(handle_, ZELTO_ARM_RIGHT, &right));
    EXPECT_EQ(left.count, 1u);
    EXPECT_STREQ(left.reason, "left_pose_follow");
    // "right_pose_follow" and "right_joint_follow" make two, and the later one supplies the
    // reason. A 3 would mean that "right_pose_follows" was counted as well.
    EXPECT_EQ(right.count, 2u);
    EXPECT_STREQ(right.reason, "right_joint_follow");
}

TEST(CommandOnly, CarriesCommandsButNeverTakesTheStateStream) {
    // Sets up its own fake because the fixture would already hold a connection of its own, and the
    // hello counts below must start from 0.
    FakeController fc(kAddress);
    zelto_handle_t* commands = zelto_init_command_only(kAddress.c_str());
    ASSERT_NE(commands, nullptr);
    fc.succeed("left_set_joint_limit");
    EXPECT_TRUE(zelto_set_joint_limit(commands, ZELTO_ARM_LEFT, kUpper, kLower));
    // Checked after a complete request and reply, so a hello sent on connecting would have had
    // time to arrive.
    EXPECT_EQ(fc.hello_count(), 0u);

    zelto_handle_t* watcher = zelto_init(kAddress.c_str());
    ASSERT_NE(watcher, nullptr);
    // The state is sent only once the watcher has said hello, since by then the fake knows a
    // connection that takes the stream.
    ASSERT_TRUE(fc.wait_for_hello());
    fc.send_state("{\"timestamp\":75}");
    zelto_full_state_t state{};
    // Arrival is not tied to any call, so it is polled. The timestamp 75 cannot be confused with a
    // state that is still all zeros.
    EXPECT_TRUE(eventually([&] { return zelto_get_current_state(watcher, &state) && state.timestamp == 75; }));
    zelto_full_state_t untouched;
    // The fill proves that the call writes the state: returning true without touching it would
    // leave 0x5a behind. Reading it after the watcher has received its state shows that the
    // command-only handle got none of it.
    std::memset(&untouched, 0x5a, sizeof untouched);
    ASSERT_TRUE(zelto_get_current_state(commands, &untouched));
    const zelto_full_state_t zeros{};
    EXPECT_EQ(std::memcmp(&untouched, &zeros, sizeof zeros), 0);
    // Still one hello, the watcher's. Neither the command nor reading the state made the
    // command-only connection ask for the stream.
    EXPECT_EQ(fc.hello_count(), 1u);
    zelto_cleanup();
}

}  // namespace
