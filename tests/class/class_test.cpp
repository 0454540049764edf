// zelto::ZeltoApi against the fake controller: size checks, byte-for-byte
// agreement with the flat functions, output conversions and the library-wide
// cleanup of the destructor.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_address.h"
#include "fake_controller.h"
#include "texts/error_texts.h"
#include "zelto_api.hpp"
#include "zelto_failure.h"

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(9);

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;

// The arm decides the service prefix the scripts below must use: calls made with L are answered
// under "left_..." names and calls made with R under "right_..." names.
constexpr zelto_arm_t L = ZELTO_ARM_LEFT;
constexpr zelto_arm_t R = ZELTO_ARM_RIGHT;

using Values = std::vector<std::vector<double>>;

// {"service":<service>,"success":true<members>}
Response reply(const std::string& service, bool success, const std::string& members = "") {
    // The service and members go in as raw text with no escaping, so members must be valid JSON
    // that begins with a comma, or be empty. With "left_ik", true and `,"joints":[1]` the line is
    // {"service":"left_ik","success":true,"joints":[1]}.
    return Response::line("{\"service\":\"" + service + "\",\"success\":" + (success ? "true" : "false") + members +
                          "}");
}

// Seven limits per list, wide enough for every value the tests send as a joint. It begins with a
// comma because reply() appends it straight after the success member.
const char* const kWideLimits =
    R"(,"upper_limits":[500,500,500,500,500,500,500],"lower_limits":[-500,-500,-500,-500,-500,-500,-500])";

// The member order matters: the instance is destroyed first, so every
// connection is closed before its fake controller goes away.
class ClassTest : public ::testing::Test {
protected:
    // Returns void because gtest's ASSERT macros need that. A failed ASSERT here marks the test as
    // failed but leaves only this method, not the test body that called it.
    void open(const char* address, bool with_udp = true) {
        // The controller and its fallback are in place before zelto_init connects, so a request is
        // never met by a controller without an answer for it. Scripts added later with fc->on take
        // the place of the fallback for their own service.
        fc = std::make_unique<FakeController>(address, with_udp);
        // Anything not scripted succeeds, so no call waits for a time-out.
        fc->set_fallback([](const Request& r) { return Response::success(r.service); });
        handle = api.zelto_init(address);
        ASSERT_NE(handle, nullptr);
    }

    std::unique_ptr<FakeController> fc;
    zelto::ZeltoApi api;
    // Not freed by the fixture: the connection behind it ends when api is destroyed.
    zelto_handle_t* handle = nullptr;
};

// Converts element by element and drops fractions. Values must fit 0 to 255, since converting a
// double outside the target's range is undefined; inputs_of stays within that.
std::vector<uint8_t> bytes(const std::vector<double>& v) { return {v.begin(), v.end()}; }
std::vector<int32_t> ints(const std::vector<double>& v) { return {v.begin(), v.end()}; }
// Reads three elements without a size check, so v must hold at least three. The pointer forms that
// use it are called with correctly sized inputs only; the wrong sizes go to the vector forms
// alone.
zelto_position_t pos(const std::vector<double>& v) { return {v[0], v[1], v[2]}; }
zelto_euler_t eul(const std::vector<double>& v) { return {v[0], v[1], v[2]}; }

// One checked vector method: the sizes its vector inputs must have, the
// vector form (which may write into `out`), and the same values sent through
// the pointer form or, where the class has none, the flat function.
struct VectorCase {
    std::string name;
    // One entry per vector input, in the order the method takes them; inputs_of builds the values
    // from this list.
    std::vector<size_t> sizes;
    // Every request one successful call sends, not just the main one. The test waits for this many
    // lines and cuts the recorded list at this index, so a wrong count fails the case.
    size_t requests_per_call;
    // Takes `out` as a copy of kUntouched. Methods without vector outputs ignore it, and the check
    // that it is unchanged then holds trivially.
    std::function<bool(zelto::ZeltoApi&, zelto_handle_t*, const Values&, Values& out)> vector_form;
    // Has no output argument: results the pointer forms produce go to locals and are dropped,
    // because only the requests are compared.
    std::function<bool(zelto::ZeltoApi&, zelto_handle_t*, const Values&)> pointer_form;
};

// Builds the table with three small factories for methods that share a signature, and spells out
// the rest. Both forms in a row must use the same arm, speeds, flags and names, so that any
// difference in the request lines comes from the vector conversion.
std::vector<VectorCase> vector_cases() {
    using A = zelto::ZeltoApi;
    using H = zelto_handle_t*;
    // The method and flat pointers are captured by value because they are parameters of this
    // factory and are gone once it returns. In the flat form the temporary from bytes() lives
    // until the end of the full expression, so its data() stays valid during the call.
    auto pava_tesk = [](const std::string& name, size_t size,
                        bool (A::*method)(H, zelto_arm_t, const std::vector<uint8_t>&),
                        bool (*flat)(H, zelto_arm_t, const uint8_t*)) {
        return VectorCase{name,
                          {size},
                          1,
                          [method](A& a, H h, const Values& in, Values&) { return (a.*method)(h, L, bytes(in[0])); },
                          [flat](A&, H h, const Values& in) { return flat(h, L, bytes(in[0]).data()); }};
    };
    // Callers pass the same overloaded name twice, and the parameter types pick the overload: the
    // first becomes the vector form, the second the pointer form.
    auto pose_move =
        [](const std::string& name,
           bool (A::*vec)(H, zelto_arm_t, const std::vector<double>&, const std::vector<double>&, double, double, bool),
           bool (A::*ptr)(H, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double, double, bool)) {
            return VectorCase{
                name,
                {3, 3},
                1,
                [vec](A& a, H h, const Values& in, Values&) { return (a.*vec)(h, L, in[0], in[1], 0.5, 0.25, false); },
                [ptr](A& a, H h, const Values& in) {
                    // Named locals, because the pointer form needs addresses that stay valid for
                    // the whole call.
                    const zelto_position_t p = pos(in[0]);
                    const zelto_euler_t e = eul(in[1]);
                    return (a.*ptr)(h, L, &p, &e, 0.5, 0.25, false);
                }};
        };
    auto frame_set =
        [](const std::string& name,
           bool (A::*vec)(H, zelto_arm_t, const std::string&, const std::vector<double>&, const std::vector<double>&),
           bool (A::*ptr)(H, zelto_arm_t, const char*, const zelto_position_t*, const zelto_euler_t*)) {
            return VectorCase{name,
                              {3, 3},
                              1,
                              [vec](A& a, H h, const Values& in, Values&) {
                                  // The quotes in the name make both forms go through JSON
                                  // escaping, so the string and the char pointer overload must
                                  // escape alike to give equal lines.
                                  return (a.*vec)(h, L, std::string("tcp \"1\""), in[0], in[1]);
                              },
                              [ptr](A& a, H h, const Values& in) {
                                  const zelto_position_t p = pos(in[0]);
                                  const zelto_euler_t e = eul(in[1]);
                                  return (a.*ptr)(h, L, "tcp \"1\"", &p, &e);
                              }};
        };
    // The second member of a row is the list of input sizes and the third the requests per call.
    // For morv_set_all_position, 16 values in one vector lead to five requests; each kinematics
    // call leads to two.
    return {
        {"move_joint",
         {7},
         1,
         [](A& a, H h, const Values& in, Values&) { return a.zelto_move_joint(h, L, in[0], 0.5, 0.25, true); },
         [](A& a, H h, const Values& in) { return a.zelto_move_joint(h, L, in[0].data(), 0.5, 0.25, true); }},
        pose_move("move_pose", &A::zelto_move_pose, &A::zelto_move_pose),
        pose_move("move_linear", &A::zelto_move_linear, &A::zelto_move_linear),
        {"joint_follow",
         {7},
         1,
         [](A& a, H h, const Values& in, Values&) { return a.zelto_joint_follow(h, L, in[0]); },
         [](A&, H h, const Values& in) { return ::zelto_joint_follow(h, L, in[0].data()); }},
        pava_tesk("pava_set_position", 6, &A::zelto_pava_set_position, ::zelto_pava_set_position),
        pava_tesk("pava_set_velocity", 6, &A::zelto_pava_set_velocity, ::zelto_pava_set_velocity),
        pava_tesk("pava_set_effort", 6, &A::zelto_pava_set_effort, ::zelto_pava_set_effort),
        pava_tesk("tesk_set_position", 10, &A::zelto_tesk_set_position, ::zelto_tesk_set_position),
        pava_tesk("tesk_set_velocity", 10, &A::zelto_tesk_set_velocity, ::zelto_tesk_set_velocity),
        pava_tesk("tesk_set_effort", 10, &A::zelto_tesk_set_effort, ::zelto_tesk_set_effort),
        {"morv_set_all_position",
         {16},
         5,
         [](A& a, H h, const Values& in, Values&) { return a.zelto_morv_set_all_position(h, L, ints(in[0])); },
         [](A&, H h, const Values& in) { return ::zelto_morv_set_all_position(h, L, ints(in[0]).data()); }},
        {"forward_kinematics",
         {7},
         2,
         [](A& a, H h, const Values& in, Values& out) {
             // Both elements of `out` are passed, so a refused call that resized or wrote either
             // of them would show against kUntouched.
             return a.zelto_forward_kinematics(h, L, in[0], out[0], out[1]);
         },
         [](A& a, H h, const Values& in) {
             zelto_position_t p{};
             zelto_euler_t e{};
             return a.zelto_forward_kinematics(h, L, in[0].data(), &p, &e);
         }},
        {"inverse_kinematics",
         {7, 3, 3},
         2,
         [](A& a, H h, const Values& in, Values& out) {
             return a.zelto_inverse_kinematics(h, L, in[0], in[1], in[2], out[0]);
         },
         [](A& a, H h, const Values& in) {
             const zelto_position_t p = pos(in[1]);
             const zelto_euler_t e = eul(in[2]);
             // Seven elements, one per joint of the scripted left_ik answer.
             double result[7] = {};
             return a.zelto_inverse_kinematics(h, L, in[0].data(), &p, &e, result);
         }},
        frame_set("set_tool_frame", &A::zelto_set_tool_frame, &A::zelto_set_tool_frame),
        frame_set("set_work_frame", &A::zelto_set_work_frame, &A::zelto_set_work_frame),
    };
}

// Distinct whole numbers per input and element, so a reordered or dropped
// element shows in the request; all fit a byte and lie inside kWideLimits.
Values inputs_of(const std::vector<size_t>& sizes) {
    // Element i of input k is 1 + 60k + 7i. Sizes {7, 3, 3} give 1, 8, ... 43, then 61, 68, 75,
    // then 121, 128, 135. Because 60 is not a multiple of 7, the inputs of one call share no
    // value. The largest table size plus one, 17, ends at 113, so the oversized vectors fit a byte
    // too.
    Values values;
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<double> v;
        for (size_t i = 0; i < sizes[k]; ++i) v.push_back(static_cast<double>(1 + 60 * k + 7 * i));
        values.push_back(v);
    }
    return values;
}

// The lengths 4 and 2 match no valid output, which has 3 or 7 elements, so a mere resize is
// noticed as well as a changed value.
const Values kUntouched = {{9.5, 9.5, 9.5, 9.5}, {8.5, 8.5}};

// Each case runs in two phases. First every input in turn gets a wrong size, and the call must
// fail without sending anything or touching its outputs. Then the pointer form and the vector form
// run with the same values, and their request lines must be equal.
TEST_F(ClassTest, CheckedVectorMethodsSendNothingOnWrongSizesAndMatchThePointerForm) {
    open(kAddress[0].c_str());
    fc->on("left_get_joint_limit", reply("left_get_joint_limit", true, kWideLimits));
    // Kinematics succeeds only with a complete answer.
    fc->on("left_fk", reply("left_fk", true, R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})"));
    // All seven joints are given because the second phase asserts that the call succeeds, not just
    // that it sends the right lines.
    fc->on("left_ik", reply("left_ik", true, R"(,"joints":[1,2,3,4,5,6,7])"));
    // A prior failure text that a size mismatch must leave in place.
    ASSERT_FALSE(api.zelto_change_tool_frame(handle, L, std::string(5000, 'n')));
    // Later checks compare against this copy. Asserting its exact text first makes sure that there
    // is a real earlier failure to preserve, so that the later comparison means something.
    const std::string prior_error = api.zelto_get_last_error(handle);
    ASSERT_EQ(prior_error, zelto::texts::kRequestTooLong);

    for (const VectorCase& c : vector_cases()) {
        SCOPED_TRACE(c.name);
        // Drops what the previous case recorded, so the marker check below sees this case's lines
        // alone.
        fc->clear_requests();
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            // One too few and one too many, so a check that catches only short or only long
            // vectors fails. One input is wrong at a time: for {7, 3, 3} and k = 1 the sizes tried
            // are {7, 2, 3} and {7, 4, 3}.
            for (size_t wrong : {c.sizes[k] - 1, c.sizes[k] + 1}) {
                std::vector<size_t> sizes = c.sizes;
                sizes[k] = wrong;
                Values out = kUntouched;
                EXPECT_FALSE(c.vector_form(api, handle, inputs_of(sizes), out)) << "input " << k << " size " << wrong;
                EXPECT_EQ(out, kUntouched);
                // The failure record and the last error text behave differently here: a size
                // mismatch must set the kind to a bad argument while the text stays as it was.
                zelto_failure_t failure{};
                ASSERT_TRUE(zelto_get_failure(handle, &failure));
                EXPECT_EQ(failure.kind, ZELTO_FAILURE_BAD_ARGUMENT);
            }
        }
        // From the second case on, this also requires that the successful calls of earlier cases
        // left the text alone.
        EXPECT_EQ(api.zelto_get_last_error(handle), prior_error);
        // The fake controller has read everything sent before this marker.
        ASSERT_TRUE(api.zelto_clear_errors(handle));
        // Requests arrive in the order they were sent, so anything a refused call had sent would
        // stand before the marker. Finding the marker alone shows that nothing was sent, without
        // waiting for a time-out.
        ASSERT_EQ(fc->lines(), std::vector<std::string>{R"({"service":"clear_errors"})"});

        fc->clear_requests();
        const Values in = inputs_of(c.sizes);
        Values out = kUntouched;
        // The pointer form runs first and its requests are awaited before the vector form starts,
        // so the first half of the recorded lines belongs to it.
        ASSERT_TRUE(c.pointer_form(api, handle, in));
        ASSERT_TRUE(fc->wait_for_requests(c.requests_per_call));
        ASSERT_TRUE(c.vector_form(api, handle, in, out));
        ASSERT_TRUE(fc->wait_for_requests(2 * c.requests_per_call));
        const std::vector<std::string> lines = fc->lines();
        ASSERT_EQ(lines.size(), 2 * c.requests_per_call);
        const std::vector<std::string> pointer_lines(lines.begin(), lines.begin() + c.requests_per_call);
        const std::vector<std::string> vector_lines(lines.begin() + c.requests_per_call, lines.end());
        EXPECT_EQ(vector_lines, pointer_lines);
    }
}

// The vector output forms: untouched on failure, exactly sized on success.
// Frames give zeros for what the reply leaves out; kinematics without a
// complete answer fails and leaves the vectors untouched.
TEST_F(ClassTest, VectorOutputsAreReplacedOnlyOnSuccess) {
    open(kAddress[1].c_str());
    fc->on("left_get_joint_limit", reply("left_get_joint_limit", true, kWideLimits));
    using A = zelto::ZeltoApi;
    // Seven elements, and three below has three, so the size checks pass and the reply alone
    // decides the outcome.
    const std::vector<double> joints(7, 0.5);
    const std::vector<double> three = {0.1, 0.2, 0.3};
    struct OutputCase {
        const char* service;
        std::function<bool(A&, zelto_handle_t*, Values&)> call;
        // Extra JSON members for reply(), each beginning with a comma. The partial one leaves out
        // members or elements that the full one has.
        std::string full_reply, partial_reply;
        // What both output vectors must hold after a successful reply with those members. A
        // partial value equal to kUntouched also says that the call must return false.
        Values full, partial;
    };
    // Inverse kinematics fills one vector, so its second expected entry stays kUntouched[1]. For
    // the frames, a reply with just euler y = 5 gives {0, 0, 0} and {0, 5, 0}. The lambdas refer
    // to joints and three, which outlive the table.
    const std::vector<OutputCase> cases = {
        {"left_fk",
         [&](A& a, zelto_handle_t* h, Values& o) { return a.zelto_forward_kinematics(h, L, joints, o[0], o[1]); },
         R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})",
         R"(,"position":{"x":1,"z":3})",
         {{1, 2, 3}, {4, 5, 6}},
         kUntouched},
        {"left_ik",
         [&](A& a, zelto_handle_t* h, Values& o) {
             return a.zelto_inverse_kinematics(h, L, joints, three, three, o[0]);
         },
         R"(,"joints":[1,2,3,4,5,6,7])",
         R"(,"joints":[1,2,3,4,5])",
         {{1, 2, 3, 4, 5, 6, 7}, kUntouched[1]},
         kUntouched},
        {"left_get_tool_frame",
         [](A& a, zelto_handle_t* h, Values& o) { return a.zelto_get_tool_frame(h, L, std::string("t"), o[0], o[1]); },
         R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})",
         R"(,"euler":{"y":5})",
         {{1, 2, 3}, {4, 5, 6}},
         {{0, 0, 0}, {0, 5, 0}}},
        {"left_get_work_frame",
         [](A& a, zelto_handle_t* h, Values& o) { return a.zelto_get_work_frame(h, L, std::string("w"), o[0], o[1]); },
         R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})",
         R"(,"position":{"y":2})",
         {{1, 2, 3}, {4, 5, 6}},
         {{0, 2, 0}, {0, 0, 0}}},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.service);
        Values out = kUntouched;
        // The refused reply carries complete values, so the outputs stay untouched because of the
        // success flag and not because data is missing.
        fc->on(c.service, reply(c.service, false, c.full_reply));
        EXPECT_FALSE(c.call(api, handle, out));
        EXPECT_EQ(out, kUntouched);

        fc->on(c.service, reply(c.service, true, c.full_reply));
        EXPECT_TRUE(c.call(api, handle, out));
        EXPECT_EQ(out, c.full);

        // The full reply has just replaced the contents, so they are set back before checking what
        // the partial reply does.
        out = kUntouched;
        fc->on(c.service, reply(c.service, true, c.partial_reply));
        // The expected return value comes from the table: false for the two kinematics rows, whose
        // partial result is kUntouched, and true for the two frame rows.
        EXPECT_EQ(c.call(api, handle, out), c.partial != kUntouched);
        EXPECT_EQ(out, c.partial);
    }
}

// Runs the struct and the vector overload against the same replies, because they differ on
// failure: the structs keep their old values, while the vectors are emptied. The name is cleared
// on failure in both.
TEST_F(ClassTest, CurrentToolFrameFormsConvertNameAndPose) {
    open(kAddress[2].c_str());
    const char* service = "left_get_current_tool_frame";
    const std::string pose = R"(,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6})";
    struct Row {
        bool success;
        std::string members;
        // The name expected afterwards. It is never "stale", so the call must overwrite the string
        // in every row, refused replies included.
        std::string name;
    };
    const std::vector<Row> rows = {
        {true, R"(,"name":"gripper")" + pose, "gripper"},
        {true, pose, ""},                            // no "name": empty, still true
        {false, R"(,"name":"gripper")" + pose, ""},  // a refused reply's name is dropped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members + (row.success ? " true" : " false"));
        fc->on(service, reply(service, row.success, row.members));

        std::string name = "stale";
        // Different fill values for the two structs, so that swapped or partly written members
        // would show.
        zelto_position_t p{7, 7, 7};
        zelto_euler_t e{8, 8, 8};
        EXPECT_EQ(api.zelto_get_current_tool_frame(handle, L, name, p, e), row.success);
        EXPECT_EQ(name, row.name);
        const std::vector<double> p_seen = {p.x, p.y, p.z}, e_seen = {e.x, e.y, e.z};
        EXPECT_EQ(p_seen, row.success ? std::vector<double>({1, 2, 3}) : std::vector<double>({7, 7, 7}));
        EXPECT_EQ(e_seen, row.success ? std::vector<double>({4, 5, 6}) : std::vector<double>({8, 8, 8}));

        name = "stale";
        // Longer than the result, so success must shrink both vectors to three elements and not
        // just overwrite the first three. This is unlike the kinematics and named frame forms,
        // whose vectors survive a failure.
        std::vector<double> pv(10, 9.0), ev(10, 9.0);
        EXPECT_EQ(api.zelto_get_current_tool_frame(handle, L, name, pv, ev), row.success);
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(pv, row.success ? std::vector<double>({1, 2, 3}) : std::vector<double>{});
        EXPECT_EQ(ev, row.success ? std::vector<double>({4, 5, 6}) : std::vector<double>{});
    }
}

TEST_F(ClassTest, FrameListsCopyTheNamesInOrderOrKeepTheOldContents) {
    open(kAddress[3].c_str());
    using A = zelto::ZeltoApi;
    using ListMethod = bool (A::*)(zelto_handle_t*, zelto_arm_t, std::vector<std::string>&);
    // The tests call these with R, hence the "right_" prefix. The declared member type ListMethod
    // fixes which overload is taken.
    const std::vector<std::pair<std::string, ListMethod>> methods = {
        {"right_get_all_tool_frame", &A::zelto_get_all_tool_frames},
        {"right_get_all_work_frame", &A::zelto_get_all_work_frames},
    };
    struct Row {
        bool success;
        std::string members;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> old = {"old1", "old2"};
    // An entry that is no object (7) or has no name ({}) becomes "unknown" and keeps its place, so
    // positions still match the controller's list. An empty or absent list is a success that
    // clears the old names; a refused reply keeps them, even though it carries a frame.
    const std::vector<Row> rows = {
        {true, R"(,"frames":[{"name":"A1"},7,{},{"name":"B2"}])", {"A1", "unknown", "unknown", "B2"}},
        {true, R"(,"frames":[])", {}},
        {true, "", {}},
        {false, R"(,"frames":[{"name":"A1"}])", old},
    };
    for (const auto& [service, method] : methods) {
        for (const Row& row : rows) {
            SCOPED_TRACE(service + row.members);
            fc->on(service, reply(service, row.success, row.members));
            std::vector<std::string> names = old;
            EXPECT_EQ((api.*method)(handle, R, names), row.success);
            EXPECT_EQ(names, row.expected);
        }
    }
}

TEST_F(ClassTest, ControllerInfoFillsBothStringsOnlyOnSuccess) {
    open(kAddress[4].c_str());
    const char* service = "get_controller_info";
    struct Row {
        bool success;
        std::string members;
        std::string model, version;
    };
    // After a success, a missing member gives an empty string and not the old text. The refused
    // row includes a model to show that nothing is copied from such a reply.
    const std::vector<Row> rows = {
        {true, R"(,"robot_model":"DA-7","controller_software_version":"4.2.1")", "DA-7", "4.2.1"},
        {true, R"(,"robot_model":"DA-7")", "DA-7", ""},
        {true, "", "", ""},
        {false, R"(,"error":"busy","robot_model":"DA-7")", "old model", "old version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.members);
        fc->on(service, reply(service, row.success, row.members));
        std::string model = "old model", version = "old version";
        EXPECT_EQ(api.zelto_get_controller_info(handle, model, version), row.success);
        EXPECT_EQ(model, row.model);
        EXPECT_EQ(version, row.version);
    }
}

// Methods that forward (and the string forms of the name-only services) send
// exactly what the flat function sends for the same arguments.
TEST_F(ClassTest, ForwardingMethodsSendWhatTheFlatFunctionSends) {
    open(kAddress[5].c_str());
    fc->on("right_get_joint_limit", reply("right_get_joint_limit", true, kWideLimits));
    using A = zelto::ZeltoApi;
    using H = zelto_handle_t*;
    // The values differ in sign and size, so a reordered or dropped element changes the request
    // line.
    const double joints[7] = {0.5, -0.25, 1, 2, 3, 4, 5};
    const double upper[7] = {3, 2, 3, 2, 3, 2, 3};
    const double lower[7] = {-3, -2.5, -3, -2.5, -3, -2.5, -3};
    const zelto_position_t p{0.3, -0.2, 0.5};
    const zelto_euler_t e{3, 0.25, 1.5};
    const zelto_morv_series_cmd_t morv{{1, 2, 3, 4, 5, 6}, 3};
    struct Case {
        // Each case pairs the class method with the flat function, using identical arguments. Null
        // orientations are included, so the class must pass a null pointer on in the same way.
        const char* name;
        std::function<bool(A&, H)> method;
        std::function<bool(H)> flat;
    };
    const std::vector<Case> cases = {
        {"set_zero", [](A& a, H h) { return a.zelto_set_zero(h, R); }, [](H h) { return ::zelto_set_zero(h, R); }},
        {"enable_arm", [](A& a, H h) { return a.zelto_enable_arm(h, R, true); },
         [](H h) { return ::zelto_enable_arm(h, R, true); }},
        {"emergency_stop", [](A& a, H h) { return a.zelto_emergency_stop(h, L, false); },
         [](H h) { return ::zelto_emergency_stop(h, L, false); }},
        {"move_joint", [&](A& a, H h) { return a.zelto_move_joint(h, R, joints, 0.5, 0.25, false); },
         [&](H h) { return ::zelto_move_joint(h, R, joints, 0.5, 0.25, false); }},
        {"move_pose", [&](A& a, H h) { return a.zelto_move_pose(h, R, &p, nullptr, 0.5, 0.25, true); },
         [&](H h) { return ::zelto_move_pose(h, R, &p, nullptr, 0.5, 0.25, true); }},
        {"move_linear", [&](A& a, H h) { return a.zelto_move_linear(h, R, &p, &e, 0.5, 0.25, false); },
         [&](H h) { return ::zelto_move_linear(h, R, &p, &e, 0.5, 0.25, false); }},
        {"pose_follow", [&](A& a, H h) { return a.zelto_pose_follow(h, R, p, e); },
         [&](H h) { return ::zelto_pose_follow(h, R, p, e); }},
        {"morv_set_series_position", [&](A& a, H h) { return a.zelto_morv_set_series_position(h, R, &morv); },
         [&](H h) { return ::zelto_morv_set_series_position(h, R, &morv); }},
        {"inverse_kinematics",
         [&](A& a, H h) {
             double r[7] = {};
             return a.zelto_inverse_kinematics(h, R, joints, &p, nullptr, r);
         },
         [&](H h) {
             double r[7] = {};
             return ::zelto_inverse_kinematics(h, R, joints, &p, nullptr, r);
         }},
        {"set_joint_limit", [&](A& a, H h) { return a.zelto_set_joint_limit(h, R, upper, lower); },
         [&](H h) { return ::zelto_set_joint_limit(h, R, upper, lower); }},
        {"get_default_joint_limit",
         [](A& a, H h) {
             double u[7] = {}, l[7] = {};
             return a.zelto_get_default_joint_limit(h, R, u, l);
         },
         [](H h) {
             double u[7] = {}, l[7] = {};
             return ::zelto_get_default_joint_limit(h, R, u, l);
         }},
        {"set_tool_frame", [&](A& a, H h) { return a.zelto_set_tool_frame(h, R, "t1", &p, &e); },
         [&](H h) { return ::zelto_set_tool_frame(h, R, "t1", &p, &e); }},
        {"get_work_frame",
         [](A& a, H h) {
             zelto_position_t q{};
             zelto_euler_t f{};
             return a.zelto_get_work_frame(h, R, "w1", &q, &f);
         },
         [](H h) {
             zelto_position_t q{};
             zelto_euler_t f{};
             return ::zelto_get_work_frame(h, R, "w1", &q, &f);
         }},
        {"change_tool_frame string", [](A& a, H h) { return a.zelto_change_tool_frame(h, R, std::string("a\nb")); },
         [](H h) { return ::zelto_change_tool_frame(h, R, "a\nb"); }},
        {"delete_tool_frame string", [](A& a, H h) { return a.zelto_delete_tool_frame(h, L, std::string("")); },
         [](H h) { return ::zelto_delete_tool_frame(h, L, ""); }},
        {"change_work_frame", [](A& a, H h) { return a.zelto_change_work_frame(h, R, "w2"); },
         [](H h) { return ::zelto_change_work_frame(h, R, "w2"); }},
        {"delete_work_frame string", [](A& a, H h) { return a.zelto_delete_work_frame(h, R, std::string("w3")); },
         [](H h) { return ::zelto_delete_work_frame(h, R, "w3"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fc->clear_requests();
        // Results are compared with each other and not required to be true, so a case may fail as
        // long as both forms fail alike and send the same lines.
        const bool flat_result = c.flat(handle);
        ASSERT_TRUE(fc->wait_for_requests(1));
        // The number of requests is taken from the flat call itself, so a new case needs no count
        // in the table, but its flat call must send at least one request.
        const size_t flat_count = fc->lines().size();
        EXPECT_EQ(c.method(api, handle), flat_result);
        ASSERT_TRUE(fc->wait_for_requests(2 * flat_count));
        const std::vector<std::string> lines = fc->lines();
        ASSERT_EQ(lines.size(), 2 * flat_count);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + flat_count, lines.end()),
                  std::vector<std::string>(lines.begin(), lines.begin() + flat_count));
    }

    // Upper and lower land where the flat reader puts them.
    fc->on("left_get_joint_limit", reply("left_get_joint_limit", true,
                                         R"(,"upper_limits":[1,2,3,4,5,6,7],"lower_limits":[-1,-2,-3,-4,-5,-6,-7])"));
    double u[7] = {}, l[7] = {};
    ASSERT_TRUE(api.zelto_get_joint_limit(handle, L, u, l));
    // One element from each list is enough to catch a swap: with the two exchanged, u[6] would be
    // -7 and l[0] would be 1.
    EXPECT_EQ(u[6], 7);
    EXPECT_EQ(l[0], -1);
}

// Makes no connection and needs no controller; a null handle gives the text for a library that is
// not initialized.
TEST_F(ClassTest, VersionAndLastErrorAreCopiedIntoStrings) {
    EXPECT_EQ(api.zelto_get_api_version(), "1.0.5");
    EXPECT_EQ(api.zelto_get_last_error(nullptr), zelto::texts::kNotInitialized);
}

// Linux lists one entry per thread of the process in /proc/self/task. Names beginning with a dot
// are the directory's own entries and are skipped. The result is 0 when the directory can't be
// opened.
size_t thread_count() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// UDP sockets of this process bound to 0.0.0.0 on the state port (the fake
// controllers bind their own address).  Other processes on
// the machine may hold the port too, so the count is taken from this
// process's own descriptors.
size_t own_state_sockets() {
    // Socket inode numbers link the two sources: the UDP table gives the inodes bound to the state
    // port, and the links in /proc/self/fd show which of them this process holds.
    std::set<std::string> inodes;
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);  // column titles
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, field;
        fields >> slot >> local >> remote;
        // Six columns lie between the remote address and the inode, so the read after this loop
        // yields the inode.
        for (int i = 0; i < 6; ++i) fields >> field;  // st, queues, timer, retransmits, uid, timeout
        fields >> field;
        // The port is in hexadecimal: 22B8 is 8192 + 512 + 176 + 8 = 8888.
        if (local == "00000000:22B8") inodes.insert(field);  // 0.0.0.0:8888
    }
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // readlink writes no terminating zero; the zeroed array and the size less one provide
            // it. Entries that are not links, such as "." and "..", fail here and are skipped.
            if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
            const std::string text(target);
            // A socket's link reads "socket:[12345]". That is 14 characters, so the part from
            // index 8 with length 14 - 9 = 5 is "12345".
            if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)) != 0) ++count;
        }
        closedir(dir);
    }
    return count;
}

TEST_F(ClassTest, DestroyingATemporaryInstanceEndsEveryConnection) {
    fc = std::make_unique<FakeController>(kAddress[6]);
    // Counted after the fake controller is created, so threads it has already started belong to
    // the baseline.
    const size_t threads_before = thread_count();
    std::vector<zelto_handle_t*> handles;
    for (int i = 0; i < ZELTO_MAX_CONNECTIONS; ++i) {
        handles.push_back(api.zelto_init(kAddress[6].c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    // The table is full, so one more connection must be refused even though the controller is
    // there.
    ASSERT_EQ(api.zelto_init(kAddress[6].c_str()), nullptr);
    ASSERT_GT(thread_count(), threads_before);
    // All connections share a single state socket, however many are open.
    ASSERT_EQ(own_state_sockets(), 1u);

    // The temporary dies at the end of this statement, and its destructor closes the connections
    // opened through `api` as well. The pointers in `handles` must not be used after this line.
    zelto::ZeltoApi().zelto_set_log_level(0);

    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(own_state_sockets(), 0u);
    // The table is empty again: numbering restarts at 1 and five fit again.
    for (int i = 0; i < ZELTO_MAX_CONNECTIONS; ++i) {
        zelto_handle_t* h = api.zelto_init(kAddress[6].c_str());
        ASSERT_NE(h, nullptr);
        // Checks the numbering from 1 upwards. These new connections are closed by the fixture's
        // api before its fake controller goes.
        EXPECT_EQ(__atomic_load_n(&h->id, __ATOMIC_ACQUIRE), static_cast<uint64_t>(i + 1));
    }
}

#ifdef ZELTO_CLASS_EXAMPLE_PATH
// Returns the example's exit status, or -1 when it did not exit normally, so a crash is never
// taken for success. Its output is discarded.
int run_example(const std::string& address) {
    const std::string command = std::string(ZELTO_CLASS_EXAMPLE_PATH) + " " + address + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClassExample, RunsEndToEndAndFailsWithoutAController) {
    {
        // The inner block destroys this controller before the next one is created on the same
        // address.
        FakeController fc(kAddress[7]);
        fc.set_fallback([](const Request& r) { return Response::success(r.service); });
        fc.on("left_get_joint_limit", reply("left_get_joint_limit", true, kWideLimits));
        fc.on("left_get_all_tool_frame", reply("left_get_all_tool_frame", true, R"(,"frames":[{"name":"tool0"}])"));
        fc.on("left_fk",
              reply("left_fk", true, R"(,"position":{"x":0.4,"y":0,"z":0.3},"euler":{"x":3.1,"y":0,"z":0})"));
        EXPECT_EQ(run_example(kAddress[7].c_str()), 0);
        std::vector<std::string> services;
        for (const Request& r : fc.requests()) services.push_back(r.service);
        // Pins the exact order and number of requests the example makes, so a change to the
        // example or to the queries the library adds must be reflected here.
        EXPECT_EQ(services,
                  (std::vector<std::string>{"get_controller_info", "left_get_joint_limit", "left_get_joint_limit",
                                            "left_fk", "left_enable_arm", "left_movej", "left_get_all_tool_frame"}));
    }
    // Refused replies and a missing controller both end in a failure status.
    {
        FakeController fc(kAddress[7]);
        // Every request is answered, but with success false, so the example meets refusals and not
        // time-outs.
        fc.set_fallback([](const Request& r) { return Response::success(r.service, false); });
        EXPECT_NE(run_example(kAddress[7].c_str()), 0);
    }
    // No test creates a controller on this last address, so the example finds nobody to connect
    // to.
    EXPECT_NE(run_example(kAddress[8].c_str()), 0);
}
#endif

}  // namespace
