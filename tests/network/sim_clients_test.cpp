// The simulator over plain sockets: how it shares itself between clients
// and state subscribers, its idle time-outs, and a clean shut-down.
#include "simulator_fixture.h"

#ifdef ZELTO_SIM_PATH
namespace {

// Clients: many idle ones, a burst, a half-close.

TEST_F(SimulatorTest, IdleClientsMakeRoomForANewOne) {
    // The fixture's connection has sent a request; then more silent
    // connections come than the simulator keeps.
    ASSERT_TRUE(link_->request("{\"service\":\"clear_errors\"}"));
    std::vector<std::unique_ptr<CommandLink>> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(std::make_unique<CommandLink>());
        ASSERT_TRUE(silent.back()->connect_to());
    }
    CommandLink newcomer;
    ASSERT_TRUE(newcomer.connect_to());
    Json info = newcomer.request("{\"service\":\"get_controller_info\"}");
    ASSERT_TRUE(info) << "a new client is served although many idle ones hold connections";
    EXPECT_TRUE(success_of(info.get()));
    // The places came from the connections that never sent a request, the
    // oldest first, not from the client that did.
    EXPECT_TRUE(silent.front()->closed_by_peer(2000));
    Json again = link_->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(again) << "the client that had sent a request was closed to make room";
    EXPECT_TRUE(success_of(again.get()));
    Json recent = silent.back()->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(recent);
    EXPECT_TRUE(success_of(recent.get()));
}

// A crowd of silent connections, more than the simulator keeps, arriving
// between two calls of a client: the client keeps its connection.
TEST_F(SimulatorTest, SilentCrowdDoesNotEvictAnActiveClient) {
    for (int round = 0; round < 3; ++round) {
        Json before = link_->request("{\"service\":\"clear_errors\"}");
        ASSERT_TRUE(before) << "round " << round;
        std::vector<std::unique_ptr<CommandLink>> crowd;
        for (int i = 0; i < 100; ++i) {
            crowd.push_back(std::make_unique<CommandLink>());
            ASSERT_TRUE(crowd.back()->connect_to());
        }
        // The last of them is surely in: its place was made before this answer.
        ASSERT_TRUE(crowd.back()->request("{\"service\":\"get_controller_info\"}"));
        Json after = link_->request("{\"service\":\"clear_errors\"}");
        ASSERT_TRUE(after) << "the active client was closed to make room for silent ones (round " << round << ")";
        EXPECT_TRUE(crowd.front()->closed_by_peer(2000));
    }
}

// One client's burst of expensive requests (unreachable inverse kinematics)
// is worked through a few requests per turn: another client's request is
// answered early in it, and state datagrams keep coming meanwhile.
TEST_F(SimulatorTest, BurstFromOneClientHoldsUpNeitherOthersNorTheStateStream) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    CommandLink burst;
    ASSERT_TRUE(burst.connect_to());
    const std::string ik =
        "{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":2,\"y\":2,\"z\":0}}\n";
    constexpr int kBurst = 1000;
    std::string text;
    for (int i = 0; i < kBurst; ++i) text += ik;
    burst.send_text(text);
    ASSERT_TRUE(burst.next_line(10000));  // the simulator is working through it
    listener.drain();

    Json info = link_->request("{\"service\":\"get_controller_info\"}", 10000);
    ASSERT_TRUE(info);
    int answered = 1;
    while (burst.next_line(0)) ++answered;
    EXPECT_LT(answered, 100) << "the other client waited for " << answered << " requests of the burst";

    while (answered < 300 && burst.next_line(10000)) ++answered;
    ASSERT_EQ(answered, 300);
    EXPECT_GE(listener.drain(), 10) << "state datagrams while 300 requests of the burst were answered";
}

TEST_F(SimulatorTest, HalfClosedClientGetsEveryReply) {
    enable("left");
    CommandLink client;
    ASSERT_TRUE(client.connect_to());
    // A blocking move, a request answered at once, and a last request whose
    // line end is the end of the input.
    client.send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.5,\"block\":true}\n{\"service\":\"get_controller_info\"}\n"
                     "{\"service\":\"clear_errors\"}");
    client.shut_down_output();
    std::vector<std::string> services;
    for (int i = 0; i < 3; ++i) {
        Json reply = client.reply(10000);
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_TRUE(success_of(reply.get()));
        services.push_back(text_of(member(reply.get(), "service")));
    }
    EXPECT_EQ(services, (std::vector<std::string>{"get_controller_info", "clear_errors", "left_movej"}));
    EXPECT_TRUE(client.closed_by_peer(2000)) << "closed once every reply is out";
}

// State subscribers.

TEST_F(SimulatorTest, StateSubscribersStayWhileOthersSayHello) {
    StateListener first;
    ASSERT_TRUE(first.subscribe());
    std::vector<std::unique_ptr<StateListener>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(std::make_unique<StateListener>());
        ASSERT_TRUE(others.back()->subscribe());
    }
    first.drain();
    auto datagram = first.receive(1000);
    ASSERT_TRUE(datagram) << "the first subscriber's stream stopped";
    EXPECT_TRUE(parse(*datagram));
}

// A full table keeps its live subscribers and says in the log that it
// refused a newcomer; the newcomer gets the place of one whose address
// stopped listening.
TEST_F(SimulatorTest, FullSubscriberTableRefusesLoudlyAndGivesWayOnlyToAnAddressThatStoppedListening) {
    constexpr int kTable = 1024;  // the simulator's table
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < kTable + 128) {
        if (files.rlim_max < kTable + 128) GTEST_SKIP() << "needs " << kTable + 128 << " open files";
        files.rlim_cur = kTable + 128;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    std::vector<std::unique_ptr<StateListener>> table;
    for (int i = 0; i < kTable; ++i) {
        table.push_back(std::make_unique<StateListener>());
        table.back()->hello();
        auto ack = table.back()->receive(2000);
        ASSERT_TRUE(ack && *ack == "SERVER_ACK") << "subscriber " << i;
        table.back()->shrink_receive_buffer();  // a thousand full buffers would be a lot of memory
    }
    StateListener newcomer;
    newcomer.hello();
    EXPECT_FALSE(newcomer.receive(100)) << "no ack and no state while every subscriber listens";
    EXPECT_TRUE(wait_for_log("state subscriber table full (1024 subscribers that still listen): refused 127.0.0.1:" +
                                 std::to_string(newcomer.port()),
                             2000))
        << "the refusal is not in the log";
    bool acknowledged = false;

    table[100].reset();  // its next state datagrams find no listener
    for (int attempt = 0; attempt < 40 && !acknowledged; ++attempt) {
        newcomer.hello();
        for (int i = 0; i < 100 && !acknowledged; ++i) {
            auto datagram = newcomer.receive(50);
            if (!datagram) break;
            acknowledged = *datagram == "SERVER_ACK";
        }
    }
    EXPECT_TRUE(acknowledged);
    table.front()->drain();
    EXPECT_TRUE(table.front()->receive(1000)) << "the oldest subscriber still gets the stream";
}

// Short idle and subscriber time-outs, and the log to see them act.
class SimulatorTimeoutTest : public SimulatorTest {
protected:
    std::vector<std::string> extra_args() const override {
        return {"--idle-timeout", "0.5", "--subscriber-timeout", "0.3", "--verbose"};
    }
};

TEST_F(SimulatorTimeoutTest, IdleClientIsClosedButNotWhileItWaitsForAMove) {
    enable("left");
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.2,\"block\":true}\n");
    CommandLink quiet;
    ASSERT_TRUE(quiet.connect_to());
    EXPECT_TRUE(quiet.closed_by_peer(5000));
    // The move outlasts the idle time-out; its client is still answered.
    Json move = link_->reply(10000);
    ASSERT_TRUE(move);
    EXPECT_TRUE(success_of(move.get())) << text_of(member(move.get(), "message"));
}

TEST_F(SimulatorTimeoutTest, SubscriberThatStopsListeningIsDroppedUntilItsNextHello) {
    uint16_t port = 0;
    {
        StateListener gone;
        ASSERT_TRUE(gone.subscribe());
        port = gone.port();
    }
    ASSERT_TRUE(wait_for_log("state subscriber 127.0.0.1:" + std::to_string(port) + " dropped", 5000));
    StateListener back(port);
    ASSERT_TRUE(back.bound());
    EXPECT_FALSE(back.receive(100)) << "nothing is sent to a dropped subscriber";
    Json state = back.subscribe();
    ASSERT_TRUE(state) << "a new hello brings the stream back";
}

class SimulatorSignalTest : public SimulatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(SimulatorSignalTest, ExitsCleanly) { EXPECT_EQ(stop_with(GetParam()), 0); }

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorSignalTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
#endif  // ZELTO_SIM_PATH
