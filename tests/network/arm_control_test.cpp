// Arm control and controller information against the fake controller: the
// bytes on the wire, which reply each call waits for and how it judges it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_address.h"
#include "connected_test.h"
#include "fake_controller.h"
#include "timing.h"
#include "owned_text.h"
#include "texts/error_texts.h"
#include "zelto_api.h"
#include "zelto_confirmed.h"
#include "zelto_failure.h"
#include "zelto_timeouts.h"

namespace {

using zelto::testing::arm_value;
using zelto::testing::FakeController;
using zelto::testing::Response;
using Operation = std::function<bool(zelto_handle_t*)>;

const std::string kAddress = zelto::testing::test_address();

// Fits the two-output call into the Operation shape, so that a table row can hold it. Both
// pointers start null because a refused call leaves them as they were, and free on null does
// nothing; without that a failed call would free garbage.
bool controller_info(zelto_handle_t* handle) {
    char* model = nullptr;
    char* version = nullptr;
    const bool ok = zelto_get_controller_info(handle, &model, &version);
    std::free(model);
    std::free(version);
    return ok;
}

class ArmControl : public zelto::testing::ConnectedTest {
protected:
    ArmControl() : ConnectedTest(kAddress) {}
};

// One request and its exact text. The service has to be the name inside the line, since the fake
// answers by service and a call without its answer runs into its time-out.
struct SentCase {
    const char* label;
    Operation operation;
    const char* service;  // the name it awaits, answered by the fake
    const char* line;     // exactly what goes on the wire before "\n"
};

TEST_F(ArmControl, SendsExactTextsAndSucceedsOnItsNamedReply) {
    // Only ZELTO_ARM_LEFT selects the left names. The rows with arm values 7 and -1 pin that a
    // value outside the enumeration is not refused but goes to the right arm, as
    // "right_enable_arm" and "right_set_zero".
    const SentCase cases[] = {
        {"enable left", [](zelto_handle_t* h) { return zelto_enable_arm(h, ZELTO_ARM_LEFT, true); }, "left_enable_arm",
         R"({"service":"left_enable_arm", "data":true})"},
        {"disable right", [](zelto_handle_t* h) { return zelto_enable_arm(h, ZELTO_ARM_RIGHT, false); },
         "right_enable_arm", R"({"service":"right_enable_arm", "data":false})"},
        {"enable arm 7", [](zelto_handle_t* h) { return zelto_enable_arm(h, arm_value(7), true); }, "right_enable_arm",
         R"({"service":"right_enable_arm", "data":true})"},
        {"release stop right", [](zelto_handle_t* h) { return zelto_emergency_stop(h, ZELTO_ARM_RIGHT, false); },
         "right_emergency_stop", R"({"service":"right_emergency_stop", "data":false})"},
        {"stop left", [](zelto_handle_t* h) { return zelto_emergency_stop(h, ZELTO_ARM_LEFT, true); },
         "left_emergency_stop", R"({"service":"left_emergency_stop", "data":true})"},
        {"zero left", [](zelto_handle_t* h) { return zelto_set_zero(h, ZELTO_ARM_LEFT); }, "left_set_zero",
         R"({"service":"left_set_zero"})"},
        {"zero arm -1", [](zelto_handle_t* h) { return zelto_set_zero(h, arm_value(-1)); }, "right_set_zero",
         R"({"service":"right_set_zero"})"},
        {"clear errors", [](zelto_handle_t* h) { return zelto_clear_errors(h); }, "clear_errors",
         R"({"service":"clear_errors"})"},
        {"controller info", controller_info, "get_controller_info", R"({"service":"get_controller_info"})"},
    };
    for (const SentCase& c : cases) {
        fc_.succeed(c.service);
        // Drops what earlier rows sent, so the bytes compared below come from this row's operation
        // alone. It has to stand before the call.
        fc_.clear_requests();
        EXPECT_TRUE(c.operation(handle_)) << c.label;
        // The text and exactly one line feed, nothing else.
        EXPECT_EQ(fc_.received_bytes(), std::string(c.line) + "\n") << c.label;
    }
}

TEST_F(ArmControl, AReplyUnderAnotherNameIsPassedOver) {
    // The wrong name comes first; the call must keep waiting for its own.
    fc_.on("left_enable_arm", Response{{{R"({"service":"right_enable_arm","success":false})"
                                         "\n",
                                         0},
                                        {R"({"service":"left_enable_arm","success":true})"
                                         "\n",
                                         20}},
                                       false});
    // True can come only from the second line. The first carries success false, so a call that
    // judged whichever reply came first would return false here.
    EXPECT_TRUE(zelto_enable_arm(handle_, ZELTO_ARM_LEFT, true));
}

struct ReplyCase {
    const char* label;
    Operation operation;
    const char* service;
    // Held as a string and not a pointer, because long_reply builds its text at run time and the
    // row must keep it alive until it is sent.
    std::string reply;  // sent as one line
    bool expected;
};

// The service name stands before the padding and success after it, so the cut text still shows
// whose reply it is but has lost the verdict. For "left_enable_arm" 36 characters precede the
// padding, so 1023 characters end after 987 of the 1500 p's.
std::string long_reply(const char* service) {
    // Longer than the 1023 characters a call sees: the cut text is not JSON.
    return std::string(R"({"service":")") + service + R"(","pad":")" + std::string(1500, 'p') + R"(","success":true})";
}

// Two rules are at work. Enabling and stopping need success to be the JSON value true, so "true"
// in quotes, 1, null and a missing member all count as no. Zeroing and clearing are content once a
// reply under their name has come, even one that says false or is cut.
TEST_F(ArmControl, JudgesRepliesByItsOwnRules) {
    auto enable = [](zelto_handle_t* h) { return zelto_enable_arm(h, ZELTO_ARM_LEFT, true); };
    auto stop = [](zelto_handle_t* h) { return zelto_emergency_stop(h, ZELTO_ARM_RIGHT, true); };
    auto zero = [](zelto_handle_t* h) { return zelto_set_zero(h, ZELTO_ARM_RIGHT); };
    auto clear = [](zelto_handle_t* h) { return zelto_clear_errors(h); };
    // The last row names its reply under "command" instead of "service". Clearing still recognises
    // it; otherwise the call would wait for its time-out and return false.
    const ReplyCase cases[] = {
        {"enable true", enable, "left_enable_arm", R"({"service":"left_enable_arm","success":true})", true},
        {"enable false", enable, "left_enable_arm", R"({"service":"left_enable_arm","success":false})", false},
        {"enable string true", enable, "left_enable_arm", R"({"service":"left_enable_arm","success":"true"})", false},
        {"enable number 1", enable, "left_enable_arm", R"({"service":"left_enable_arm","success":1})", false},
        {"enable no success", enable, "left_enable_arm", R"({"service":"left_enable_arm"})", false},
        {"enable cut reply", enable, "left_enable_arm", long_reply("left_enable_arm"), false},
        {"stop true", stop, "right_emergency_stop", R"({"service":"right_emergency_stop","success":true})", true},
        {"stop null", stop, "right_emergency_stop", R"({"service":"right_emergency_stop","success":null})", false},
        {"zero refused", zero, "right_set_zero", R"({"service":"right_set_zero","success":false})", true},
        {"zero bare", zero, "right_set_zero", R"({"service":"right_set_zero"})", true},
        {"zero cut reply", zero, "right_set_zero", long_reply("right_set_zero"), true},
        {"clear refused", clear, "clear_errors", R"({"service":"clear_errors","success":false})", true},
        {"clear named by command", clear, "clear_errors", R"({"command":"clear_errors","success":false})", true},
    };
    for (const ReplyCase& c : cases) {
        // Scripting a service again replaces its previous answer, which lets consecutive rows use
        // the same name with different replies.
        fc_.on(c.service, Response::line(c.reply));
        EXPECT_EQ(c.operation(handle_), c.expected) << c.label;
    }
    // Negative replies are not failures of the channel: no error text.
    EXPECT_STREQ(zelto_get_last_error(handle_), "");
}

// The confirmed forms judge the reply the library's own forms take on trust.
TEST_F(ArmControl, ConfirmedZeroingAndClearingSucceedOnlyOnAReplyThatSaysSo) {
    auto zero = [](zelto_handle_t* h) { return zelto_set_zero_confirmed(h, ZELTO_ARM_RIGHT); };
    auto clear = [](zelto_handle_t* h) { return zelto_clear_errors_confirmed(h); };
    const struct {
        const char* label;
        bool (*operation)(zelto_handle_t*);
        const char* service;
        std::string reply;
        // Also fixes the expected return value: the call must return true exactly when this is
        // ZELTO_FAILURE_NONE.
        zelto_failure_kind_t kind;
        // Null leaves the wording unchecked, as for the bare and the cut reply. An empty text is
        // itself an expectation: after a success the reason must be empty.
        const char* reason;
    } cases[] = {
        {"zero true", zero, "right_set_zero", R"({"service":"right_set_zero","success":true})", ZELTO_FAILURE_NONE, ""},
        {"zero refused", zero, "right_set_zero", R"({"service":"right_set_zero","success":false,"error":"arm moving"})",
         ZELTO_FAILURE_REFUSED, "arm moving"},
        {"zero bare", zero, "right_set_zero", R"({"service":"right_set_zero"})", ZELTO_FAILURE_BAD_REPLY, nullptr},
        {"zero cut reply", zero, "right_set_zero", long_reply("right_set_zero"), ZELTO_FAILURE_TOO_LONG, nullptr},
        {"clear true", clear, "clear_errors", R"({"service":"clear_errors","success":true})", ZELTO_FAILURE_NONE, ""},
        {"clear refused", clear, "clear_errors", R"({"service":"clear_errors","success":false,"message":"busy"})",
         ZELTO_FAILURE_REFUSED, "busy"},
    };
    for (const auto& c : cases) {
        fc_.on(c.service, Response::line(c.reply));
        EXPECT_EQ(c.operation(handle_), c.kind == ZELTO_FAILURE_NONE) << c.label;
        zelto_failure_t failure{};
        // Read straight after the operation, because the next call on the handle replaces the
        // record.
        ASSERT_TRUE(zelto_get_failure(handle_, &failure));
        EXPECT_EQ(failure.kind, c.kind) << c.label;
        if (c.reason != nullptr) {
            // The two refusals cover both members a reason can come from: "error" yields "arm
            // moving", and "message", with no "error" beside it, yields "busy".
            EXPECT_STREQ(failure.reason, c.reason) << c.label;
        }
    }
    EXPECT_STREQ(zelto_get_last_error(handle_), "") << "a refusal is not a failure of the channel";
}

TEST_F(ArmControl, ControllerInfoHandsOutTextsOnlyOnSuccess) {
    // Local arrays serve as marks: a pointer still equal to one of them was not written by the
    // call. They are not heap memory and must never reach free.
    char before_model[] = "mine";
    char before_version[] = "also mine";
    char* model = before_model;
    char* version = before_version;

    fc_.on("get_controller_info",
           Response::line(R"({"service":"get_controller_info","success":true,"robot_model":"test-model",)"
                          R"("controller_software_version":"3.2.1"})"));
    // Has to be an ASSERT. If the call failed, both pointers would still lead to the local arrays,
    // and the free calls below would be undefined behaviour.
    ASSERT_TRUE(zelto_get_controller_info(handle_, &model, &version));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(model, "test-model");
    EXPECT_STREQ(version, "3.2.1");
    // On success the texts belong to the caller, who releases each one with free.
    std::free(model);
    std::free(version);

    // Set back to the marks so that the nulls checked next can only have been written by the call.
    // Success without the two members is still success, with null standing for each absent text.
    model = before_model;
    version = before_version;
    fc_.on("get_controller_info", Response::line(R"({"service":"get_controller_info","success":true})"));
    ASSERT_TRUE(zelto_get_controller_info(handle_, &model, &version));
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(version, nullptr);

    // Success false, success as a text and no success at all. Each reply still offers a
    // robot_model, so an unchanged pointer shows that the verdict is judged before any text is
    // handed out.
    const char* refusals[] = {
        R"({"service":"get_controller_info","success":false,"error":"not ready","robot_model":"x"})",
        R"({"service":"get_controller_info","success":"true","robot_model":"x","controller_software_version":"y"})",
        R"({"service":"get_controller_info","robot_model":"x"})",
    };
    for (const char* reply : refusals) {
        model = before_model;
        version = before_version;
        fc_.on("get_controller_info", Response::line(reply));
        EXPECT_FALSE(zelto_get_controller_info(handle_, &model, &version)) << reply;
        // Compares addresses, not contents: the caller's own pointer must survive a refusal.
        EXPECT_EQ(model, before_model) << reply;
        EXPECT_EQ(version, before_version) << reply;
    }
    EXPECT_STREQ(zelto_get_last_error(handle_), "");
}

TEST_F(ArmControl, NullArgumentsSendNothing) {
    char* model = nullptr;
    char* version = nullptr;
    // A false result alone would not prove that nothing was sent, since an unscripted request also
    // ends in false after its time-out. The list of received lines at the end of the test settles
    // it.
    EXPECT_FALSE(zelto_get_controller_info(handle_, nullptr, &version));
    EXPECT_FALSE(zelto_get_controller_info(handle_, &model, nullptr));
    EXPECT_FALSE(zelto_get_controller_info(nullptr, &model, &version));
    EXPECT_FALSE(zelto_enable_arm(nullptr, ZELTO_ARM_LEFT, true));
    EXPECT_FALSE(zelto_emergency_stop(nullptr, ZELTO_ARM_LEFT, true));
    EXPECT_FALSE(zelto_set_zero(nullptr, ZELTO_ARM_LEFT));
    EXPECT_FALSE(zelto_clear_errors(nullptr));
    // A call that does send arrives first: nothing went out before it.
    fc_.succeed("clear_errors");
    EXPECT_TRUE(zelto_clear_errors(handle_));
    EXPECT_EQ(fc_.lines(), std::vector<std::string>{R"({"service":"clear_errors"})"});
}

struct TimeoutCase {
    const char* label;
    Operation operation;
    const char* service;
    const char* reply;  // null: no answer at all; else a reply under another name
    int timeout_ms;     // its family's bound
};

TEST_F(ArmControl, WithoutItsReplyEachCallTimesOutAtItsFamilysBound) {
    // No two rows share a service. A call that gave up can leave its reply owed, as the next test
    // shows for a stop, and a second call of that name would then take longer than its own bound.
    const TimeoutCase cases[] = {
        {"enable", [](zelto_handle_t* h) { return zelto_enable_arm(h, ZELTO_ARM_LEFT, true); }, "left_enable_arm",
         R"({"service":"right_enable_arm","success":true})", ZELTO_ARM_CONTROL_TIMEOUT_MS},
        {"stop", [](zelto_handle_t* h) { return zelto_emergency_stop(h, ZELTO_ARM_RIGHT, true); },
         "right_emergency_stop", nullptr, ZELTO_EMERGENCY_STOP_TIMEOUT_MS},
        {"release", [](zelto_handle_t* h) { return zelto_emergency_stop(h, ZELTO_ARM_LEFT, false); },
         "left_emergency_stop", nullptr, ZELTO_EMERGENCY_STOP_TIMEOUT_MS},
        {"zero", [](zelto_handle_t* h) { return zelto_set_zero(h, ZELTO_ARM_LEFT); }, "left_set_zero",
         R"({"service":"left_set_zero_done","success":true})", ZELTO_ARM_CONTROL_TIMEOUT_MS},
        {"clear", [](zelto_handle_t* h) { return zelto_clear_errors(h); }, "clear_errors",
         R"({"service":"left_clear_errors","success":true})", ZELTO_ARM_CONTROL_TIMEOUT_MS},
        {"info", controller_info, "get_controller_info", R"({"service":"get_controller","success":true})",
         ZELTO_ARM_CONTROL_TIMEOUT_MS},
    };
    for (const TimeoutCase& c : cases) {
        // The names offered are near misses, such as "left_set_zero_done" for "left_set_zero" and
        // "get_controller" for "get_controller_info", so matching on a shared beginning would end
        // the wait early. A null reply scripts nothing and the fake stays silent.
        if (c.reply != nullptr) fc_.on(c.service, Response::line(c.reply));
        const zelto::testing::Stopwatch watch;
        EXPECT_FALSE(c.operation(handle_)) << c.label;
        EXPECT_TRUE(zelto::testing::timed_out_at(watch.elapsed(), zelto::testing::milliseconds(c.timeout_ms)))
            << c.label;
        // Tells a time-out from a refusal, which also returns false but leaves this text empty.
        EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout) << c.label;
    }
}

// A stop that gave up keeps its reply owed for its whole time-out, however
// long the stop's time-out is made, so the release that comes
// next waits for that late reply instead of taking it as its own (which
// would report a release that never happened).
TEST_F(ArmControl, AStopThatGaveUpKeepsItsReplyOwedForItsWholeTimeOut) {
    // Multiplied before dividing, as 4 / 5 alone is 0 in integers. Were the time-out 1000, this
    // would be 800 and the reply would come at 1800: after the stop gave up at 1000, but before a
    // second full time-out ends at 2000.
    constexpr int kLate = ZELTO_EMERGENCY_STOP_TIMEOUT_MS * 4 / 5;  // after the stop gave up
    fc_.answer_in_order(true);  // as a controller does: the release's reply after the stop's
    fc_.set_handler([](const zelto::testing::Request& request) {
        if (request.service != "left_emergency_stop") return Response::none();
        // Stop and release use the same service name and differ only in "data", so the handler
        // looks for true in the line to tell them apart.
        if (request.line.find("true") != std::string::npos) {
            return Response::success("left_emergency_stop", true, ZELTO_EMERGENCY_STOP_TIMEOUT_MS + kLate);
        }
        // The release's answer is the opposite of the stop's and has its own reason, so the
        // outcome shows which of the two replies the release judged.
        return Response::line(R"({"service":"left_emergency_stop","success":false,"error":"release's own"})");
    });
    EXPECT_FALSE(zelto_emergency_stop(handle_, ZELTO_ARM_LEFT, true));
    // Has to wait out the remaining kLate before it sends. Taking the stop's late success as its
    // own would make this return true.
    EXPECT_FALSE(zelto_emergency_stop(handle_, ZELTO_ARM_LEFT, false));
    zelto_failure_t failure{};
    ASSERT_TRUE(zelto_get_failure(handle_, &failure));
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_REFUSED);
    EXPECT_STREQ(failure.reason, "release's own");
    const auto requests = fc_.requests();
    // Exactly two requests: neither the stop nor the release was sent a second time.
    ASSERT_EQ(requests.size(), 2U);
    // Sent only once the stop's late reply had come and been discarded.
    const auto apart =
        std::chrono::duration_cast<std::chrono::milliseconds>(requests[1].received - requests[0].received);
    EXPECT_GE(apart.count(), ZELTO_EMERGENCY_STOP_TIMEOUT_MS + kLate);
}

}  // namespace
