// Filing and claiming replies in one connection's mailbox.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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

// ---- calls awaiting names -----------------------------------------------

using std::chrono::milliseconds;
using zelto::transport::Clock;
using zelto::transport::ExpectedReply;
using zelto::transport::ReplyOutcome;

struct AwaitingFixture : MailboxFixture {
    Clock::time_point soon(int ms = 20) const { return Clock::now() + milliseconds(ms); }
    ReplyOutcome wait(ExpectedReply& call, std::string* reply, int ms = 20, int owed_ms = 1000) {
        char text[256];
        const ReplyOutcome outcome = call.wait(text, sizeof text, soon(ms), milliseconds(owed_ms));
        if (outcome == ReplyOutcome::kReply) *reply = text;
        return outcome;
    }
    // Files the reply `tag` of "s"; the call that sent must take it.
    void expect_answered(ExpectedReply& call, int tag) {
        file(reply("s", tag));
        std::string got;
        EXPECT_EQ(wait(call, &got), ReplyOutcome::kReply);
        EXPECT_EQ(got, reply("s", tag));
    }
    // A call of `name` that sends and gives up, leaving its reply owed.
    void give_up(const char* name, int owed_ms = 1000) {
        ExpectedReply call(record.get(), name);
        ASSERT_EQ(call.take_turn(soon()), ReplyOutcome::kReply);
        std::string got;
        ASSERT_EQ(wait(call, &got, 5, owed_ms), ReplyOutcome::kTimeout);
    }
};

TEST_F(AwaitingFixture, CallsOfOneNameTakeTurnsInTheOrderTheyCameOthersDoNotWait) {
    std::optional<ExpectedReply> first(std::in_place, record.get(), "s");
    ExpectedReply second(record.get(), "s");
    ExpectedReply other(record.get(), "t");
    EXPECT_EQ(other.take_turn(soon()), ReplyOutcome::kReply);
    EXPECT_EQ(second.take_turn(soon()), ReplyOutcome::kTimeout);
    EXPECT_EQ(first->take_turn(soon()), ReplyOutcome::kReply);
    first.reset();
    EXPECT_EQ(second.take_turn(soon()), ReplyOutcome::kReply);
}

TEST_F(AwaitingFixture, TurnDropsRepliesFiledBeforeItAndTheReplyIsTaken) {
    file(reply("s", 1));
    ExpectedReply call(record.get(), "s");
    ASSERT_EQ(call.take_turn(soon()), ReplyOutcome::kReply);
    expect_answered(call, 2);
}

TEST_F(AwaitingFixture, ReplyOwedToACallThatGaveUpIsDiscardedAndHoldsTheNextCallBack) {
    give_up("s");
    ExpectedReply next(record.get(), "s");
    EXPECT_EQ(next.take_turn(soon()), ReplyOutcome::kTimeout) << "sent while a reply was still owed";
    file(reply("s", 1));  // the late reply: discarded on arrival
    EXPECT_EQ(claim("s"), "<none>");
    ASSERT_EQ(next.take_turn(soon()), ReplyOutcome::kReply);
    expect_answered(next, 2);
}

TEST_F(AwaitingFixture, OwedReplyIsForgottenAfterItsBound) {
    give_up("s", 30);
    ExpectedReply next(record.get(), "s");
    // The turn comes once the owed reply is forgotten, within this wait.
    EXPECT_EQ(next.take_turn(soon(1000)), ReplyOutcome::kReply);
    file(reply("s", 2));
    EXPECT_EQ(claim("s"), reply("s", 2)) << "an arrival after the bound was discarded";
}

TEST_F(MailboxFixture, FollowRepliesNeverOccupyASlot) {
    for (int i = 0; i < 40; ++i) file(reply("s" + std::to_string(i), i));
    for (const char* name : {"left_joint_follow", "left_pose_follow", "right_joint_follow", "right_pose_follow"}) {
        const uint64_t counted = record->mailbox->message_counter;
        file("{\"service\":\"" + std::string(name) + "\",\"success\":false,\"error\":\"Arm is not enabled\"}");
        EXPECT_EQ(claim(name), "<none>") << name;
        EXPECT_EQ(record->mailbox->message_counter, counted + 1) << "every message counts, filed or not";
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(claim(("s" + std::to_string(i)).c_str()), reply("s" + std::to_string(i), i));
}

}  // namespace
