// Moves and follow targets against the fake controller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "timing.h"
#include "connected_test.h"
#include "fake_controller.h"
#include "owned_text.h"
#include "texts/error_texts.h"
#include "zelto_api.h"

namespace {

using zelto::testing::Clock;
using zelto::testing::FakeController;
using zelto::testing::milliseconds;
using zelto::testing::ms_since;
using zelto::testing::Response;

const std::string kAddress = zelto::testing::test_address();
// These constants also stand as literal text in the expected lines of move_cases(): 0.5 must come
// out as 0.5 and a whole value as 0 or -1, without a decimal point. Change a number here and those
// texts must change with it.
const double kJoints[7] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
const zelto_position_t kPosition{0.3, -0.2, 0.5};
const zelto_euler_t kEuler{3.14, 0, 1.57};

// Splices rest in as it stands, so it must be complete JSON members with no leading comma. With
// the default, reply("left_movej") gives {"service":"left_movej","success":true}. No newline is
// added.
std::string reply(const std::string& service, const std::string& rest = "\"success\":true") {
    return "{\"service\":\"" + service + "\"," + rest + "}";
}

// Uses the connected handle_ and the fake controller fc_ inherited from the base. A test scripts
// answers with fc_.on(), calls the library through handle_, then compares what the controller
// recorded.
class MotionTest : public zelto::testing::ConnectedTest {
protected:
    MotionTest() : ConnectedTest(kAddress) {}

    // Proves that nothing reached the controller before: the marker is the
    // first and only line it saw.
    void expect_only_marker_sent() {
        ASSERT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_RIGHT, kJoints));
        // Sent after everything under test, so it arrives after it too.
        ASSERT_TRUE(fc_.wait_for_requests(1));
        const auto requests = fc_.requests();
        // ASSERT leaves only this helper, not the calling test, but it does keep requests[0] from
        // being read when the list is empty.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].service, "right_joint_follow");
    }
};

// service is both the name the reply is registered under and the label of a failure; line is the
// exact text expected on the wire, without its newline, so member order and number format count.
struct MoveCase {
    const char* service;
    std::function<bool(zelto_handle_t*)> call;
    const char* line;
};

// Built once on the first call and shared after that. The calls capture nothing and point only at
// file constants, so they stay valid for any handle passed in. The left_movel case passes no Euler
// angles, and its line must then lack the "euler" member altogether rather than carry a null or
// zeros.
const std::vector<MoveCase>& move_cases() {
    static const std::vector<MoveCase> cases = {
        {"left_movej", [](zelto_handle_t* h) { return zelto_move_joint(h, ZELTO_ARM_LEFT, kJoints, 0.5, 0.5, true); },
         R"({"service":"left_movej","joints":[0,0.5,-1,1.2,0,0.3,0],"speed":0.5,"acce":0.5,"block":true})"},
        {"right_movejp",
         [](zelto_handle_t* h) { return zelto_move_pose(h, ZELTO_ARM_RIGHT, &kPosition, &kEuler, 0.2, 0.1, false); },
         R"({"service":"right_movejp","position":{"x":0.3,"y":-0.2,"z":0.5},"euler":{"x":3.14,"y":0,"z":1.57},"speed":0.2,"acce":0.1,"block":false})"},
        {"left_movel",
         [](zelto_handle_t* h) { return zelto_move_linear(h, ZELTO_ARM_LEFT, &kPosition, nullptr, 0.2, 0.1, false); },
         R"({"service":"left_movel","position":{"x":0.3,"y":-0.2,"z":0.5},"speed":0.2,"acce":0.1,"block":false})"},
        {"right_movel",
         [](zelto_handle_t* h) {
             // The arm is given as the raw value 2, and the expected line shows that it must go
             // out under a right_ name.
             return zelto_move_linear(h, static_cast<zelto_arm_t>(2), &kPosition, &kEuler, 1, 1, true);
         },
         R"({"service":"right_movel","position":{"x":0.3,"y":-0.2,"z":0.5},"euler":{"x":3.14,"y":0,"z":1.57},"speed":1,"acce":1,"block":true})"},
    };
    return cases;
}

TEST_F(MotionTest, MovesSendTheirTextAndSucceedOnTheReplyOfTheirOwnService) {
    // Each service is answered only under its own name, after a decoy reply
    // for another service, so a move that awaited a wrong name would fail.
    for (const auto& c : move_cases()) {
        fc_.on(c.service, Response{{{reply("left_decoy") + "\n", 0}, {reply(c.service) + "\n", 20}}, false});
    }
    for (const auto& c : move_cases()) {
        // Drops the previous move's line, so that the single line checked below belongs to this
        // case.
        fc_.clear_requests();
        EXPECT_TRUE(c.call(handle_)) << c.service;
        const auto lines = fc_.lines();
        ASSERT_EQ(lines.size(), 1u) << c.service;
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST_F(MotionTest, NegativeOrUnreadableRepliesFailAndKeepTheLastError) {
    const double nan_joints[7] = {NAN, 0, 0, 0, 0, 0, 0};
    // Puts a known, non-empty text into the last error first. The comparisons below then notice
    // both an overwritten and a cleared text.
    ASSERT_FALSE(zelto_move_joint(handle_, ZELTO_ARM_LEFT, nan_joints, 1, 1, false));
    const std::string before = zelto_get_last_error(handle_);
    ASSERT_EQ(before, zelto::texts::kNotFinite);

    // Two plain refusals, with and without a message, then a success that is a string instead of a
    // boolean, then none at all. All carry the awaited service name, so each must end the move as
    // a failed reply; a timeout would show up as a changed last error.
    const char* replies[] = {
        R"({"service":"left_movej","success":false})",
        R"({"service":"left_movej","success":false,"message":"joint 2 unreachable"})",
        R"({"service":"left_movej","success":"true"})",
        R"({"service":"left_movej"})",
    };
    for (const char* text : replies) {
        fc_.on("left_movej", Response::line(text));
        EXPECT_FALSE(zelto_move_joint(handle_, ZELTO_ARM_LEFT, kJoints, 1, 1, false)) << text;
        EXPECT_EQ(zelto_get_last_error(handle_), before) << text;
    }
}

TEST_F(MotionTest, UnansweredMovesTimeOutAfterAboutOneSecondWithoutBlock) {
    // The three moves await different services, so they wait side by side.
    auto run = [](std::function<bool()> move) {
        // launch::async forces a thread per move. The default policy may defer the work until
        // get(), which would run the moves one after another. The stopwatch starts inside the
        // thread, so the order in which the futures are read below adds nothing to a measured
        // time.
        return std::async(std::launch::async, [move] {
            const zelto::testing::Stopwatch watch;
            const bool ok = move();
            return std::make_pair(ok, watch.elapsed());
        });
    };
    auto joint = run([this] { return zelto_move_joint(handle_, ZELTO_ARM_LEFT, kJoints, 1, 1, false); });
    auto pose = run([this] { return zelto_move_pose(handle_, ZELTO_ARM_LEFT, &kPosition, &kEuler, 1, 1, false); });
    auto line = run([this] { return zelto_move_linear(handle_, ZELTO_ARM_LEFT, &kPosition, nullptr, 1, 1, false); });
    for (auto* f : {&joint, &pose, &line}) {
        const auto [ok, elapsed] = f->get();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(zelto::testing::timed_out_at(elapsed, milliseconds(1000)));
    }
    // All three moves share this handle's last error, and each ends the same way, so it doesn't
    // matter which one wrote last.
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
    // Three recorded requests show that the moves failed while waiting, not by being refused
    // before the send.
    EXPECT_EQ(fc_.requests().size(), 3u);
}

TEST_F(MotionTest, BlockingMovesWaitWellBeyondOneSecond) {
    for (const char* service : {"left_movej", "right_movejp", "left_movel"}) {
        fc_.on(service, Response::line(reply(service), 2500));
    }
    // Answered after 2500 ms, past the 1000 ms bound of a move without block:
    // success shows the wait outlasted it.
    auto run = [](std::function<bool()> move) { return std::async(std::launch::async, move); };
    auto joint = run([this] { return zelto_move_joint(handle_, ZELTO_ARM_LEFT, kJoints, 1, 1, true); });
    auto pose = run([this] { return zelto_move_pose(handle_, ZELTO_ARM_RIGHT, &kPosition, nullptr, 1, 1, true); });
    auto line = run([this] { return zelto_move_linear(handle_, ZELTO_ARM_LEFT, &kPosition, &kEuler, 1, 1, true); });
    for (auto* f : {&joint, &pose, &line}) EXPECT_TRUE(f->get());
    EXPECT_EQ(fc_.requests().size(), 3u);
}

TEST_F(MotionTest, NonFiniteOrMissingTargetsAreRefusedBeforeSending) {
    const double nan = NAN;
    const double inf = INFINITY;
    // Copies the seven good joints and spoils one, index 0 to 6. The vector is returned by value;
    // the .data() pointers taken from it below stay valid because the temporary lives until the
    // end of the full call expression.
    auto joints_with = [](int index, double value) {
        std::vector<double> joints(kJoints, kJoints + 7);
        joints[index] = value;
        return joints;
    };
    struct Case {
        const char* label;
        std::function<bool(zelto_handle_t*)> call;
        bool non_finite;  // false: a missing pointer, which records nothing
    };
    const Case cases[] = {
        {"movej NaN joint",
         [&](zelto_handle_t* h) {
             return zelto_move_joint(h, ZELTO_ARM_LEFT, joints_with(3, nan).data(), 1, 1, false);
         },
         true},
        {"movej infinite speed",
         [&](zelto_handle_t* h) { return zelto_move_joint(h, ZELTO_ARM_LEFT, kJoints, inf, 1, false); }, true},
        {"movej -infinite acce",
         [&](zelto_handle_t* h) { return zelto_move_joint(h, ZELTO_ARM_LEFT, kJoints, 1, -inf, false); }, true},
        {"movejp NaN position",
         [&](zelto_handle_t* h) {
             // Only y is bad, so a check that looked at x alone would let this through. The Euler
             // cases spoil z, x and y in turn for the same reason.
             const zelto_position_t p{0.3, nan, 0.5};
             return zelto_move_pose(h, ZELTO_ARM_LEFT, &p, nullptr, 1, 1, false);
         },
         true},
        {"movejp infinite Euler",
         [&](zelto_handle_t* h) {
             const zelto_euler_t e{0, 0, inf};
             return zelto_move_pose(h, ZELTO_ARM_LEFT, &kPosition, &e, 1, 1, false);
         },
         true},
        {"movel NaN acce",
         [&](zelto_handle_t* h) { return zelto_move_linear(h, ZELTO_ARM_LEFT, &kPosition, &kEuler, 1, nan, false); },
         true},
        {"movel NaN Euler",
         [&](zelto_handle_t* h) {
             const zelto_euler_t e{nan, 0, 0};
             return zelto_move_linear(h, ZELTO_ARM_RIGHT, &kPosition, &e, 1, 1, false);
         },
         true},
        {"joint follow infinite joint",
         [&](zelto_handle_t* h) { return zelto_joint_follow(h, ZELTO_ARM_LEFT, joints_with(6, -inf).data()); }, true},
        {"pose follow NaN position",
         [&](zelto_handle_t* h) {
             return zelto_pose_follow(h, ZELTO_ARM_LEFT, {nan, 0, 0}, kEuler);
         },
         true},
        {"pose follow infinite Euler",
         [&](zelto_handle_t* h) {
             return zelto_pose_follow(h, ZELTO_ARM_LEFT, kPosition, {0, inf, 0});
         },
         true},
        {"movej null joints",
         [](zelto_handle_t* h) { return zelto_move_joint(h, ZELTO_ARM_LEFT, nullptr, 1, 1, false); }, false},
        {"movejp null position",
         [](zelto_handle_t* h) { return zelto_move_pose(h, ZELTO_ARM_LEFT, nullptr, &kEuler, 1, 1, false); }, false},
        {"movel null position",
         [](zelto_handle_t* h) { return zelto_move_linear(h, ZELTO_ARM_LEFT, nullptr, nullptr, 1, 1, false); }, false},
        {"joint follow null joints", [](zelto_handle_t* h) { return zelto_joint_follow(h, ZELTO_ARM_LEFT, nullptr); },
         false},
    };
    for (const auto& c : cases) {
        // A fresh handle starts with an empty last error, so each case shows
        // whether it wrote the refusal text itself.
        zelto_handle_t* h = zelto_init(kAddress.c_str());
        ASSERT_NE(h, nullptr) << c.label;
        EXPECT_FALSE(c.call(h)) << c.label;
        // A refused number must leave its text, while a missing pointer must leave the fresh
        // handle's error empty.
        EXPECT_STREQ(zelto_get_last_error(h), c.non_finite ? zelto::texts::kNotFinite : "") << c.label;
        // The registry tests allow five handles at once and there are fourteen cases, so each
        // handle has to be given back before the next round.
        zelto_disconnect(h);
    }
    expect_only_marker_sent();
}

TEST_F(MotionTest, FollowTargetsAreSentWithoutAwaitingAnAnswer) {
    // The controller never answers; each call still returns right after the send.
    const double zeros[7] = {0, 0, 0, 0, 0, 0, 0};
    const zelto::testing::Stopwatch watch;
    EXPECT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_LEFT, zeros));
    EXPECT_TRUE(zelto_pose_follow(handle_, ZELTO_ARM_RIGHT, {0.3, 0.1, 0.4}, {0, 1.5, 0}));
    EXPECT_LT(watch.elapsed(), milliseconds(1000)) << "shorter than any wait for a reply";
    ASSERT_TRUE(fc_.wait_for_requests(2));
    // Compares the raw bytes, so it also pins the newline that ends each request and the order of
    // the two calls.
    EXPECT_EQ(fc_.received_bytes(),
              "{\"service\":\"left_joint_follow\",\"joints\":[0,0,0,0,0,0,0]}\n"
              "{\"service\":\"right_pose_follow\",\"position\":{\"x\":0.3,\"y\":0.1,\"z\":0.4},"
              "\"euler\":{\"x\":0,\"y\":1.5,\"z\":0}}\n");
}

// The follow calls print without a tree; what they send must be exactly what
// the builders give, negative zero as 0 included.
TEST_F(MotionTest, FollowTargetsSendTheBuildersBytes) {
    using zelto::testing::take;
    // Values that are easy to print wrongly: negative zero, a sum that needs 17 digits, very small
    // and very large exponents, and 2147483648, one more than a 32-bit signed integer holds.
    const double joints[7] = {-0.0, 0.30000000000000004, -1e-300, 1e22, 3.141592653589793, -0.0, 2147483648.0};
    // In double arithmetic 0.1 + 0.2 is 0.30000000000000004, the same value as the second joint
    // above.
    const zelto_position_t position{-0.0, 0.1 + 0.2, -1.5e-7};
    const zelto_euler_t euler{1.5707963267948966, -0.0, 1e16};
    ASSERT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_LEFT, joints));
    ASSERT_TRUE(zelto_pose_follow(handle_, ZELTO_ARM_RIGHT, position, euler));
    ASSERT_TRUE(fc_.wait_for_requests(2));
    const std::string joint_text = take(zelto_create_joint_follow_request(ZELTO_ARM_LEFT, joints));
    // Checked separately because the comparison below would also pass if both sides printed -0.
    // Both negative zeros are followed by a comma, so "-0," finds either; "-1e-300," doesn't
    // contain it.
    EXPECT_EQ(joint_text.find("-0,"), std::string::npos) << joint_text;
    EXPECT_EQ(fc_.received_bytes(),
              joint_text + "\n" + take(zelto_create_pose_follow_request(ZELTO_ARM_RIGHT, position, euler)) + "\n");
}

TEST_F(MotionTest, FollowOnALostConnectionFails) {
    fc_.close_all();
    // The receive thread notices the close shortly; bounded wait for it.
    EXPECT_TRUE(zelto::testing::eventually([&] { return !zelto_joint_follow(handle_, ZELTO_ARM_LEFT, kJoints); }));
    // Runs once a joint follow has failed, so the loss is already known and this call must fail at
    // the first try.
    EXPECT_FALSE(zelto_pose_follow(handle_, ZELTO_ARM_LEFT, kPosition, kEuler));
}

// Starts a blocking move that the controller answers after 1500 ms.
class BlockingMoveTest : public MotionTest {
protected:
    // The answer is registered before the move starts, so the request can't arrive unscripted.
    // Waiting for that request makes the move the first recorded line, which is why the tests look
    // for their own request at index 1.
    void start_move() {
        fc_.on("left_movej", Response::line(reply("left_movej"), 1500));
        move_ = std::async(std::launch::async, [this] {
            const bool ok = zelto_move_joint(handle_, ZELTO_ARM_LEFT, kJoints, 0.5, 0.5, true);
            // Set only after the call has returned, so a false done_ means the move hasn't
            // finished.
            done_ = true;
            return ok;
        });
        ASSERT_TRUE(fc_.wait_for_requests(1));
        started_ = Clock::now();
    }
    // The move must still be waiting, and then succeed on its late answer.
    void finish_move() {
        // Has to come before get(), which blocks until the move ends and would make the check
        // pointless.
        EXPECT_FALSE(done_.load());
        EXPECT_TRUE(move_.get());
        // started_ is taken after the request was seen, when part of the 1500 ms may already have
        // passed; 1300 leaves 200 ms of slack for that.
        EXPECT_GE(ms_since(started_), 1300);
    }

    std::future<bool> move_;
    // Atomic because the move's thread writes it while the test thread reads it.
    std::atomic<bool> done_{false};
    Clock::time_point started_;
};

TEST_F(BlockingMoveTest, DoesNotHoldBackFollowTargetsStateReadsOrOtherRequests) {
    start_move();
    fc_.on("left_get_joint_limit",
           Response::line(
               reply("left_get_joint_limit",
                     R"("success":true,"upper_limits":[1,1,1,1,1,1,1],"lower_limits":[-1,-1,-1,-1,-1,-1,-1])")));
    fc_.send_state(R"({"timestamp":77})");

    EXPECT_TRUE(zelto_joint_follow(handle_, ZELTO_ARM_LEFT, kJoints));
    ASSERT_TRUE(fc_.wait_for_requests(2, 1000));
    EXPECT_EQ(fc_.requests()[1].service, "left_joint_follow");
    EXPECT_FALSE(done_.load());

    zelto_full_state_t state{};
    // At most 100 polls with 5 ms pauses, about half a second, which stays well inside the 1500 ms
    // the move is waiting. Reads made before the new state arrives must succeed too, only with
    // another timestamp.
    for (int i = 0; i < 100 && state.timestamp != 77; ++i) {
        ASSERT_TRUE(zelto_get_current_state(handle_, &state));
        if (state.timestamp != 77) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(state.timestamp, 77u);
    EXPECT_FALSE(done_.load());

    double upper[7];
    double lower[7];
    // This request waits for a reply of its own while the move still waits for its reply on the
    // same handle, so each answer has to reach the right caller.
    EXPECT_TRUE(zelto_get_joint_limit(handle_, ZELTO_ARM_LEFT, upper, lower));
    // Looks at the last of the seven entries, which a copy that stopped early would miss.
    EXPECT_EQ(upper[6], 1);
    finish_move();
}

TEST_F(BlockingMoveTest, DoesNotHoldBackTheEmergencyStop) {
    fc_.on("left_emergency_stop", Response::line(reply("left_emergency_stop")));
    start_move();
    EXPECT_TRUE(zelto_emergency_stop(handle_, ZELTO_ARM_LEFT, true));
    EXPECT_FALSE(done_.load());
    const auto lines = fc_.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The text is compared byte for byte, including the space before "data", which the move
    // requests don't have.
    EXPECT_EQ(lines[1], R"({"service":"left_emergency_stop", "data":true})");
    finish_move();
}

}  // namespace
