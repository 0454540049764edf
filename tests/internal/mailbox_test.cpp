// Filing and claiming replies in one connection's mailbox.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transport/mailbox.h"
#include "transport/registry.h"

namespace {

struct MailboxFixture : ::testing::Test {
    std::unique_ptr<HandleRecord> record = std::make_unique<HandleRecord>();
    std::unique_ptr<ResponseMailbox> mailbox = std::make_unique<ResponseMailbox>();
    void SetUp() override {
        zelto::transport::mailbox_init(mailbox.get());
        record->mailbox = mailbox.get();
    }
    void TearDown() override { zelto::transport::mailbox_destroy(mailbox.get()); }

    void file(const std::string& text) { add_str_to_fifo(record.get(), text.data(), static_cast<int>(text.size())); }
    static std::string reply(const std::string& service, int tag) {
        return "{\"service\":\"" + service + "\",\"tag\":" + std::to_string(tag) + "}";
    }
    std::string claim(const char* name, int capacity = 1024) {
        std::string out(static_cast<size_t>(capacity), '\0');
        const int n = get_str_from_fifo(record.get(), name, out.data(), capacity);
        return n < 0 ? std::string("<none>") : out.substr(0, static_cast<size_t>(n));
    }
};

TEST_F(MailboxFixture, MatchesByServiceThenCommandName) {
    file("{\"command\":\"left_movej\",\"success\":true}");
    file(reply("left_fk", 1));
    EXPECT_EQ(claim("left_movej"), "{\"command\":\"left_movej\",\"success\":true}");
    EXPECT_EQ(claim("left_fk"), reply("left_fk", 1));
    EXPECT_EQ(claim("left_fk"), "<none>");
}

TEST_F(MailboxFixture, ClaimCutsToCapacityAndFreesTheSlot) {
    const std::string big = "{\"service\":\"s\",\"d\":\"" + std::string(1480, 'x') + "\"}";
    file(big);
    EXPECT_EQ(claim("s"), big.substr(0, 1023));
    EXPECT_EQ(claim("s"), "<none>");
}

TEST_F(MailboxFixture, FortyFirstMessageReplacesTheOldest) {
    for (int i = 0; i < 41; ++i) file(reply("s" + std::to_string(i), i));
    EXPECT_EQ(claim("s0"), "<none>");
    EXPECT_EQ(claim("s1"), reply("s1", 1));
    EXPECT_EQ(claim("s40"), reply("s40", 40));
}

TEST_F(MailboxFixture, StaleSlotIsReusedBeforeAHigherFreeSlot) {
    file(reply("old", 0));  // slot 0
    for (int i = 1; i <= 51; ++i) {
        file(reply("n", i));
        claim("n");  // keeps slots 1.. free
    }
    file(reply("fresh", 52));  // more than 50 messages after "old": slot 0 is taken over
    EXPECT_EQ(claim("old"), "<none>");
    EXPECT_EQ(claim("fresh"), reply("fresh", 52));
    EXPECT_EQ(mailbox->message_counter, 53u);
}

TEST_F(MailboxFixture, TextThatIsNotJsonNeverEvictsAReply) {
    for (int i = 0; i < 40; ++i) file(reply("s" + std::to_string(i), i));
    for (int i = 0; i < 10; ++i) file("not json at all");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(claim(("s" + std::to_string(i)).c_str()), reply("s" + std::to_string(i), i));
}

TEST_F(MailboxFixture, LowestSlotWinsAmongEqualNames) {
    file(reply("s", 1));
    file(reply("s", 2));
    EXPECT_EQ(claim("s"), reply("s", 1));
    file(reply("s", 3));  // lands in the freed slot 0
    EXPECT_EQ(claim("s"), reply("s", 3));
}

TEST_F(MailboxFixture, FollowRepliesNeverOccupyASlot) {
    for (int i = 0; i < 40; ++i) file(reply("s" + std::to_string(i), i));
    for (const char* name : {"left_joint_follow", "left_pose_follow", "right_joint_follow", "right_pose_follow"}) {
        file("{\"service\":\"" + std::string(name) + "\",\"success\":false,\"error\":\"Arm is not enabled\"}");
        EXPECT_EQ(claim(name), "<none>") << name;
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(claim(("s" + std::to_string(i)).c_str()), reply("s" + std::to_string(i), i));
}

}  // namespace
