// Sending requests and matching replies over the command connection.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"
#include "timing.h"
#include "transport/command_channel.h"
#include "texts/error_texts.h"
#include "transport/mailbox.h"
#include "transport/registry.h"
#include "zelto_api.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"
#include "zelto_interrupt.h"
#include "zelto_reply_spin.h"

using zelto::testing::ended_within;
using zelto::testing::FakeController;
using zelto::testing::milliseconds;
using zelto::testing::Request;
using zelto::testing::Response;
using zelto::testing::timed_out_at;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(4);

struct Outcome {
    bool ok;
    std::string reply;
    milliseconds took;
};

Outcome command(zelto_handle_t* h, const std::string& service, int timeout_ms = 1000, std::string request = "",
                size_t capacity = 1024) {
    if (request.empty()) request = "{\"service\":\"" + service + "\"}";
    std::string reply(capacity, '\0');
    const zelto::testing::Stopwatch watch;
    const bool ok = send_tcp_command(h, request.c_str(), reply.data(), capacity, service.c_str(), timeout_ms);
    return {ok, ok ? std::string(reply.c_str()) : std::string(), watch.elapsed()};
}

constexpr const char* kMarker = R"({"service":"marker"})";

// Sends a marker without awaiting a reply and waits until the controller has
// it: whatever the calls before it sent on this connection has arrived too.
void send_marker(zelto_handle_t* h, const FakeController& fc) {
    char reply[8];
    ASSERT_TRUE(send_tcp_command(h, kMarker, reply, sizeof reply, "marker", 0));
    ASSERT_TRUE(fc.wait_for_service("marker"));
}

// Requests carry a token, {"service":S,"n":N}; the reply to one echoes it,
// so a test can tell whose reply a call took.
std::string token_request(const std::string& service, int n) {
    return "{\"service\":\"" + service + "\",\"n\":" + std::to_string(n) + "}";
}
std::string token_reply(const std::string& service, int n) {
    return "{\"service\":\"" + service + "\",\"success\":true,\"n\":" + std::to_string(n) + "}";
}
int token_of(const std::string& line) {
    const size_t at = line.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
}
Response echo_token(const Request& r, int delay_ms = 0) {
    return Response::line(token_reply(r.service, token_of(r.line)), delay_ms);
}

struct CommandChannel : ::testing::Test {
    FakeController fc{kAddress[0].c_str()};
    zelto_handle_t* h = nullptr;
    void SetUp() override { ASSERT_NE(h = zelto_init(kAddress[0].c_str()), nullptr); }
    void TearDown() override { zelto_cleanup(); }
};

TEST_F(CommandChannel, SendsTheLineAndTakesTheReplyOfTheAwaitedName) {
    fc.set_fallback([](const Request& r) {
        // Another service's reply first, then the awaited one.
        return Response{{{"{\"service\":\"other\",\"success\":true}\n", 0},
                         {"{\"service\":\"" + r.service + "\",\"success\":true}\n", 5}},
                        false};
    });
    const Outcome out = command(h, "left_set_zero");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.reply, "{\"service\":\"left_set_zero\",\"success\":true}");
    EXPECT_EQ(fc.received_bytes(), "{\"service\":\"left_set_zero\"}\n");
}

TEST_F(CommandChannel, RequestLengthLimit) {
    fc.set_fallback([](const Request& r) { return Response::success(r.service); });
    // {"service":"s","d":"…"} padded to exactly 2046 characters.
    std::string fits = "{\"service\":\"s\",\"d\":\"" + std::string(2046 - 22, 'a') + "\"}";
    ASSERT_EQ(fits.size(), 2046u);
    EXPECT_TRUE(command(h, "s", 1000, fits).ok);
    EXPECT_EQ(fc.received_bytes().size(), 2047u);
    const std::string too_long = fits.substr(0, 20) + "a" + fits.substr(20);
    EXPECT_FALSE(command(h, "s", 1000, too_long).ok);
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kRequestTooLong);
    send_marker(h, fc);
    EXPECT_EQ(fc.lines(), (std::vector<std::string>{fits, kMarker}));
}

TEST_F(CommandChannel, TimeOutZeroSendsOnlyAndNegativeFailsAfterSending) {
    char reply[8] = "keep";
    EXPECT_TRUE(
        send_tcp_command(h, "{\"service\":\"left_joint_follow\"}", reply, sizeof reply, "left_joint_follow", 0));
    EXPECT_STREQ(reply, "keep");
    EXPECT_STREQ(zelto_get_last_error(h), "");
    EXPECT_FALSE(send_tcp_command(h, "{\"service\":\"x\"}", reply, sizeof reply, "x", -5));
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kTimeout);
    EXPECT_TRUE(fc.wait_for_requests(2));
}

TEST_F(CommandChannel, NoReplyTimesOutAfterTheTimeOut) {
    const Outcome out = command(h, "left_set_zero", 300);
    EXPECT_FALSE(out.ok);
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kTimeout);
    EXPECT_TRUE(timed_out_at(out.took, milliseconds(300)));
}

TEST_F(CommandChannel, NullArgumentsFailWithoutSending) {
    char reply[16];
    EXPECT_FALSE(send_tcp_command(h, nullptr, reply, sizeof reply, "x", 100));
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kNotConnected);
    EXPECT_FALSE(send_tcp_command(h, "{}", nullptr, 16, "x", 100));
    EXPECT_FALSE(send_tcp_command(h, "{}", reply, 0, "x", 100));
    EXPECT_FALSE(send_tcp_command(nullptr, "{}", reply, sizeof reply, "x", 100));
    zelto_handle_t stranger{1};
    EXPECT_FALSE(send_tcp_command(&stranger, "{}", reply, sizeof reply, "x", 100));
    send_marker(h, fc);
    EXPECT_EQ(fc.lines(), std::vector<std::string>{kMarker});
}

TEST_F(CommandChannel, RepliesArriveWholeWhateverTheirShape) {
    const std::string nested =
        R"({"service":"left_fk","success":true,"position":{"x":1,"y":2,"z":3},"euler":{"x":0,"y":0,"z":0}})";
    const std::string big = "{\"service\":\"big\",\"success\":true,\"d\":\"" + std::string(4960, 'x') + "\"}";
    fc.on("left_fk",
          Response{{{nested.substr(0, 30), 0}, {nested.substr(30, 30), 20}, {nested.substr(60), 20}}, false});
    fc.on("big", Response::line(big));
    fc.on("left_movej", Response::line("{\"command\":\"left_movej\",\"success\":true}"));
    fc.on("crlf", Response::raw("\r\n\r\n{\"service\":\"crlf\",\"success\":true}\r\n"));
    EXPECT_EQ(command(h, "left_fk").reply, nested);
    EXPECT_EQ(command(h, "big", 1000, "", 8192).reply, big);
    EXPECT_EQ(command(h, "left_movej").reply, "{\"command\":\"left_movej\",\"success\":true}");
    EXPECT_EQ(command(h, "crlf").reply, "{\"service\":\"crlf\",\"success\":true}");
}

TEST_F(CommandChannel, GarbageFromTheControllerIsDroppedAndReplyStillArrives) {
    std::string garbage(30000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251 + 1);
    fc.on("s", Response{{{garbage, 0}, {"\n}}}\n{\"service\":\"s\",\"success\":true}\n", 10}}, false});
    EXPECT_EQ(command(h, "s").reply, "{\"service\":\"s\",\"success\":true}");
}

TEST_F(CommandChannel, ReplyFiledBeforeTheRequestIsNeverTaken) {
    // The first call gives up; its late reply must not answer the second.
    fc.set_handler([](const Request& r) {
        const bool first = r.line.find("\"n\":1") != std::string::npos;
        return Response::line("{\"service\":\"s\",\"success\":true,\"n\":" + std::string(first ? "1" : "2") + "}",
                              first ? 300 : 400);
    });
    EXPECT_FALSE(command(h, "s", 100, "{\"service\":\"s\",\"n\":1}").ok);
    // The library must have filed the late reply before the second request;
    // the fake cannot see that, only its own write, so this one waits.
    usleep(300 * 1000);
    const Outcome second = command(h, "s", 1000, "{\"service\":\"s\",\"n\":2}");
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.reply, "{\"service\":\"s\",\"success\":true,\"n\":2}");
}

TEST_F(CommandChannel, ConcurrentCallersOfOneServiceEachGetTheirOwnReply) {
    fc.set_handler([](const Request& r) { return echo_token(r, 1); });
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const int n = t * 100 + i;
                const Outcome out = command(h, "s", 2000, token_request("s", n));
                if (!out.ok)
                    ++failures;
                else if (out.reply != token_reply("s", n))
                    ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(CommandChannel, EmergencyStopCompletesWhileABlockingMoveWaitsOnTheSameHandle) {
    fc.on("left_movej", Response::success("left_movej", true, 1500));
    fc.succeed("left_emergency_stop");
    std::atomic<bool> move_done{false};
    Outcome move{};
    std::thread mover([&] {
        move = command(h, "left_movej", 100000);
        move_done = true;
    });
    ASSERT_TRUE(fc.wait_for_requests(1));
    const Outcome stop =
        command(h, "left_emergency_stop", 1000, "{\"service\":\"left_emergency_stop\", \"data\":true}");
    EXPECT_TRUE(stop.ok);
    EXPECT_TRUE(ended_within(stop.took, milliseconds(100))) << "the stop waited behind the move";
    zelto_full_state_t state;
    const zelto::testing::Stopwatch read;
    EXPECT_TRUE(zelto_get_current_state(h, &state));
    EXPECT_STREQ(zelto_get_last_error(h), "");
    EXPECT_TRUE(ended_within(read.elapsed(), milliseconds(0))) << "the state read waited behind the move";
    EXPECT_FALSE(move_done);
    mover.join();
    EXPECT_TRUE(move.ok);
    EXPECT_TRUE(zelto::testing::waited_at_least(move.took, milliseconds(1500)));
}

TEST_F(CommandChannel, EmergencyStopGoesOutAtOnceWhateverNumberOfServicesWait) {
    fc.succeed("left_emergency_stop");
    constexpr int kWaiting = 24;  // more services than any fixed table of awaited names held
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiting; ++i) waiters.emplace_back([&, i] { command(h, "s" + std::to_string(i), 2500); });
    // All are on the wire well before the first of them gives up.
    EXPECT_TRUE(fc.wait_for_requests(kWaiting, 1000)) << "some waiting services never got to send";
    const Outcome stop = command(h, "left_emergency_stop");
    EXPECT_TRUE(stop.ok) << zelto_get_last_error(h);
    for (std::thread& t : waiters) t.join();
}

// ---- the emergency stop ---------------------------------------------------

constexpr const char* kEngage = R"({"service":"left_emergency_stop", "data":true})";
constexpr const char* kRelease = R"({"service":"left_emergency_stop", "data":false})";

// What stood before the stop on its own service.
struct StopCase {
    const char* name;
    const char* earlier;    // the earlier request of the service
    int earlier_reply_ms;   // when the controller answers it; < 0: never
    bool earlier_gives_up;  // the earlier call has returned before the stop is made
};

const StopCase kStopCases[] = {
    {"release_never_answered", kRelease, -1, false},
    {"release_answered_late", kRelease, 600, false},
    {"earlier_stop_unanswered", kEngage, -1, true},
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopBehindItsOwnService : public CommandChannel, public ::testing::WithParamInterface<StopCase> {};

// The stop is on the wire at once, whatever its service has outstanding; it
// succeeds only on the reply the in-order rule gives it, and an earlier
// release never takes the stop's reply.
TEST_P(StopBehindItsOwnService, GoesOutAtOnceAndNoEarlierCallTakesItsReply) {
    const StopCase& c = GetParam();
    fc.answer_in_order(true);
    const std::string earlier = c.earlier;
    fc.set_handler([&c, earlier](const Request& r) {
        const std::string answer = R"({"service":"left_emergency_stop","success":true})";
        if (r.line == earlier && r.connection == 0 && c.earlier_reply_ms != 0) {
            return c.earlier_reply_ms < 0 ? Response::none() : Response::line(answer, c.earlier_reply_ms);
        }
        return Response::line(answer);
    });
    Outcome before{};
    std::thread earlier_call([&] { before = command(h, "left_emergency_stop", 1000, earlier); });
    if (c.earlier_gives_up) earlier_call.join();
    EXPECT_TRUE(fc.wait_for_service("left_emergency_stop"));
    fc.clear_requests();

    const auto called = zelto::testing::Clock::now();
    bool stopped = false;
    std::thread stopper([&] { stopped = zelto_emergency_stop(h, ZELTO_ARM_LEFT, true); });
    const bool arrived = fc.wait_for_service("left_emergency_stop");
    stopper.join();
    if (!c.earlier_gives_up) earlier_call.join();
    ASSERT_TRUE(arrived) << "the stop was never sent";
    const auto received = fc.requests().front().received;
    EXPECT_TRUE(ended_within(std::chrono::duration_cast<milliseconds>(received - called), milliseconds(0)))
        << "the stop was held back";
    EXPECT_EQ(fc.requests().front().line, kEngage);
    if (earlier == kRelease) {
        EXPECT_FALSE(before.ok) << "the release took the stop's reply";
    }
    // Under the in-order rule the stop's own reply is the one after the
    // earlier one; without that earlier reply it may fail, never succeed
    // on a reply that is not its own.
    if (c.earlier_reply_ms > 0) {
        EXPECT_TRUE(stopped) << zelto_get_last_error(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopBehindItsOwnService, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A release called before a stop is never sent after it: it would undo it.
TEST_F(CommandChannel, ReleaseWaitingForItsTurnIsNeverSentAfterALaterStop) {
    fc.answer_in_order(true);
    fc.on("left_emergency_stop", Response::success("left_emergency_stop", true, 300));
    std::thread first([&] { command(h, "left_emergency_stop", 1000, kRelease); });
    ASSERT_TRUE(fc.wait_for_service("left_emergency_stop"));
    Outcome queued{};
    zelto_failure_t failure{};
    std::thread second([&] {
        queued = command(h, "left_emergency_stop", 1000, kRelease);
        zelto_get_failure(h, &failure);
    });
    std::this_thread::sleep_for(milliseconds(20));  // the second release waits for its turn by now
    EXPECT_TRUE(zelto_emergency_stop(h, ZELTO_ARM_LEFT, true));
    first.join();
    second.join();
    EXPECT_FALSE(queued.ok);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_INTERRUPTED) << failure.reason;
    send_marker(h, fc);
    const std::vector<std::string> lines = fc.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{kRelease, kEngage, kMarker}));
}

// A call whose turn never comes within its time-out says it sent nothing.
TEST_F(CommandChannel, CallWhoseTurnNeverCameIsReportedAsNotSent) {
    std::thread first([&] { command(h, "left_enable_arm"); });
    ASSERT_TRUE(fc.wait_for_service("left_enable_arm"));
    std::this_thread::sleep_for(milliseconds(100));
    const Outcome second = command(h, "left_enable_arm");
    zelto_failure_t failure{};
    zelto_get_failure(h, &failure);
    first.join();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_NOT_SENT) << failure.reason;
    EXPECT_STREQ(zelto_get_last_error(h), "TCP command timeout");
    send_marker(h, fc);
    EXPECT_EQ(fc.requests().size(), 2u) << "the second call was sent";
}

// An interrupted blocking move gives up at once; the next move of its arm is
// sent once the owed reply of the aborted one is forgotten (the controller
// never answers an aborted move), and takes its own reply.
TEST_F(CommandChannel, MoveAfterAnInterruptedOneIsSentAndTakesItsOwnReply) {
    fc.answer_in_order(true);
    fc.set_handler([](const Request& r) { return token_of(r.line) == 1 ? Response::none() : echo_token(r, 50); });
    std::thread mover([&] { command(h, "left_movej", 100000, token_request("left_movej", 1)); });
    ASSERT_TRUE(fc.wait_for_service("left_movej"));
    ASSERT_TRUE(zelto_interrupt_calls(h));
    mover.join();
    const Outcome next = command(h, "left_movej", 100000, token_request("left_movej", 2));
    EXPECT_TRUE(next.ok) << zelto_get_last_error(h);
    EXPECT_EQ(next.reply, token_reply("left_movej", 2));
    EXPECT_TRUE(ended_within(next.took, zelto::transport::kOwedReplyLimit + milliseconds(50)));
}

// A controller with Nagle's algorithm on that answers each request twice,
// in two writes: the copy is held until the client acknowledges the first,
// and must never shift later calls.  Only the first copy, before the
// controller has shown that it sends copies, may race the next request.
struct Shifts {
    int wrong = 0;     // calls that did not get their own reply
    int in_a_row = 0;  // such calls right after another
};

// `calls` calls with the tokens from `first` on.
Shifts count_shifts(zelto_handle_t* h, int first, int calls) {
    Shifts shifts;
    bool previous_wrong = false;
    for (int n = first; n < first + calls; ++n) {
        const Outcome out = command(h, "hand_set_position", 200, token_request("hand_set_position", n));
        const bool is_wrong = !(out.ok && out.reply == token_reply("hand_set_position", n));
        shifts.wrong += is_wrong ? 1 : 0;
        shifts.in_a_row += is_wrong && previous_wrong ? 1 : 0;
        previous_wrong = is_wrong;
    }
    return shifts;
}

TEST_F(CommandChannel, RepliesWrittenTwiceNeverShiftLaterCalls) {
    fc.set_handler([](const Request& r) {
        const std::string answer = token_reply(r.service, token_of(r.line)) + "\n";
        return Response{{{answer, 0}, {answer, 0}}, false};
    });
    const Shifts shifts = count_shifts(h, 1, 40);
    EXPECT_LE(shifts.wrong, 1);
    EXPECT_EQ(shifts.in_a_row, 0);
}

// A controller that answered once per request for a while and then starts
// writing every reply twice: the copies must still never shift the calls
// that follow, whether the receive thread reads the replies or, on a
// handle with a reply spin, each call alone on its connection reads its own.
struct CopiesStartingLate : CommandChannel, ::testing::WithParamInterface<bool> {};

TEST_P(CopiesStartingLate, NeverShiftLaterCalls) {
    ASSERT_TRUE(zelto_set_reply_spin(h, GetParam() ? 1 : 0));
    std::atomic<bool> twice{false};
    fc.set_handler([&twice](const Request& r) {
        const std::string answer = token_reply(r.service, token_of(r.line)) + "\n";
        if (!twice.load()) return Response{{{answer, 0}}, false};
        return Response{{{answer, 0}, {answer, 0}}, false};
    });
    const int single = static_cast<int>(zelto::transport::kHabitReplies) + 1;
    ASSERT_EQ(count_shifts(h, 1, single).wrong, 0);
    twice.store(true);
    const Shifts shifts = count_shifts(h, 1 + single, 40);
    EXPECT_LE(shifts.wrong, 1);
    EXPECT_EQ(shifts.in_a_row, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CopiesStartingLate, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("CallsReadTheirOwn") : std::string("ReceiveThreadReads");
});

// A controller that answers a request from its first bytes, before the rest
// of the line has arrived (its small receive window holds the rest back) and
// reads the rest afterwards.  Its reply left it after the request's first
// byte had arrived, so it is the request's answer, and never a copy.
TEST(ControllerAnsweringEarly, ReplyBeforeTheWholeRequestHasArrivedIsTaken) {
    const std::string address = zelto::testing::test_address();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1, small_buffer = 2048, small_segment = 536;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof small_segment);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    constexpr int kCalls = 3;
    std::thread controller([listener] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        const timeval bound{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        for (int call = 1; call <= kCalls; ++call) {
            std::string head(300, '\0');
            const ssize_t n = recv(c, head.data(), head.size(), 0);
            if (n <= 0) break;
            head.resize(static_cast<size_t>(n));
            const std::string answer = token_reply("early", token_of(head)) + "\n";
            if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            usleep(20 * 1000);
            for (char byte = 0; byte != '\n';) {
                if (recv(c, &byte, 1, 0) != 1) break;
            }
        }
        close(c);
    });
    zelto_handle_t* h = zelto_init_command_only(address.c_str());
    EXPECT_NE(h, nullptr);
    for (int n = 1; h != nullptr && n <= kCalls; ++n) {
        const std::string request =
            "{\"service\":\"early\",\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(1800, 'p') + "\"}";
        const Outcome out = command(h, "early", 500, request);
        EXPECT_TRUE(out.ok) << "call " << n << ": " << zelto_get_last_error(h);
        EXPECT_EQ(out.reply, token_reply("early", n));
    }
    zelto_cleanup();
    controller.join();
    close(listener);
}

TEST_F(CommandChannel, ReplySpinIsBoundedPerHandleAndChangesNoResult) {
    EXPECT_FALSE(zelto_set_reply_spin(nullptr, 10));
    EXPECT_FALSE(zelto_set_reply_spin(h, -1));
    EXPECT_FALSE(zelto_set_reply_spin(h, ZELTO_REPLY_SPIN_MAX_US + 1));
    fc.on("warm_up", Response::success("warm_up"));
    for (uint32_t i = 0; i < zelto::transport::kHabitReplies; ++i) ASSERT_TRUE(command(h, "warm_up").ok);
    // Replies at once, within the spin, and long after it.
    for (const int delay_ms : {0, 30}) {
        fc.on("left_set_zero", Response::success("left_set_zero", true, delay_ms));
        for (const int spin_us : {0, 200, ZELTO_REPLY_SPIN_MAX_US}) {
            ASSERT_TRUE(zelto_set_reply_spin(h, spin_us));
            const Outcome out = command(h, "left_set_zero");
            EXPECT_TRUE(out.ok) << "spin " << spin_us << " us, reply after " << delay_ms << " ms";
        }
    }
    fc.on("left_set_zero", Response::none());
    EXPECT_TRUE(timed_out_at(command(h, "left_set_zero", 100).took, milliseconds(100)))
        << "the spin lengthened the wait";
    // An interrupt ends a call that spins or reads its own reply at once.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(milliseconds(50));
        zelto_interrupt_calls(h);
    });
    const Outcome interrupted = command(h, "left_set_zero", 2000);
    interrupter.join();
    EXPECT_FALSE(interrupted.ok);
    EXPECT_LT(interrupted.took, milliseconds(1000));
}

double thread_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const timeval& user = usage.ru_utime;
    const timeval& system = usage.ru_stime;
    return (user.tv_sec + system.tv_sec) * 1e3 + (user.tv_usec + system.tv_usec) / 1e3;
}

// The spin is spent once per call, before it first sleeps: messages for
// others arriving while a call waits long for its own reply must not start
// a spin each.
TEST_F(CommandChannel, ReplySpinCostsAtMostTheSpinPerCallWhateverElseArrives) {
    fc.on("warm_up", Response::success("warm_up"));
    for (uint32_t i = 0; i < zelto::transport::kHabitReplies; ++i) ASSERT_TRUE(command(h, "warm_up").ok);
    ASSERT_TRUE(zelto_set_reply_spin(h, ZELTO_REPLY_SPIN_MAX_US));
    constexpr int kWaitMs = 300;
    fc.on("left_movej", Response::success("left_movej", true, kWaitMs));
    std::atomic<bool> done{false};
    std::thread chatter([&] {
        for (int i = 0; i < 5 * kWaitMs && !done; ++i) {
            fc.send_to_all("{\"service\":\"other\",\"success\":true}\n");
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    const double before = thread_cpu_ms();
    const Outcome out = command(h, "left_movej", 5000);
    const double spent = thread_cpu_ms() - before;
    done = true;
    chatter.join();
    EXPECT_TRUE(out.ok);
    // One spin (1 ms) and the reading of a few hundred short messages; a
    // spin per message kept the processor busy for most of the wait.
    EXPECT_LT(spent, kWaitMs / 4.0) << "processor time of the waiting call, ms";
}

// Calls of one service wait for each other, but that wait must not eat into
// the reply wait: each gets its whole time-out from its own send.
TEST_F(CommandChannel, SameServiceCallsEachGetTheirWholeTimeOutFromTheirSend) {
    fc.set_handler([](const Request& r) { return echo_token(r, 150); });
    Outcome first{}, second{};
    std::thread other([&] { first = command(h, "pava", 200, token_request("pava", 1)); });
    ASSERT_TRUE(fc.wait_for_requests(1));
    second = command(h, "pava", 200, token_request("pava", 2));
    other.join();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.reply, token_reply("pava", 1));
    EXPECT_TRUE(second.ok) << zelto_get_last_error(h);
    EXPECT_EQ(second.reply, token_reply("pava", 2));
}

// The controller answers every request of a service once and in order.  A
// reply that comes after its call gave up is owed to that call and must not
// be taken by the next; a controller that breaks the promise and never
// answers may cost one later call its turn, never a wrong reply.
struct LateCase {
    const char* name;
    int first_delay_ms;  // < 0: the first request is never answered
    int may_fail;        // how many calls after the first may time out
};

const LateCase kLateCases[] = {
    {"late_reply_is_discarded", 350, 0},
    {"reply_never_sent", -1, 1},
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class OwedReplies : public CommandChannel, public ::testing::WithParamInterface<LateCase> {};

TEST_P(OwedReplies, NoLaterCallTakesTheReplyOfOneThatGaveUp) {
    fc.answer_in_order(true);
    const int first_delay = GetParam().first_delay_ms;
    fc.set_handler([first_delay](const Request& r) {
        if (token_of(r.line) != 1) return echo_token(r);
        return first_delay < 0 ? Response::none() : echo_token(r, first_delay);
    });
    EXPECT_FALSE(command(h, "get_tool_frame", 300, token_request("get_tool_frame", 1)).ok);
    int failed = 0;
    for (int n = 2; n <= 6; ++n) {
        const Outcome out = command(h, "get_tool_frame", 300, token_request("get_tool_frame", n));
        if (!out.ok) {
            EXPECT_STREQ(zelto_get_last_error(h), "TCP command timeout");
            ++failed;
            continue;
        }
        EXPECT_EQ(out.reply, token_reply("get_tool_frame", n));
    }
    EXPECT_LE(failed, GetParam().may_fail);
}

INSTANTIATE_TEST_SUITE_P(Replies, OwedReplies, ::testing::ValuesIn(kLateCases),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// An interrupt ends the calls waiting when it comes, whether for their reply
// or for their turn, but never a stop being engaged, nor a call made after.
TEST_F(CommandChannel, InterruptEndsTheWaitingCallsButNeverAnEngagingStop) {
    fc.on("left_emergency_stop", Response::success("left_emergency_stop", true, 300));
    fc.succeed("s");
    struct Ended {
        Outcome out;
        zelto_failure_t failure;
    };
    const auto call = [this](const std::string& service, Ended* ended) {
        ended->out = command(h, service, 100000);
        zelto_get_failure(h, &ended->failure);
    };
    Ended waiting_reply{}, waiting_turn{};
    std::thread first(call, "left_movej", &waiting_reply);
    ASSERT_TRUE(fc.wait_for_service("left_movej"));
    std::thread second(call, "left_movej", &waiting_turn);
    bool stopped = false;
    std::thread stopper([&] { stopped = zelto_emergency_stop(h, ZELTO_ARM_LEFT, true); });
    ASSERT_TRUE(fc.wait_for_service("left_emergency_stop"));
    std::this_thread::sleep_for(milliseconds(20));  // the second call is queued behind the first by now

    const zelto::testing::Stopwatch watch;
    ASSERT_TRUE(zelto_interrupt_calls(h));
    first.join();
    second.join();
    EXPECT_TRUE(ended_within(watch.elapsed(), milliseconds(0))) << "the waits outlived the interrupt";
    for (const Ended* ended : {&waiting_reply, &waiting_turn}) {
        EXPECT_FALSE(ended->out.ok);
        EXPECT_EQ(ended->failure.kind, ZELTO_FAILURE_INTERRUPTED) << ended->failure.reason;
    }
    EXPECT_STREQ(zelto_get_last_error(h), "TCP command timeout");
    stopper.join();
    EXPECT_TRUE(stopped) << "the engaging stop was interrupted";
    EXPECT_TRUE(command(h, "s").ok) << "a call made after the interrupt was stopped by it";
    EXPECT_FALSE(zelto_interrupt_calls(nullptr));
}

// Whatever arrives while a call waits is filed before its reply is taken
// (a follow refusal counted, another service's reply kept), and what
// arrives after it returned is still read: first with the receive thread
// reading, then, once the controller has answered once per request for a
// while, with each call alone on its connection reading its own reply.
TEST_F(CommandChannel, EverythingArrivingAroundAReplyIsFiledAndTheSocketKeepsBeingRead) {
    constexpr const char* kRefusal = R"({"service":"left_joint_follow","success":false,"error":"too fast"})";
    fc.on("warm_up", Response::success("warm_up"));
    fc.on("left_set_zero", Response{{{std::string(kRefusal) + "\n", 0},
                                     {token_reply("other", 7) + "\n", 0},
                                     {token_reply("left_set_zero", 1) + "\n", 5}},
                                    false});
    zelto_follow_refusals_t refusals{};
    uint32_t counted = 0;
    for (const bool reads_own : {false, true}) {
        SCOPED_TRACE(reads_own ? "each call reads its own reply" : "the receive thread reads");
        ASSERT_TRUE(zelto_set_reply_spin(h, reads_own ? 1 : 0));  // a handle's calls lead only with a spin
        for (uint32_t i = 0; reads_own && i < zelto::transport::kHabitReplies; ++i) {
            ASSERT_TRUE(command(h, "warm_up").ok);
        }
        for (int call = 1; call <= 3; ++call) {
            const Outcome out = command(h, "left_set_zero");
            ASSERT_TRUE(out.ok);
            EXPECT_EQ(token_of(out.reply), 1);
            // Read before the reply, so counted by the time the call returns.
            ASSERT_TRUE(zelto_get_follow_refusals(h, ZELTO_ARM_LEFT, &refusals));
            EXPECT_EQ(refusals.count, ++counted);
        }
        // The other service's reply, which nobody awaited, was filed.
        char reply[256];
        EXPECT_GE(
            get_str_from_fifo(gHandleList[__atomic_load_n(&h->id, __ATOMIC_ACQUIRE) - 1], "other", reply, sizeof reply),
            0);
        // Nobody waits now: whatever comes is the receive thread's to read.
        fc.send_to_all(std::string(kRefusal) + "\n");
        ++counted;
        EXPECT_TRUE(zelto::testing::eventually([&] {
            return zelto_get_follow_refusals(h, ZELTO_ARM_LEFT, &refusals) && refusals.count == counted;
        })) << "nobody read the socket after the call returned";
    }
}

TEST_F(CommandChannel, ControllerClosingEndsAWaitAtOnceAndLaterCallsFailQuietly) {
    fc.on("left_movej", Response{{}, true});
    const Outcome out = command(h, "left_movej", 5000);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(ended_within(out.took, milliseconds(600))) << "the close did not end the wait";
    // The handle is now lost: calls fail at once, sending nothing, and the
    // last error reads as for an unusable handle.  No SIGPIPE either.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(command(h, "left_set_zero", 100).ok);
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kNotInitialized);
    EXPECT_EQ(__atomic_load_n(&h->id, __ATOMIC_ACQUIRE), ~0ull);
}

TEST_F(CommandChannel, FailedSendReportsTheReasonWithoutRaisingSigpipe) {
    // With the write side shut, a send fails with EPIPE, which would raise
    // SIGPIPE and kill the process unless the library suppresses it.
    fc.keep_half_closed(true);
    ASSERT_EQ(shutdown(gHandleList[__atomic_load_n(&h->id, __ATOMIC_ACQUIRE) - 1]->fd, SHUT_WR), 0);
    EXPECT_FALSE(command(h, "left_set_zero").ok);
    EXPECT_EQ(std::string(zelto_get_last_error(h)), std::string(zelto::texts::kSendFailedPrefix) + "Broken pipe");
}

// A controller that stops reading: the client's socket buffer fills and
// sends stall.  Small buffers on both sides make that quick.
struct StalledController : ::testing::Test {
    FakeController fc{kAddress[1].c_str()};
    zelto_handle_t* h = nullptr;
    void SetUp() override {
        fc.set_receive_buffer(4096);
        fc.set_segment_size(256);
        fc.pause_reading(true);
        ASSERT_NE(h = zelto_init(kAddress[1].c_str()), nullptr);
        const int small = 4096;
        ASSERT_EQ(setsockopt(gHandleList[__atomic_load_n(&h->id, __ATOMIC_ACQUIRE) - 1]->fd, SOL_SOCKET, SO_SNDBUF,
                             &small, sizeof small),
                  0);
    }
    void TearDown() override { zelto_cleanup(); }

    // Streams follow targets until a send fails (after the 3-second bound).
    bool send_until_stalled() {
        const std::string line = "{\"service\":\"left_joint_follow\",\"pad\":\"" + std::string(1900, 'p') + "\"}";
        char reply[8];
        for (int i = 0; i < 1000; ++i) {
            if (!send_tcp_command(h, line.c_str(), reply, sizeof reply, "left_joint_follow", 0)) return true;
        }
        return false;
    }
};

TEST_F(StalledController, LineCutPartWayEndsTheConnectionAndNoGluedLineIsEverSent) {
    // A stall may come exactly at a line boundary, which leaves the
    // connection usable; a few tries meet one that cuts a line.
    bool lost = false;
    for (int attempt = 0; attempt < 3 && !lost; ++attempt) {
        ASSERT_TRUE(send_until_stalled());
        lost = __atomic_load_n(&h->id, __ATOMIC_ACQUIRE) == ~0ull;
    }
    EXPECT_TRUE(lost) << "a send cut part-way left the connection in use";
    // The handle reads as lost, yet its last error and failure record say
    // which send ended it, and why.
    EXPECT_EQ(std::string(zelto_get_last_error(h)), std::string(zelto::texts::kSendFailedPrefix) + strerror(ETIMEDOUT));
    zelto_failure_t failure{};
    ASSERT_TRUE(zelto_get_failure(h, &failure));
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_SEND);
    EXPECT_NE(std::string(failure.reason).find("time-out"), std::string::npos) << failure.reason;
    EXPECT_NE(std::string(failure.reason).find("connection was ended"), std::string::npos) << failure.reason;
    char reply[8];
    const zelto::testing::Stopwatch sends;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send_tcp_command(h, "{\"service\":\"left_joint_follow\"}", reply, 8, "x", 0));
    EXPECT_TRUE(ended_within(sends.elapsed(), milliseconds(0))) << "a lost handle's send did not fail at once";
    EXPECT_EQ(std::string(zelto_get_last_error(h)), std::string(zelto::texts::kSendFailedPrefix) + strerror(ETIMEDOUT));
    fc.pause_reading(false);
    ASSERT_TRUE(fc.wait_for_client_closes(1, 5000));
    for (const std::string& line : fc.lines()) {
        cJSON* tree = cJSON_Parse(line.c_str());
        EXPECT_NE(tree, nullptr) << "malformed line: " << line.substr(0, 120);
        cJSON_Delete(tree);
    }
}

TEST_F(StalledController, EmergencyStopBehindStalledSendersEndsWithinTheSendBound) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back([&] { send_until_stalled(); });
    usleep(300 * 1000);  // the senders fill the buffer and queue for the socket
    const Outcome stop = command(h, "left_emergency_stop");
    EXPECT_FALSE(stop.ok);
    EXPECT_TRUE(ended_within(stop.took, milliseconds(3000))) << "the send bound did not count the wait for the socket";
    for (std::thread& t : senders) t.join();
}

TEST_F(StalledController, EmergencyStopIsTheNextLineOnceTheSocketHasRoom) {
    // Senders keep streaming while the stop waits for the full socket: once
    // the controller reads again, no line of a call made after the stop may
    // go out before it.
    fc.succeed("left_emergency_stop");
    std::atomic<bool> stopped{false};
    std::atomic<int> written{0};
    const std::string line = "{\"service\":\"left_joint_follow\",\"pad\":\"" + std::string(1900, 'p') + "\"}";
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            char reply[8];
            for (int n = 0; n < 2000 && !stopped.load(); ++n) {
                if (!send_tcp_command(h, line.c_str(), reply, sizeof reply, "left_joint_follow", 0)) return;
                ++written;
            }
        });
    }
    usleep(300 * 1000);  // the senders fill the buffer and queue for the socket
    const int before = written.load();
    std::thread resume([&] {
        usleep(300 * 1000);
        fc.pause_reading(false);
    });
    EXPECT_TRUE(zelto_emergency_stop(h, ZELTO_ARM_LEFT, true)) << zelto_get_last_error(h);
    stopped = true;
    for (std::thread& t : senders) t.join();
    resume.join();
    ASSERT_TRUE(fc.wait_for_service("left_emergency_stop"));
    const std::vector<std::string> lines = fc.lines();
    size_t ahead = 0;
    while (ahead < lines.size() && lines[ahead].find("left_emergency_stop") == std::string::npos) ++ahead;
    // At most the line each sender was writing when the stop came.
    EXPECT_LE(ahead, static_cast<size_t>(before + 4)) << "lines of later calls went out before the stop";
}

TEST_F(CommandChannel, ReplyFollowedByCloseIsStillTaken) {
    fc.on("left_set_zero", Response{{{"{\"service\":\"left_set_zero\",\"success\":true}\n", 0}}, true});
    EXPECT_TRUE(command(h, "left_set_zero").ok);
}

TEST_F(CommandChannel, ControllerClosingMidReply) {
    fc.on("s", Response{{{"{\"service\":\"s\",\"succ", 0}}, true});
    const Outcome out = command(h, "s", 3000);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(ended_within(out.took, milliseconds(600))) << "the close did not end the wait";
}

TEST_F(CommandChannel, DisconnectEndsAWaitAtOnce) {
    std::thread mover([&] {
        const Outcome out = command(h, "left_movej", 100000);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(ended_within(out.took, milliseconds(1600))) << "the disconnect did not end the wait";
    });
    // The name is awaited before the request goes out, so once the request
    // has arrived the disconnect meets a call in its wait.
    ASSERT_TRUE(fc.wait_for_requests(1));
    EXPECT_TRUE(zelto_disconnect(h));
    mover.join();
}

TEST_F(CommandChannel, FiveConnectionsEachGetTheirOwnReplies) {
    fc.set_fallback([](const Request& r) {
        return Response::line("{\"service\":\"" + r.service +
                              "\",\"success\":true,\"c\":" + std::to_string(r.connection) + "}");
    });
    std::vector<zelto_handle_t*> handles{h};
    for (int i = 0; i < 4; ++i) {
        handles.push_back(zelto_init(kAddress[0].c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_EQ(zelto_init(kAddress[0].c_str()), nullptr);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            const Outcome out = command(handles[i], "left_set_zero");
            EXPECT_EQ(out.reply, "{\"service\":\"left_set_zero\",\"success\":true,\"c\":" + std::to_string(i) + "}");
        }
    }
}

TEST_F(CommandChannel, UnfinishedLineOfOneConnectionNeverLeaksIntoAnother) {
    zelto_handle_t* h2 = zelto_init(kAddress[0].c_str());
    ASSERT_NE(h2, nullptr);
    fc.set_handler([](const Request& r) {
        if (r.connection == 0) return Response::raw("{\"service\":\"s\",\"success\":tr");
        return Response::line("ue}");
    });
    command(h, "s", 100);
    EXPECT_FALSE(command(h2, "s", 200).ok);
}

TEST_F(CommandChannel, HangingConnectHoldsBackNoOtherHandleAndIsBounded) {
    FakeController fc(kAddress[2], false);
    zelto_handle_t* h = zelto_init(kAddress[2].c_str());
    ASSERT_NE(h, nullptr);
    fc.succeed("left_set_zero");

    // A listener whose accept queue is full drops new handshakes, so a
    // connect to it hangs until the library's bound.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, kAddress[3].c_str(), &sa.sin_addr);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    usleep(50 * 1000);

    std::atomic<bool> done{false};
    zelto_handle_t* hanging = reinterpret_cast<zelto_handle_t*>(1);
    milliseconds took{0};
    ::testing::internal::CaptureStdout();
    std::thread opener([&] {
        const zelto::testing::Stopwatch connect;
        hanging = zelto_init(kAddress[3].c_str());
        took = connect.elapsed();
        done = true;
    });
    usleep(200 * 1000);
    ASSERT_FALSE(done) << "the connect did not hang; the test proves nothing";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(command(h, "left_set_zero").ok);
    zelto_full_state_t state;
    EXPECT_TRUE(zelto_get_current_state(h, &state));
    EXPECT_STREQ(zelto_get_last_error(h), "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_FALSE(done);
    opener.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(hanging, nullptr);
    // The documented bound holds; the slack covers only the wake-up after it.
    EXPECT_GE(took.count(), 3000 - zelto::testing::kEarly.count());
    EXPECT_LE(took.count(), zelto::testing::slow_run() ? 3400 : 3015);
    EXPECT_EQ(printed, std::string("connect error: ") + strerror(ETIMEDOUT) + "\n");
    for (int fd : fillers) close(fd);
    close(listener);
}

}  // namespace
