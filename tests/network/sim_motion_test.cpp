// The simulator over plain sockets: motion in time, the emergency stop,
// refusals and their reasons, joint limits.
#include "simulator_fixture.h"

#ifdef ZELTO_SIM_PATH
namespace {

// Watches one blocking move from two sides, the command connection and the state stream. The
// subscription and the start position come before the move, since the later checks measure
// progress against that start.
TEST_F(SimulatorTest, BlockingMoveRepliesWhenTheStateStreamReachesTheTarget) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    const std::vector<double> start = listener.positions("left");
    ASSERT_EQ(start.size(), 7u);

    // Taken before the send, so that elapsed covers the whole move up to its reply.
    const auto sent = Clock::now();
    // Sent with send_text and not request, because the stream has to be read while the reply is
    // still outstanding. The text must bring its own line end, which finishes the request.
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.5,\"acce\":0.5,\"block\":true}\n");
    // While the move runs, the stream shows the arm between start and target.
    bool seen_between = false;
    for (int i = 0; i < 40 && !seen_between; ++i) {
        const std::vector<double> q = listener.positions("left");
        // Both distances must exceed 0.02, so neither a datagram from before the start nor one
        // from the arrival counts as motion. The size is tested first, so that a reading without
        // seven joints is passed over.
        if (q.size() == 7 && max_difference(q, start) > 0.02 && max_difference(q, kTarget) > 0.02) seen_between = true;
    }
    EXPECT_TRUE(seen_between);
    Json reply = link_->reply(5000);
    const double elapsed = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text_of(member(reply.get(), "service")), "left_movej");
    EXPECT_TRUE(success_of(reply.get()));
    EXPECT_GT(elapsed, 0.2);  // the move takes time: it is not answered on arrival
    // The bound is finer than the six decimals joints_text writes, so the values in kTarget must
    // be exact at six decimals; a finer value would be rounded on the way out and miss the bound.
    EXPECT_LT(max_difference(listener.positions("left"), kTarget), 1e-9);
    // The other arm did not move.
    Json state = listener.subscribe();
    // Compared without a tolerance: an arm that was given no command reports velocities of exactly
    // zero.
    EXPECT_EQ(numbers(member(member(member(state.get(), "right"), "joints"), "velocities")),
              std::vector<double>(7, 0.0));
}

// Replies need not come in the order of the requests: a blocking move is answered when it ends,
// while later requests on the same connection are answered meanwhile. A client therefore has to
// match replies by their "service" member, as the checks below do.
TEST_F(SimulatorTest, NonBlockingMoveRepliesAtOnceAndOtherRequestsAreServedDuringABlockingMove) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    Json reply = link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                                ",\"speed\":0.3,\"acce\":0.3,\"block\":false}");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(success_of(reply.get()));
    EXPECT_GT(max_difference(listener.positions("left"), kTarget), 0.02);  // still on its way

    // A blocking move elsewhere, then an unrelated request on the same
    // connection: the unrelated one is answered first.
    link_->send_text(
        "{\"service\":\"left_movej\",\"joints\":[-0.3,0.2,0.2,1,-0.1,0.5,-0.2],\"speed\":0.3,"
        "\"block\":true}\n");
    link_->send_text("{\"service\":\"get_controller_info\"}\n");
    Json first = link_->reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(member(first.get(), "service")), "get_controller_info");
    EXPECT_TRUE(success_of(first.get()));
    // The first move was already answered when it was accepted, so this left_movej reply can only
    // belong to the blocking one. It gets a longer wait because it comes when the motion ends.
    Json second = link_->reply(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(text_of(member(second.get(), "service")), "left_movej");
    EXPECT_TRUE(success_of(second.get()));
}

// Follows the stop through its whole life: a move is under way, a second client engages the stop,
// the waiting move fails, the arm holds still, new motion is refused, and a release lets the arm
// move again.
TEST_F(SimulatorTest, EmergencyStopEndsABlockingMoveAndRefusesMotionUntilReleased) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    // The low speed keeps the arm well short of kTarget when the stop arrives; the distance check
    // on held further down depends on that.
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.1,\"acce\":0.1,\"block\":true}\n");
    // Stop once the stream shows the arm under way.
    const std::vector<double> start = listener.positions("left");
    bool moving = false;
    // Needed so that the stop hits an arm in motion. start was read after the move was sent, so it
    // may already lie a little along the path; a further change of 0.01 proves motion either way.
    // The loop gives up after 400 readings.
    for (int i = 0; i < 400 && !moving; ++i) moving = max_difference(listener.positions("left"), start) > 0.01;
    ASSERT_TRUE(moving);

    // With the stop sent from another connection, the only reply due on link_ is that of the move,
    // and the stop is shown to act on a move that a different client started.
    CommandLink other;
    ASSERT_TRUE(other.connect_to());
    // Started before the stop is sent, so the 100 ms bound below covers the stop's round trip as
    // well as the failed move's reply. The 1000 ms passed to reply only limits the wait.
    const zelto::testing::Stopwatch since_stop;
    Json stop = other.request("{\"service\":\"left_emergency_stop\", \"data\":true}");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(success_of(stop.get()));
    Json move = link_->reply(1000);
    ASSERT_TRUE(move) << "the blocking move must end with the stop";
    EXPECT_TRUE(zelto::testing::ended_within(since_stop.elapsed(), zelto::testing::milliseconds(100)));
    EXPECT_EQ(text_of(member(move.get(), "service")), "left_movej");
    EXPECT_FALSE(success_of(move.get()));
    EXPECT_TRUE(cJSON_IsString(member(move.get(), "message")));

    // Halted where it was: the next twenty datagrams (0.1 s at 200 Hz) agree.
    const std::vector<double> held = listener.positions("left");
    ASSERT_EQ(held.size(), 7u);
    for (int i = 0; i < 20; ++i) {
        auto datagram = listener.receive();
        ASSERT_TRUE(datagram);
        Json state = parse(*datagram);
        // Equality without a tolerance, so even a slow drift or a gradual run-out after the stop
        // would fail.
        EXPECT_EQ(numbers(member(member(member(state.get(), "left"), "joints"), "positions")), held);
    }
    // Shows that the stop cut the move short, and that the arm is not merely resting at its
    // target.
    EXPECT_GT(max_difference(held, kTarget), 0.05);

    Json refused = link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) + "}");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(success_of(refused.get()));
    Json release = link_->request("{\"service\":\"left_emergency_stop\", \"data\":false}");
    ASSERT_TRUE(release && success_of(release.get()));
    // Sent without another enable, so a release alone is enough to make the arm usable again.
    Json again =
        link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) + ",\"block\":true}", 10000);
    ASSERT_TRUE(again);
    EXPECT_TRUE(success_of(again.get()));
}

// Every refusal names its service and says why in "error" (moves repeat it
// in "message"); a refused follow target is answered although an accepted one
// is not.
TEST_F(SimulatorTest, RefusalsCarryTheirReason) {
    // Only the left arm is enabled; the two "Arm is not enabled" cases rely on the right arm
    // staying disabled.
    enable("left");
    struct Case {
        const char* what;
        std::string request;
        const char* reason;  // the start of the expected "error" text
    };
    // Has no leading comma, so each request that uses it writes the comma itself. The point is 3 m
    // out, beyond any pose the arm can reach.
    const std::string far_pose = "\"position\":{\"x\":3,\"y\":0,\"z\":0},\"euler\":{\"x\":0,\"y\":0,\"z\":0}";
    // The order matters: "engage the stop" leaves the stop active for the entries after it, so
    // cases that expect another reason must stand before it. A null reason marks the one request
    // that has to succeed.
    const Case cases[] = {
        {"disabled arm", "{\"service\":\"right_movej\",\"joints\":[0,0,0,0,0,0,0],\"block\":true}",
         "Arm is not enabled"},
        {"joint beyond its limit", "{\"service\":\"left_movej\",\"joints\":[0,0,0,2.5,0,0,0],\"block\":true}",
         "Target joints outside the joint limits"},
        {"unreachable pose", "{\"service\":\"left_movejp\"," + far_pose + ",\"block\":true}",
         "No inverse kinematics solution"},
        {"unreachable line", "{\"service\":\"left_movel\",\"position\":{\"x\":3,\"y\":0,\"z\":0},\"block\":true}",
         "No inverse kinematics solution"},
        {"six joints", "{\"service\":\"left_movej\",\"joints\":[0,0,0,0,0,0],\"block\":true}", "Expected"},
        {"follow on a disabled arm", "{\"service\":\"right_joint_follow\",\"joints\":[0,0,0,0,0,0,0]}",
         "Arm is not enabled"},
        {"follow beyond a limit", "{\"service\":\"left_joint_follow\",\"joints\":[0,0,0,2.5,0,0,0]}",
         "Target joints outside the joint limits"},
        {"unreachable follow pose", "{\"service\":\"left_pose_follow\"," + far_pose + "}",
         "No inverse kinematics solution"},
        {"engage the stop", "{\"service\":\"left_emergency_stop\",\"data\":true}", nullptr},
        {"move while stopped", "{\"service\":\"left_movej\",\"joints\":[0,0,0,0,0,0,0]}", "Emergency stop is active"},
        {"follow while stopped", "{\"service\":\"left_joint_follow\",\"joints\":[0,0,0,0,0,0,0]}",
         "Emergency stop is active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json r = link_->request(c.request);
        ASSERT_TRUE(r);
        Json request = parse(c.request);
        // The expected service is read from the request itself, so the table need not repeat it.
        EXPECT_EQ(text_of(member(r.get(), "service")), text_of(member(request.get(), "service")));
        if (!c.reason) {
            EXPECT_TRUE(success_of(r.get()));
            continue;
        }
        // Stricter than a negated success_of: the member must be present and be a literal false.
        EXPECT_TRUE(cJSON_IsFalse(member(r.get(), "success")));
        const std::string error = text_of(member(r.get(), "error"));
        // rfind with position 0 can only match at the very start, so a result of 0 means "begins
        // with" and any other text gives npos.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        // "message" is optional here, but where it is present it must equal "error".
        if (const cJSON* message = member(r.get(), "message")) {
            EXPECT_EQ(text_of(message), error);
        }
    }
}

// Moves to where the arm already is end at once: the reply to the move
// arrives as a success before a follow target sent right behind it could
// supersede it.
TEST_F(SimulatorTest, MoveToTheCurrentPositionEndsAtOnce) {
    StateListener listener;
    Json state = listener.subscribe();
    ASSERT_TRUE(state);
    enable("left");
    // Points into the tree that state owns, so state has to outlive every use of left.
    const cJSON* left = member(state.get(), "left");
    const std::string here = joints_text(numbers(member(member(left, "joints"), "positions")));
    char* position = cJSON_PrintUnformatted(member(left, "position"));
    const std::string where = position;
    cJSON_free(position);
    const std::string follow = "{\"service\":\"left_joint_follow\",\"joints\":" + here + "}\n";
    // The two strings are temporaries in a braced list; the range-for keeps that list alive for
    // the whole loop, so the reference stays valid.
    for (const std::string& move : {"{\"service\":\"left_movej\",\"joints\":" + here + ",\"block\":true}",
                                    "{\"service\":\"left_movel\",\"position\":" + where + ",\"block\":true}"}) {
        SCOPED_TRACE(move);
        link_->send_text(move + "\n" + follow);
        // The follow target is accepted without an answer, so this reply is the move's, and
        // nothing is left over to confuse the second round.
        Json reply = link_->reply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(success_of(reply.get())) << text_of(member(reply.get(), "message"));
    }
}

// Two sets of limits are in play: the defaults, which stay as they are, and the current ones,
// which a client can replace and against which moves are checked.
TEST_F(SimulatorTest, JointLimitsCanBeNarrowedAndMovesRespectThem) {
    enable("left");
    Json defaults = link_->request("{\"service\":\"left_get_default_joint_limit\"}");
    ASSERT_TRUE(defaults && success_of(defaults.get()));
    const std::vector<double> default_upper = numbers(member(defaults.get(), "upper_limits"));
    ASSERT_EQ(default_upper.size(), 7u);
    EXPECT_EQ(numbers(member(defaults.get(), "lower_limits")).size(), 7u);

    Json set = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[1,1,1,1.9,1,1,1],"
        "\"lower_limits\":[-1,-1,-1,-1,-1,-1,-1]}");
    ASSERT_TRUE(set && success_of(set.get()));
    Json current = link_->request("{\"service\":\"left_get_joint_limit\"}");
    ASSERT_TRUE(current && success_of(current.get()));
    EXPECT_EQ(numbers(member(current.get(), "upper_limits")), (std::vector<double>{1, 1, 1, 1.9, 1, 1, 1}));
    // Asked again after the change, to show that narrowing did not overwrite the defaults.
    Json still_default = link_->request("{\"service\":\"left_get_default_joint_limit\"}");
    EXPECT_EQ(numbers(member(still_default.get(), "upper_limits")), default_upper);

    // Inside the default limits but outside the narrowed ones.
    Json refused = link_->request("{\"service\":\"left_movej\",\"joints\":[1.5,0,0,0,0,0,0]}");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(success_of(refused.get()));
    // Only the first joint is inverted, with an upper limit of -1 below a lower limit of 1; one
    // bad pair is enough to refuse the whole request.
    Json inverted = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[-1,1,1,1,1,1,1],"
        "\"lower_limits\":[1,-1,-1,-1,-1,-1,-1]}");
    ASSERT_TRUE(inverted);
    EXPECT_FALSE(success_of(inverted.get()));
    EXPECT_TRUE(cJSON_IsString(member(inverted.get(), "error")));
}

}  // namespace
#endif  // ZELTO_SIM_PATH
