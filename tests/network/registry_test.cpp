// Opening, numbering and closing connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "fake_controller.h"
#include "texts/error_texts.h"
#include "transport/registry.h"
#include "zelto_api.h"

using zelto::testing::FakeController;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(7);

struct Registry : ::testing::Test {
    void TearDown() override { zelto_cleanup(); }
};

TEST_F(Registry, FiveHandlesNumberedInOrderSixthRefusedFreedNumberReused) {
    FakeController fc(kAddress[0], false);
    std::vector<zelto_handle_t*> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(zelto_init(kAddress[0].c_str()));
        ASSERT_NE(handles.back(), nullptr);
        EXPECT_EQ(__atomic_load_n(&handles.back()->id, __ATOMIC_ACQUIRE), static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(zelto_init(kAddress[0].c_str()), nullptr);
    EXPECT_TRUE(zelto_disconnect(handles[2]));
    zelto_handle_t* again = zelto_init(kAddress[0].c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(__atomic_load_n(&again->id, __ATOMIC_ACQUIRE), 3u);
    EXPECT_TRUE(fc.wait_for_connections(6));
}

TEST_F(Registry, NullAddressAndUnknownPointers) {
    EXPECT_EQ(zelto_init(nullptr), nullptr);
    zelto_handle_t fake{1};
    EXPECT_TRUE(zelto_disconnect(&fake));
    EXPECT_TRUE(zelto_disconnect(nullptr));
    EXPECT_STREQ(zelto_get_last_error(nullptr), zelto::texts::kNotInitialized);
    EXPECT_STREQ(zelto_get_last_error(&fake), zelto::texts::kNotInitialized);
    zelto_full_state_t state;
    EXPECT_FALSE(zelto_get_current_state(&fake, &state));
    EXPECT_STREQ(zelto_get_api_version(), "1.0.5");
}

TEST_F(Registry, NothingListeningReturnsNullAndPrintsTheReason) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zelto_init(kAddress[1].c_str()), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("connect error: ", 0), 0u) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

TEST_F(Registry, ShortAddressFormConnectsButGetsNoStateSocket) {
    // 127.1 is 127.0.0.1 to the classic conversion but not a strict dotted quad.
    FakeController fc("127.0.0.1", false);
    zelto_handle_t* h = zelto_init("127.1");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(gHandleList[__atomic_load_n(&h->id, __ATOMIC_ACQUIRE) - 1]->connection->peer_address, "127.0.0.1");
    for (const UdpSocketSlot& slot : gUdpSockets) EXPECT_EQ(slot.socket, 0);
    EXPECT_STREQ(zelto_get_last_error(h), "");
}

// printf("%s %s", zelto_get_last_error(a), zelto_get_last_error(b)) must
// print both texts: reading one handle's text leaves another's in place.
TEST_F(Registry, LastErrorTextOfOneHandleStaysWhileAnotherIsRead) {
    FakeController fc(kAddress[2], false);
    zelto_handle_t* a = zelto_init(kAddress[2].c_str());
    zelto_handle_t* b = zelto_init(kAddress[2].c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const double nan_joints[7] = {std::nan(""), 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(zelto_move_joint(a, ZELTO_ARM_LEFT, nan_joints, 0.5, 0.5, false));
    EXPECT_FALSE(zelto_change_tool_frame(b, ZELTO_ARM_LEFT, std::string(3000, 'n').c_str()));
    const char* text_a = zelto_get_last_error(a);
    const char* text_b = zelto_get_last_error(b);
    EXPECT_STREQ(text_a, "Motion value is not a finite number");
    EXPECT_STREQ(text_b, "Request too long");
}

TEST_F(Registry, CleanupThenInitStartsAfreshFromNumberOne) {
    FakeController fc(kAddress[3], false);
    ASSERT_NE(zelto_init(kAddress[3].c_str()), nullptr);
    ASSERT_NE(zelto_init(kAddress[3].c_str()), nullptr);
    zelto_cleanup();
    zelto_handle_t* h = zelto_init(kAddress[3].c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(__atomic_load_n(&h->id, __ATOMIC_ACQUIRE), 1u);
}

// Outside the contract, but made safe: an init overlapping a cleanup either
// ends before it (and the cleanup releases the handle) or starts the library
// afresh, so a handle it returns always has receive threads behind it.
TEST_F(Registry, InitRacingCleanupNeverReturnsAHandleWithoutReceiveThreads) {
    FakeController fc(kAddress[4], false);
    fc.succeed("clear_errors");
    for (int round = 0; round < 40; ++round) {
        ASSERT_NE(zelto_init(kAddress[4].c_str()), nullptr);  // the threads run
        std::thread cleaner([] { zelto_cleanup(); });
        zelto_handle_t* h = zelto_init(kAddress[4].c_str());
        cleaner.join();
        // The cleanup may have released h already; look for it in the table.
        const bool registered =
            h != nullptr && std::any_of(std::begin(gHandleList), std::end(gHandleList),
                                        [h](HandleRecord* r) { return r != nullptr && &r->handle == h; });
        if (registered) {
            EXPECT_TRUE(zelto_clear_errors(h)) << "round " << round << ": " << zelto_get_last_error(h);
        }
        zelto_cleanup();
    }
}

// Outside the contract too, but made safe: a disconnect wakes the receive
// thread through a descriptor that a cleanup closes, and a number closed
// under it may already belong to the next init's connection.  Racing the
// two must leave every byte the controller receives a whole request line
// (ThreadSanitizer reports the unguarded descriptor).
TEST_F(Registry, DisconnectRacingCleanupNeverWritesToAClosedDescriptor) {
    FakeController fc(kAddress[6], false);
    fc.succeed("clear_errors");
    for (int round = 0; round < 40; ++round) {
        zelto_handle_t* a = zelto_init(kAddress[6].c_str());
        zelto_handle_t* b = zelto_init(kAddress[6].c_str());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::thread disconnecter([a, b] {
            zelto_disconnect(a);
            zelto_disconnect(b);
        });
        zelto_cleanup();
        disconnecter.join();
        zelto_handle_t* h = zelto_init(kAddress[6].c_str());  // reuses the numbers just closed
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(zelto_clear_errors(h)) << "round " << round << ": " << zelto_get_last_error(h);
        zelto_cleanup();
    }
    for (const std::string& line : fc.lines()) EXPECT_EQ(line.rfind("{\"service\"", 0), 0u) << line;
}

TEST_F(Registry, ConcurrentFirstInitsStartOneSetOfThreads) {
    FakeController fc(kAddress[5], false);
    std::vector<std::thread> threads;
    std::vector<zelto_handle_t*> handles(5);
    for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { handles[i] = zelto_init(kAddress[5].c_str()); });
    for (std::thread& t : threads) t.join();
    std::vector<uint64_t> ids;
    for (zelto_handle_t* h : handles) {
        ASSERT_NE(h, nullptr);
        ids.push_back(__atomic_load_n(&h->id, __ATOMIC_ACQUIRE));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
