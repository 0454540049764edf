// Filing and claiming replies in one connection's mailbox.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // Files messages as the receive thread does with the messages of one
    // receive pass: one batch.
    void file_together(const std::vector<std::string>& texts) {
        zelto::transport::FilingBatch batch;
        for (const std::string& text : texts) batch.add(record.get(), text.data(), static_cast<int>(text.size()));
        batch.file_into(record.get());
    }
    void file(const std::string& text) { file_together({text}); }
    // One message whose read ended at `stream_end` in the received stream,
    // when the controller had acknowledged `acked` bytes of the sent one.
    void file_at(const std::string& text, uint64_t stream_end, uint64_t acked = UINT64_MAX) {
        zelto::transport::FilingBatch batch;
        batch.add(record.get(), text.data(), static_cast<int>(text.size()), stream_end, acked);
        batch.file_into(record.get());
    }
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
    // One call: its use of the name and its reply buffer.
    struct Call {
        ExpectedReply expected;
        char reply[256] = {};
        Call(HandleRecord* record, const char* name, bool engages_stop = false)
            : expected(record, name, engages_stop) {}
    };
    Clock::time_point soon(int ms = 20) const { return Clock::now() + milliseconds(ms); }
    // Takes the call's turn and marks its request sent; false when the turn did not come.
    bool send(Call& call, int ms = 20) {
        if (call.expected.take_turn(soon(ms)) != ReplyOutcome::kReply) return false;
        call.expected.sending(call.reply, sizeof call.reply);
        return true;
    }
    ReplyOutcome wait(Call& call, std::string* reply, int ms = 20, int owed_ms = 1000) {
        const ReplyOutcome outcome = call.expected.wait(soon(ms), milliseconds(owed_ms));
        if (outcome == ReplyOutcome::kReply) *reply = call.reply;
        return outcome;
    }
    // The call must take the reply `tag` of "s", already filed or filed now.
    void expect_reply(Call& call, int tag) {
        std::string got;
        EXPECT_EQ(wait(call, &got), ReplyOutcome::kReply);
        EXPECT_EQ(got, reply("s", tag));
    }
    void expect_answered(Call& call, int tag) {
        file(reply("s", tag));
        expect_reply(call, tag);
    }
    // A call of "s" that sends and gives up, leaving its reply owed.
    void give_up(bool engages_stop = false, int owed_ms = 1000) {
        Call call(record.get(), "s", engages_stop);
        ASSERT_TRUE(send(call));
        std::string got;
        ASSERT_EQ(wait(call, &got, 5, owed_ms), ReplyOutcome::kTimeout);
    }
};

TEST_F(AwaitingFixture, CallsOfOneNameTakeTurnsInTheOrderTheyCameOthersDoNotWait) {
    std::optional<Call> first(std::in_place, record.get(), "s");
    Call second(record.get(), "s");
    Call other(record.get(), "t");
    EXPECT_EQ(other.expected.take_turn(soon()), ReplyOutcome::kReply);
    EXPECT_EQ(second.expected.take_turn(soon()), ReplyOutcome::kTimeout);
    EXPECT_EQ(first->expected.take_turn(soon()), ReplyOutcome::kReply);
    first.reset();
    EXPECT_EQ(second.expected.take_turn(soon()), ReplyOutcome::kReply);
}

TEST_F(AwaitingFixture, SendingDropsRepliesFiledBeforeAndTheReplyIsTaken) {
    file(reply("s", 1));
    Call call(record.get(), "s");
    ASSERT_TRUE(send(call));
    expect_answered(call, 2);
}

TEST_F(AwaitingFixture, ReplyOwedToACallThatGaveUpIsDiscardedAndHoldsTheNextCallBack) {
    give_up();
    Call next(record.get(), "s");
    EXPECT_EQ(next.expected.take_turn(soon()), ReplyOutcome::kTimeout) << "sent while a reply was still owed";
    file(reply("s", 1));  // the late reply: discarded on arrival
    EXPECT_EQ(claim("s"), "<none>");
    ASSERT_TRUE(send(next));
    expect_answered(next, 2);
}

TEST_F(AwaitingFixture, OwedReplyIsForgottenAfterItsBound) {
    give_up(false, 30);
    Call next(record.get(), "s");
    // The turn comes once the owed reply is forgotten, within this wait.
    ASSERT_TRUE(send(next, 1000));
    expect_answered(next, 2);
}

// A reply awaited by a call is handed to it, never left in a slot that later
// messages could take over, however many arrive before the call looks.
TEST_F(AwaitingFixture, AwaitedReplyIsNeverDisplacedByLaterMessages) {
    Call call(record.get(), "s");
    ASSERT_TRUE(send(call));
    file(reply("s", 1));
    for (int i = 0; i < 2 * kMailboxSlots + static_cast<int>(kMailboxStaleAge); ++i) {
        file(reply("n" + std::to_string(i), i));
    }
    expect_reply(call, 1);
}

// A stop never waits for a turn: it goes out behind whatever of its name is
// outstanding, and the in-order rule gives it its own reply.
TEST_F(AwaitingFixture, StopSendsAtOnceAndTakesTheReplyTheOrderGivesIt) {
    give_up(true);  // an earlier stop whose reply is owed
    Call first(record.get(), "s", true);
    Call second(record.get(), "s", true);
    ASSERT_TRUE(send(first, 0));
    ASSERT_TRUE(send(second, 0));
    file(reply("s", 0));  // the owed one: discarded
    file(reply("s", 1));
    file(reply("s", 2));
    expect_reply(first, 1);
    expect_reply(second, 2);
}

// A stop engaged after a release was called ends that release: waiting for
// its turn it is never sent (it would undo the stop), awaiting its reply it
// gives up, its reply owed, so that the stop still takes only its own.
TEST_F(AwaitingFixture, StopSupersedesTheReleasesThatCameBeforeIt) {
    Call sent_release(record.get(), "s");
    ASSERT_TRUE(send(sent_release));
    Call queued_release(record.get(), "s");
    Call stop(record.get(), "s", true);
    Call later_release(record.get(), "s");  // called after the stop: keeps its turn
    ASSERT_TRUE(send(stop, 0));
    EXPECT_EQ(queued_release.expected.take_turn(soon()), ReplyOutcome::kSuperseded);
    std::string got;
    EXPECT_EQ(wait(sent_release, &got), ReplyOutcome::kSuperseded);
    file(reply("s", 0));  // the sent release's, owed: discarded
    file(reply("s", 1));
    expect_reply(stop, 1);
    EXPECT_EQ(later_release.expected.take_turn(soon()), ReplyOutcome::kTimeout) << "the later release lost its turn";
}

// A controller that never answers one stop costs at most the next stop:
// that stop's reply is discarded as the owed one, and when it gives up in
// turn its own reply is owed no longer than the discarded one was.
TEST_F(AwaitingFixture, UnansweredStopCostsAtMostTheNextStop) {
    give_up(true, 30);
    Call second(record.get(), "s", true);
    ASSERT_TRUE(send(second, 0));
    file(reply("s", 2));  // second's own reply, taken for the owed one
    std::string got;
    EXPECT_EQ(wait(second, &got, 50), ReplyOutcome::kTimeout);
    Call third(record.get(), "s", true);
    ASSERT_TRUE(send(third, 0));
    expect_answered(third, 3);
}

// Replies of one name read in one pass: the requests outstanding take the
// last ones, so a copy of an earlier reply, or the head of a backlog, never
// answers them.
TEST_F(AwaitingFixture, RequestsOutstandingTakeTheLastRepliesOfABatch) {
    Call first(record.get(), "s", true);
    Call second(record.get(), "s", true);
    ASSERT_TRUE(send(first, 0));
    ASSERT_TRUE(send(second, 0));
    file_together({reply("s", 7), reply("t", 0), reply("s", 8), reply("s", 1), reply("s", 2)});
    expect_reply(first, 1);
    expect_reply(second, 2);
    EXPECT_EQ(claim("s"), "<none>") << "the surplus was filed";
    EXPECT_EQ(claim("t"), reply("t", 0));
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

// Bytes received before a request went out, or read before the controller
// acknowledged any byte of the request, left the controller before it had
// any of it: whatever they hold (a copy of the last reply, a late one), they
// are never its answer, and they show that the controller sends copies.  A
// message read once the controller had the request's first byte may be its
// answer (a controller may answer from the first bytes).
TEST_F(AwaitingFixture, AMessageSentBeforeTheRequestArrivedNeverAnswersIt) {
    Call call(record.get(), "s");
    ASSERT_EQ(call.expected.take_turn(soon()), ReplyOutcome::kReply);
    call.expected.sending(call.reply, sizeof call.reply, 100, 50);  // received 100 bytes; request starts at sent 50
    file_at(reply("s", 1), 60);
    file_at(reply("s", 2), 100);
    EXPECT_GE(mailbox->copies_until, Clock::now());
    file_at(reply("s", 3), 140, 50);
    file_at(reply("s", 4), 180, 51);
    expect_reply(call, 4);
}

// A call may read its own reply only once the controller has answered a
// while without copies; one copy takes that back.
TEST_F(AwaitingFixture, RepliesCountAsSingleOnlyAfterAWhileWithoutCopies) {
    using zelto::transport::kHabitReplies;
    using zelto::transport::replies_come_single;
    for (uint32_t n = 1; n <= kHabitReplies; ++n) {
        EXPECT_FALSE(replies_come_single(record.get())) << "after " << n - 1 << " replies";
        Call call(record.get(), "s");
        ASSERT_TRUE(send(call));
        expect_answered(call, static_cast<int>(n));
    }
    EXPECT_TRUE(replies_come_single(record.get()));
    file(reply("s", static_cast<int>(kHabitReplies)));  // a copy, right behind its reply
    EXPECT_FALSE(replies_come_single(record.get()));
}
