// Connections across a controller that goes away: the simulator killed and
// started again on the same address, or closing an idle client while it
// keeps running.  Explicit reconnects, the state stream resuming by itself,
// a command under way at the drop, and an emergency stop that stays engaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "test_address.h"
#include "timing.h"
#include "zelto/client.hpp"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

#ifdef ZELTO_SIM_PATH
namespace {

namespace zc = zelto::client;
using zelto::testing::eventually;
using zelto::testing::SimProcess;
using namespace std::chrono_literals;

const zc::Joints kFar = {1.0, 0.8, -0.6, 1.4, 0.5, -0.4, 0.9};

// The connection reads lost once the receive thread has seen the drop.
bool lost(zc::Controller& robot) {
    return std::strcmp(zelto_get_last_error(robot.handle()), "API not initialized") == 0;
}

// Every event a listener is told, in order.
struct EventLog {
    std::mutex mutex;
    std::vector<zelto_state_event_t> events;

    static void record(zelto_handle_t*, zelto_state_event_t event, const zelto_full_state_t*, int64_t, void* user) {
        auto* self = static_cast<EventLog*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back(event);
    }
    size_t count(zelto_state_event_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (zelto_state_event_t e : events) n += e == event;
        return n;
    }
    std::vector<zelto_state_event_t> after(size_t start) {
        std::lock_guard<std::mutex> lock(mutex);
        return {events.begin() + static_cast<long>(std::min(start, events.size())), events.end()};
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
};

// A blocking move on a thread of its own, to be under way when the
// connection drops.
class MoveInFlight {
public:
    MoveInFlight(zc::Controller& robot, zc::Arm arm, double speed)
        : thread_([this, &robot, arm, speed] {
              try {
                  robot.move_joint(arm, kFar, {speed, speed, true});
              } catch (const zc::ConnectionError&) {
                  failed_with_connection = true;
              } catch (...) {}
              returned = true;
          }) {}
    ~MoveInFlight() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<bool> failed_with_connection{false};
    std::atomic<bool> returned{false};

private:
    std::thread thread_;  // last: it starts once the flags exist
};

// The handle number; the library may store it from its own thread.
uint64_t handle_number(zc::Controller& robot) { return __atomic_load_n(&robot.handle()->id, __ATOMIC_ACQUIRE); }

int64_t received_ns(zc::Controller& robot) {
    int64_t at = 0;
    EXPECT_TRUE(zelto_get_current_state_stamped(robot.handle(), nullptr, &at));
    return at;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ReconnectTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> extra_args() const { return {}; }

    void SetUp() override {
        std::vector<std::string> args = {"--rate", "200", "--verbose"};
        for (const std::string& a : extra_args()) args.push_back(a);
        sim_ = std::make_unique<SimProcess>(ZELTO_SIM_PATH, address_, args);
        ASSERT_TRUE(sim_->start()) << sim_->log();
    }
    void TearDown() override { zelto_cleanup(); }

    const std::string address_ = zelto::testing::test_address();
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(ReconnectTest, AfterARestartTheSameControllerObjectWorksAgainWithItsSubscriptionsAndAFreshFailureRecord) {
    zc::Controller robot(address_);
    robot.wait_for_state(3000ms);
    std::atomic<int> states{0};
    zc::Subscription subscription = robot.subscribe([&](const zc::State&) { ++states; });
    EventLog flat;
    ASSERT_GT(zelto_add_state_listener(robot.handle(), &EventLog::record, &flat), 0);
    // A refused follow target, counted for this connection.
    robot.joint_follow(zc::Arm::left, kFar);
    ASSERT_TRUE(eventually([&] { return robot.follow_refusals(zc::Arm::left).count == 1; }));
    const uint64_t number = handle_number(robot);

    sim_->kill_now();
    ASSERT_TRUE(eventually([&] { return lost(robot); })) << "the drop was not noticed";
    EXPECT_THROW(robot.info(), zc::ConnectionError);

    // Nothing answers: the bounded wait ends with the connect's reason.
    const zelto::testing::Stopwatch refused;
    try {
        robot.reconnect(600ms);
        FAIL() << "reconnected to nothing";
    } catch (const zc::ConnectionError& error) {
        EXPECT_EQ(error.kind(), ZELTO_FAILURE_CONNECTION);
        EXPECT_NE(std::string(error.what()).find("Connection refused"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(zelto::testing::waited_at_least(refused.elapsed(), 600ms));
    EXPECT_TRUE(zelto::testing::ended_within(refused.elapsed(), 600ms + 250ms));
    EXPECT_TRUE(lost(robot)) << "a failed reconnect leaves the old connection as it was";

    ASSERT_TRUE(sim_->start()) << sim_->log();
    robot.reconnect(3000ms);
    EXPECT_EQ(handle_number(robot), number) << "the same table position";
    EXPECT_FALSE(robot.info().robot_model.value_or("").empty());
    EXPECT_EQ(robot.follow_refusals(zc::Arm::left).count, 0u) << "refusals start afresh";
    EXPECT_EQ(robot.last_failure().kind, ZELTO_FAILURE_NONE);

    // The reconnect said hello: states flow again to the subscription and the listener.
    const int before = states.load();
    const size_t flat_before = flat.count(ZELTO_STATE_EVENT_STATE);
    ASSERT_TRUE(eventually([&] { return states.load() > before + 10; }, 3000)) << "no state after the reconnect";
    EXPECT_GT(flat.count(ZELTO_STATE_EVENT_STATE), flat_before + 10) << "the flat listener was not carried over";
    EXPECT_TRUE(subscription.active());
    // Nothing was sent for the program: only what this test asked for.
    EXPECT_EQ(sim_->count_in_log("emergency_stop"), 0u) << sim_->log();
    EXPECT_EQ(sim_->count_in_log("enable_arm"), 0u) << sim_->log();
}

// A program's other threads may still hold a handle that a reconnect
// replaced: it must stay refused, never become the address of a later
// connection (whose commands it would then send).
TEST_F(ReconnectTest, AReplacedHandleNeverAddressesALaterConnection) {
    zelto_handle_t* current = zelto_init(address_.c_str());
    ASSERT_NE(current, nullptr);
    std::vector<zelto_handle_t*> replaced;
    for (int i = 0; i < 8; ++i) {
        zelto_handle_t* fresh = zelto_reconnect(current, 3000);
        ASSERT_NE(fresh, nullptr) << "reconnect " << i;
        replaced.push_back(current);
        current = fresh;
        for (zelto_handle_t* old : replaced) {
            ASSERT_NE(old, current) << "reconnect " << i << " handed out a handle it had replaced before";
        }
    }
    char* model = nullptr;
    char* version = nullptr;
    for (zelto_handle_t* old : replaced) EXPECT_FALSE(zelto_get_controller_info(old, &model, &version));
    ASSERT_TRUE(zelto_get_controller_info(current, &model, &version));
    std::free(model);
    std::free(version);
    zelto_disconnect(current);
}

TEST_F(ReconnectTest, AMoveUnderWayAtTheDropFailsAndIsNeverSentAgain) {
    zc::Controller robot(address_);
    const zc::State start = robot.wait_for_state(3000ms);
    robot.enable(zc::Arm::left);
    MoveInFlight mover(robot, zc::Arm::left, 0.2);
    // Under way on the controller: the arm has started to move.
    const bool moving =
        eventually([&] { return std::fabs(robot.state().left.positions[0] - start.left.positions[0]) > 1e-3; }, 5000);
    sim_->kill_now();
    const bool ended = eventually([&] { return mover.returned.load(); }, 5000);
    mover.join();
    ASSERT_TRUE(moving) << "the move never started";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(mover.failed_with_connection) << "the move's call must fail with the connection";

    ASSERT_TRUE(sim_->start()) << sim_->log();
    robot.reconnect(3000ms);
    const zc::State fresh = robot.wait_for_next_state(3000ms);
    // A marker: the simulator logs requests as they come, so once it logged
    // this one, it logged whatever the reconnect sent before.
    (void)robot.info();
    ASSERT_TRUE(sim_->wait_for_log("get_controller_info", 3000)) << sim_->log();
    EXPECT_EQ(sim_->count_in_log("movej"), 0u) << "the move was sent again:\n" << sim_->log();
    EXPECT_DOUBLE_EQ(robot.state().left.positions[0], fresh.left.positions[0]) << "the restarted arm moves";
    EXPECT_EQ(sim_->count_in_log("enable_arm"), 0u) << sim_->log();
}

// The controller keeps running and closes an idle client: its emergency
// stop must still be engaged after the client reconnects.
class IdleClosingReconnectTest : public ReconnectTest {
protected:
    std::vector<std::string> extra_args() const override { return {"--idle-timeout", "0.5"}; }
};

TEST_F(IdleClosingReconnectTest, AnEmergencyStopEngagedBeforeTheDropIsStillEngagedAfterTheReconnect) {
    zc::Controller robot(address_);
    robot.wait_for_state(3000ms);
    robot.enable(zc::Arm::left);
    robot.emergency_stop(zc::Arm::left);
    ASSERT_TRUE(eventually([&] { return lost(robot); }, 5000)) << "the controller did not close the idle client";
    const size_t releases_before = sim_->count_in_log("\"data\":false");

    robot.reconnect(3000ms);
    try {
        robot.move_joint(zc::Arm::left, kFar, {0.5, 0.5, false});
        FAIL() << "the move ran: the emergency stop was released";
    } catch (const zc::Refused& refused) {
        EXPECT_NE(std::string(refused.what()).find("Emergency stop is active"), std::string::npos) << refused.what();
    }
    EXPECT_EQ(sim_->count_in_log("\"data\":false"), releases_before) << sim_->log();
}

TEST_F(ReconnectTest, WithTheOptInStateResumesByItselfWhileCommandsKeepFailing) {
    zc::Controller robot(address_);
    robot.wait_for_state(3000ms);
    EventLog log;
    ASSERT_GT(zelto_add_state_listener(robot.handle(), &EventLog::record, &log), 0);
    robot.set_state_resume(200ms);

    sim_->kill_now();
    const int64_t killed = now_ns();
    ASSERT_TRUE(eventually([&] { return log.count(ZELTO_STATE_EVENT_SILENT) == 1; }, 3000)) << "no SILENT";
    const size_t silent_at = log.size();
    std::this_thread::sleep_for(600ms);
    // The age grows while silent: the latest state is from before the kill.
    EXPECT_LT(received_ns(robot), killed);
    EXPECT_EQ(log.count(ZELTO_STATE_EVENT_SILENT), 1u) << "told once per silence";

    ASSERT_TRUE(sim_->start()) << sim_->log();
    ASSERT_TRUE(eventually([&] { return log.count(ZELTO_STATE_EVENT_RESUMED) == 1; }, 3000)) << "no RESUMED";
    ASSERT_TRUE(eventually([&] { return log.count(ZELTO_STATE_EVENT_STATE) > 0 && received_ns(robot) > killed; }));
    const std::vector<zelto_state_event_t> since = log.after(silent_at);
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(since.front(), ZELTO_STATE_EVENT_RESUMED) << "RESUMED comes before the first new state";

    // The commands stay down until the program reconnects.
    EXPECT_TRUE(lost(robot));
    EXPECT_THROW(robot.info(), zc::ConnectionError);
    robot.reconnect(3000ms);
    EXPECT_NO_THROW(robot.info());
}

TEST_F(ReconnectTest, TheOptInRefusesWhatItCannotDo) {
    zc::Controller robot(address_);
    zc::Controller commands(address_, true);
    EXPECT_THROW(robot.set_state_resume(50ms), zc::Error);
    EXPECT_THROW(robot.set_state_resume(61s), zc::Error);
    EXPECT_THROW(commands.set_state_resume(500ms), zc::Error);
    EXPECT_NO_THROW(robot.set_state_resume(100ms));
    EXPECT_NO_THROW(robot.set_state_resume(0ms));
    // A command-only connection stays one across a reconnect.
    commands.reconnect(3000ms);
    EXPECT_TRUE(commands.command_only());
    EXPECT_THROW(commands.set_state_resume(500ms), zc::Error);
    EXPECT_NO_THROW(commands.info());
}

// A controller that vanishes without closing: its packets are dropped by
// the packet filter of the private network namespace the suite runs in.
class VanishedControllerTest : public ReconnectTest {
protected:
    void SetUp() override {
        if (std::getenv("ZELTO_PRIVATE_NETWORK") == nullptr) GTEST_SKIP() << "needs scripts/in-private-network";
        if (std::system("nft list tables >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft (nftables)";
        ReconnectTest::SetUp();
    }
    void TearDown() override {
        if (!table_.empty()) std::system(("nft delete table ip " + table_ + " 2>/dev/null").c_str());
        ReconnectTest::TearDown();
    }
    bool drop_packets() {
        table_ = "zelto_vanish_" + std::to_string(getpid());
        const std::string t = "ip " + table_;
        return std::system(("nft add table " + t + " && nft add chain " + t +
                            " out '{ type filter hook output priority 0; }' && nft add rule " + t + " out ip daddr " +
                            address_ + " drop && nft add rule " + t + " out ip saddr " + address_ + " drop")
                               .c_str()) == 0;
    }
    void pass_packets() {
        std::system(("nft delete table ip " + table_).c_str());
        table_.clear();
    }
    std::string table_;
};

TEST_F(VanishedControllerTest, IdleAndWaitingConnectionsAreFoundLostWithinTheKeepAliveBound) {
    // Probes after 1 s of quiet, given up 3 s after the last sign of life;
    // the kernel's timers run on a coarse tick, so a second more.
    constexpr auto kBound = 4000ms;
    zc::Controller idle(address_);
    zc::Controller moving(address_);
    moving.wait_for_state(3000ms);
    moving.enable(zc::Arm::right);
    MoveInFlight mover(moving, zc::Arm::right, 0.1);
    ASSERT_FALSE(idle.info().robot_model.value_or("").empty());
    std::this_thread::sleep_for(100ms);  // the move's request is out and acknowledged
    ASSERT_TRUE(drop_packets()) << "nft refused the rules";
    const zelto::testing::Stopwatch vanished;
    const bool noticed = eventually([&] { return lost(idle) && mover.returned.load(); }, 10000);
    const auto took = vanished.elapsed();
    mover.join();
    ASSERT_TRUE(noticed) << "not noticed within 10 s";
    EXPECT_TRUE(zelto::testing::ended_within(took, kBound));
    EXPECT_TRUE(mover.failed_with_connection)
        << "the waiting move must fail with the connection, not wait out its 100 s";
    EXPECT_TRUE(lost(moving));

    // Back on the network: an explicit reconnect carries on.
    pass_packets();
    idle.reconnect(3000ms);
    EXPECT_NO_THROW(idle.info());
}

}  // namespace
#endif
