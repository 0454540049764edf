// The simulator over plain sockets: inverse kinematics and its refusals,
// tool and work frames.
#include "simulator_fixture.h"

#ifdef ZELTO_SIM_PATH
namespace {

// Checks the solver by closing a loop instead of comparing joint angles: forward kinematics of
// kTarget gives a pose, inverse kinematics turns that pose into joints, and forward kinematics of
// those joints must land on the pose again. A seven-joint arm can take one pose with many joint
// sets, so a solution that differs from kTarget is still right.
TEST_F(SimulatorTest, InverseKinematicsSolutionMapsBackToTheTarget) {
    Json target = link_->request("{\"service\":\"left_fk\",\"joints\":" + joints_text(kTarget) + "}");
    ASSERT_TRUE(target && success_of(target.get()));
    // cJSON_PrintUnformatted allocates the text it returns, so both strings are copied into pose
    // before cJSON_free releases them. pose starts with a comma because it is spliced in behind a
    // joints array.
    char* position = cJSON_PrintUnformatted(member(target.get(), "position"));
    char* euler = cJSON_PrintUnformatted(member(target.get(), "euler"));
    const std::string pose = std::string(",\"position\":") + position + ",\"euler\":" + euler;
    cJSON_free(position);
    cJSON_free(euler);

    Json ik = link_->request("{\"service\":\"left_ik\",\"joints\":[0,0.4,0,1.8,0,0.9416,0]" + pose + "}");
    ASSERT_TRUE(ik && success_of(ik.get()));
    // The count is asserted before the joints go back into left_fk, so a short or missing array
    // fails here and not as a puzzling refusal of the next request.
    const std::vector<double> solution = numbers(member(ik.get(), "joints"));
    ASSERT_EQ(solution.size(), 7u);
    Json back = link_->request("{\"service\":\"left_fk\",\"joints\":" + joints_text(solution) + "}");
    ASSERT_TRUE(back && success_of(back.get()));
    // joints_text prints six decimals, which bounds how close the pose can be.
    EXPECT_LT(max_difference(xyz(member(back.get(), "position")), xyz(member(target.get(), "position"))), 1e-4);
    EXPECT_LT(max_difference(xyz(member(back.get(), "euler")), xyz(member(target.get(), "euler"))), 1e-4);

    // The point (2, 2, 0) is about 2.83 m from the base origin, more than twice the arm's reach.
    Json unreachable =
        link_->request("{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":2,\"y\":2,\"z\":0}}");
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(success_of(unreachable.get()));
    EXPECT_TRUE(cJSON_IsString(member(unreachable.get(), "error")));
}

// An inverse kinematics refusal says what stands in the way: the reach of
// the arm (1.266 m from the base origin, stretched straight up) or only its
// joint limits.
TEST_F(SimulatorTest, InverseKinematicsRefusalNamesReachOrLimits) {
    // Gives the error text only when a reply came and reports failure; anything else becomes "(no
    // refusal)". std::to_string writes six decimals, so 1.30 goes out as 1.300000.
    auto ik_error = [this](double x, double y, double z) {
        Json r = link_->request(
            "{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":" + std::to_string(x) +
            ",\"y\":" + std::to_string(y) + ",\"z\":" + std::to_string(z) + "}}");
        return r && !success_of(r.get()) ? text_of(member(r.get(), "error")) : std::string("(no refusal)");
    };
    // Compared as a whole, because both refusals open with the same words and only the ending
    // tells reach from limits.
    const std::string beyond = "No inverse kinematics solution for the target pose: it is out of the arm's reach";
    EXPECT_EQ(ik_error(0, 0, 1.30), beyond) << "just beyond the stretched arm";
    EXPECT_EQ(ik_error(2, 2, 0), beyond);
    // 1.25 is 16 mm inside the 1.266 m reach and 1.30 is 34 mm beyond it, so the two heights
    // bracket the boundary. This must run before the limits are narrowed below.
    EXPECT_EQ(ik_error(0, 0, 1.25), "(no refusal)");

    // Reachable by construction, since kTarget itself produces this position; a refusal after the
    // limits shrink can then only come from the limits.
    const std::vector<double> reachable = fk_position(kTarget);
    ASSERT_EQ(reachable.size(), 3u);
    Json set = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[0.1,0.1,0.1,0.1,0.1,0.1,0.1],"
        "\"lower_limits\":[-0.1,-0.1,-0.1,-0.1,-0.1,-0.1,-0.1]}");
    ASSERT_TRUE(set && success_of(set.get()));
    EXPECT_EQ(ik_error(reachable[0], reachable[1], reachable[2]),
              "No inverse kinematics solution for the target pose within the joint limits");
}

// The steps build on each other: the tool frame is stored before it is selected, the tip measured
// with it is the reference for the work frame, and the deletion at the end needs it to be still
// the current one.
TEST_F(SimulatorTest, ToolAndWorkFramesRoundTripAndShiftThePose) {
    const std::vector<double> flange = fk_position(kTarget);
    ASSERT_EQ(flange.size(), 3u);
    Json set = link_->request(
        "{\"service\":\"left_set_tool_frame\",\"name\":\"gripper\",\"position\":{\"x\":0,\"y\":0,\"z\":0.1},"
        "\"euler\":{\"x\":0,\"y\":0.5,\"z\":0}}");
    ASSERT_TRUE(set && success_of(set.get()));
    Json got = link_->request("{\"service\":\"left_get_tool_frame\",\"name\":\"gripper\"}");
    ASSERT_TRUE(got && success_of(got.get()));
    EXPECT_LT(max_difference(xyz(member(got.get(), "position")), {0, 0, 0.1}), 1e-12);
    EXPECT_LT(max_difference(xyz(member(got.get(), "euler")), {0, 0.5, 0}), 1e-12);

    Json all = link_->request("{\"service\":\"left_get_all_tool_frame\"}");
    ASSERT_TRUE(all && success_of(all.get()));
    std::vector<std::string> names;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, member(all.get(), "frames")) names.push_back(text_of(member(entry, "name")));
    // The comparison covers order as well as content: "default" is listed first although this test
    // never created it.
    EXPECT_EQ(names, (std::vector<std::string>{"default", "gripper"}));

    // The temporary Json lives until the end of the full expression, so the pointer from get() is
    // valid while success_of reads it.
    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_change_tool_frame\",\"name\":\"gripper\"}").get()));
    Json current = link_->request("{\"service\":\"left_get_current_tool_frame\"}");
    ASSERT_TRUE(current && success_of(current.get()));
    EXPECT_EQ(text_of(member(current.get(), "name")), "gripper");
    const std::vector<double> tip = fk_position(kTarget);
    ASSERT_EQ(tip.size(), 3u);
    // The offset (0, 0, 0.1) has length 0.1 whichever way the flange points, so the distance is
    // checked and not a single coordinate. The tool's own rotation does not change that distance.
    EXPECT_NEAR(std::hypot(tip[0] - flange[0], tip[1] - flange[1], tip[2] - flange[2]), 0.1, 1e-9);

    // A work frame moved 1 m along x shifts every reported position by -1 m.
    ASSERT_TRUE(success_of(link_
                               ->request("{\"service\":\"left_set_work_frame\",\"name\":\"table\",\"position\":"
                                         "{\"x\":1,\"y\":0,\"z\":0},\"euler\":{\"x\":0,\"y\":0,\"z\":0}}")
                               .get()));
    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_change_work_frame\",\"name\":\"table\"}").get()));
    // The gripper is still selected, so the reference is tip and not flange. A tip at x = 0.3
    // would read -0.7 here.
    const std::vector<double> in_table = fk_position(kTarget);
    EXPECT_LT(max_difference(in_table, {tip[0] - 1, tip[1], tip[2]}), 1e-9);
    // The state names the frame its poses are expressed in.
    StateListener listener;
    Json state = listener.subscribe();
    ASSERT_TRUE(state);
    EXPECT_EQ(text_of(member(member(member(state.get(), "left"), "header"), "frame_id")), "table");
    EXPECT_EQ(text_of(member(member(member(state.get(), "right"), "header"), "frame_id")), "default");

    // Deleting the current tool frame falls back to "default".
    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_delete_tool_frame\",\"name\":\"gripper\"}").get()));
    Json after = link_->request("{\"service\":\"left_get_current_tool_frame\"}");
    EXPECT_EQ(text_of(member(after.get(), "name")), "default");
    // The first two name the frame just deleted, the third tries to delete "default", and the last
    // asks the right arm for a work frame that was stored on the left arm only.
    for (const char* request : {"{\"service\":\"left_get_tool_frame\",\"name\":\"gripper\"}",
                                "{\"service\":\"left_change_tool_frame\",\"name\":\"gripper\"}",
                                "{\"service\":\"left_delete_tool_frame\",\"name\":\"default\"}",
                                "{\"service\":\"right_get_work_frame\",\"name\":\"table\"}"}) {
        SCOPED_TRACE(request);
        Json r = link_->request(request);
        ASSERT_TRUE(r);
        EXPECT_FALSE(success_of(r.get()));
    }
}

}  // namespace
#endif  // ZELTO_SIM_PATH
