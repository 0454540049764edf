/*
 * Drives one command and its reply between a client handle and a fake controller on a loopback
 * address, then one state message the other way.
 */
#include <gtest/gtest.h>

#include "fake_controller.h"
#include "transport/command_channel.h"
#include "zelto_api.h"

using zelto::testing::FakeController;
using zelto::testing::Response;

TEST(Smoke, RoundTrip) {
    FakeController fc("127.0.0.11");
    fc.succeed("left_set_zero");
    zelto_handle_t* h = zelto_init("127.0.0.11");
    ASSERT_NE(h, nullptr);
    char reply[1024];
    EXPECT_TRUE(send_tcp_command(h, "{\"service\":\"left_set_zero\"}", reply, sizeof reply, "left_set_zero", 1000));
    EXPECT_STREQ(reply, "{\"service\":\"left_set_zero\",\"success\":true}");
    EXPECT_TRUE(fc.wait_for_hello());
    fc.send_state("{\"timestamp\":42}");
    zelto_full_state_t s{};
    // The state arrives asynchronously, so this polls up to 200 times, 5 ms apart, for about a
    // second; s starts zeroed, so 42 cannot be a leftover.
    for (int i = 0; i < 200 && s.timestamp != 42; ++i) { usleep(5000); zelto_get_current_state(h, &s); }
    EXPECT_EQ(s.timestamp, 42u);
    zelto_cleanup();
}
