// The simulator over plain sockets: the wire protocol, the shape of its
// replies and state datagrams, and robustness against bad input.
#include "simulator_fixture.h"

#ifdef ZELTO_SIM_PATH
namespace {

// Uses hello and receive directly, so that the order on the wire can be checked: the
// acknowledgement comes first and a state datagram follows. Each arm in that datagram is then
// checked member by member.
TEST_F(SimulatorTest, HelloIsAcknowledgedAndStateDatagramsHaveTheFullShape) {
    StateListener listener;
    listener.hello();
    auto ack = listener.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, "SERVER_ACK");
    // Both addresses are in network byte order and compare directly, while the port is converted
    // by ntohs to compare with a plain number. Datagrams must come from port 8888.
    EXPECT_EQ(listener.last_sender_.sin_addr.s_addr, endpoint(8888).sin_addr.s_addr);
    EXPECT_EQ(ntohs(listener.last_sender_.sin_port), 8888);

    auto datagram = listener.receive();
    ASSERT_TRUE(datagram);
    EXPECT_LT(datagram->size(), 8192u);
    Json state = parse(*datagram);
    ASSERT_TRUE(state);
    EXPECT_TRUE(cJSON_IsNumber(member(state.get(), "timestamp")));
    for (const char* arm : {"left", "right"}) {
        SCOPED_TRACE(arm);
        const cJSON* a = member(state.get(), arm);
        const cJSON* header = member(a, "header");
        EXPECT_TRUE(cJSON_IsNumber(member(header, "sec")));
        EXPECT_TRUE(cJSON_IsNumber(member(header, "nanosec")));
        EXPECT_TRUE(cJSON_IsString(member(header, "frame_id")));
        const cJSON* joints = member(a, "joints");
        const cJSON* names = member(joints, "names");
        // Asserted before the first item is read, because cJSON_GetArrayItem returns null for a
        // missing index. Joint names count from 1, so item 0 of the left arm is "left_joint1".
        ASSERT_EQ(cJSON_GetArraySize(names), 7);
        EXPECT_EQ(std::string(cJSON_GetArrayItem(names, 0)->valuestring), std::string(arm) + "_joint1");
        for (const char* key : {"positions", "velocities", "efforts", "temperatures"}) {
            const std::vector<double> values = numbers(member(joints, key));
            // Without the size check an empty array would pass, since the loop below it would have
            // nothing to test.
            ASSERT_EQ(values.size(), 7u) << key;
            for (double v : values) EXPECT_TRUE(std::isfinite(v)) << key;
        }
        // The reported tool pose is the forward kinematics of the positions.
        const std::vector<double> position = xyz(member(a, "position"));
        EXPECT_LT(max_difference(position, fk_position(numbers(member(joints, "positions")), arm)), 1e-9);
        const std::vector<double> euler = xyz(member(a, "euler"));
        for (double v : euler) EXPECT_TRUE(std::isfinite(v));
        const cJSON* q = member(a, "orientation");
        const std::vector<double> v = xyz(q);
        const double w = cJSON_GetNumberValue(member(q, "w"));
        // A rotation quaternion has length 1; the identity (0, 0, 0, 1), for example, sums to
        // exactly 1. w is read apart because xyz yields only the first three parts.
        EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + w * w, 1.0, 1e-9);
    }
}

// No arm is enabled here, so these services have to succeed on a disabled arm.
TEST_F(SimulatorTest, ControllerHandAndHousekeepingServicesReplyWithTheirShapes) {
    struct Case {
        std::string request;
        // Reply members that must be strings; an empty list leaves only the success check.
        std::vector<const char*> members;
    };
    // The form of "cmd" depends on the service: six values for the pava position, ten for the tesk
    // effort, five plus a finger for the morv position, and a single number for the morv parallel
    // and series commands.
    const Case cases[] = {
        {"{\"service\":\"get_controller_info\"}", {"robot_model", "controller_software_version"}},
        {"{\"service\":\"clear_errors\"}", {}},
        {"{\"service\":\"right_set_zero\"}", {}},
        {"{\"service\":\"left_set_pava_hand_position\",\"cmd\":[0,128,255,10,20,30]}", {}},
        {"{\"service\":\"right_set_tesk_hand_effort\",\"cmd\":[1,2,3,4,5,6,7,8,9,10]}", {}},
        {"{\"service\":\"right_set_morv_hand_position\",\"finger\":2,\"cmd\":[8,9,10,4,0]}", {}},
        {"{\"service\":\"left_set_morv_hand_parallel_effort\",\"cmd\":1,\"motor_effort\":[50,50,50,50,50]}", {}},
        {"{\"service\":\"left_set_morv_hand_series_velocity\",\"cmd\":-2,\"finger_velocity\":[1,2,3,4,5,6]}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Json r = link_->request(c.request);
        ASSERT_TRUE(r);
        EXPECT_TRUE(success_of(r.get()));
        for (const char* m : c.members) EXPECT_TRUE(cJSON_IsString(member(r.get(), m))) << m;
    }
    // Three values where the same service accepted six above.
    Json short_hand = link_->request("{\"service\":\"left_set_pava_hand_position\",\"cmd\":[0,1,2]}");
    ASSERT_TRUE(short_hand);
    EXPECT_FALSE(success_of(short_hand.get()));
}

TEST_F(SimulatorTest, BadInputIsAnsweredOrIgnoredAndTheSimulatorKeepsServing) {
    // Unreadable lines get no reply at all; the next reply must belong to the
    // request that follows them.
    link_->send_text("not json\n[1,2,3]\n{\"service\":42}\n{\"service\":\n\r\n");
    // The closing line end matters: it finishes the oversized line of 102400 characters, so that
    // the next request starts on a line of its own.
    link_->send_text(std::string(100 * 1024, 'x') + "\n");
    Json info = link_->request("{\"service\":\"get_controller_info\"}");
    ASSERT_TRUE(info);
    EXPECT_EQ(text_of(member(info.get(), "service")), "get_controller_info");

    // Unlike the lines above, these are JSON objects with a text "service", so each is owed a
    // reply with an error: two unknown services, a "data" of the wrong type, and a joint that is
    // not a number.
    for (const char* request :
         {"{\"service\":\"fly\"}", "{\"service\":\"left_fly\"}", "{\"service\":\"left_enable_arm\",\"data\":\"yes\"}",
          "{\"service\":\"left_fk\",\"joints\":[0,0,\"a\",0,0,0,0]}"}) {
        SCOPED_TRACE(request);
        Json r = link_->request(request);
        ASSERT_TRUE(r);
        EXPECT_FALSE(success_of(r.get()));
        EXPECT_TRUE(cJSON_IsString(member(r.get(), "error")));
    }
    // A client that vanishes mid-line does not disturb the others.
    {
        // The inner block ends the life of this connection while its request is still half
        // written, with no line end.
        CommandLink gone;
        ASSERT_TRUE(gone.connect_to());
        gone.send_text("{\"service\":\"get_contr");
    }
    Json still = link_->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(still);
    EXPECT_TRUE(success_of(still.get()));
}

TEST_F(SimulatorTest, FollowTargetsAreTrackedWithoutReply) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    link_->send_text("{\"service\":\"left_joint_follow\",\"joints\":" + joints_text(kTarget) + "}\n");
    bool reached = false;
    // With no reply to wait for, the state stream is the only sign of arrival; the loop gives up
    // after 100 readings.
    for (int i = 0; i < 100 && !reached; ++i) reached = max_difference(listener.positions("left"), kTarget) < 1e-9;
    EXPECT_TRUE(reached);
    // Checked after the arrival, so a reply sent on reaching the target would be caught as well as
    // one sent on acceptance.
    EXPECT_FALSE(link_->next_line(100)) << "follow requests are not answered";
}

}  // namespace
#endif  // ZELTO_SIM_PATH
