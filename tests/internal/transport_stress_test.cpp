// Many calls at once, on shared and separate handles, against controllers
// whose replies come late, twice or not at all, that stall and then answer
// their backlog, while stops are engaged and released and blocking moves are
// interrupted.  Each request carries a token that its reply echoes, so the
// test can tell whether a call ever took another call's reply.  Within the
// owed-reply bound none may; beyond it (stalls longer than a call's time-out
// and its owed bound) a reply can be taken for a later call's, and the
// second test counts how often, per stall length, and checks that it never
// lasts past the next call.  The first runs for ZELTO_STRESS_SECONDS seconds
// (3 by default).  Both run twice: with the receive thread reading every
// reply, and on handles with a reply spin, where a call alone on its
// connection reads its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"
#include "transport/command_channel.h"
#include "zelto_api.h"
#include "zelto_failure.h"
#include "zelto_interrupt.h"
#include "zelto_reply_spin.h"

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;
using zelto::testing::Write;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(3);

constexpr int kTimeoutMs = 100;
constexpr const char* kStop = "left_emergency_stop";
constexpr const char* kMove = "left_movej";
const char* const kServices[] = {"s0", "s1", "s2", kStop};

int token_of(const std::string& text) {
    const size_t at = text.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 4);
}

std::string reply_to(const Request& r) {
    return "{\"service\":\"" + r.service + "\",\"success\":true,\"n\":" + std::to_string(token_of(r.line)) + "}\n";
}

std::string request_text(const std::string& service, int token, const char* data = nullptr) {
    std::string text = "{\"service\":\"" + service + "\",\"n\":" + std::to_string(token);
    if (data != nullptr) text += std::string(",\"data\":") + data;
    return text + "}";
}

bool engages(const std::string& request) { return request.find("\"data\":true") != std::string::npos; }

unsigned pick_of(int token) { return static_cast<unsigned>(token) * 2654435761u >> 24; }

// Whether misbehave() answers the request `token` of `service` with copies.
bool answered_with_copies(const std::string& service, int token) {
    const unsigned pick = pick_of(token);
    return pick >= (service == kStop ? 20u : 46u) && pick < 70;
}

struct Kinds {
    std::atomic<int> prompt{0}, late{0}, duplicate{0}, split_duplicate{0}, missing{0};
};

// Answers in order, as a controller does; which way each request is answered
// follows from its token, so runs are alike.  Moves are answered after a
// motion's time; a stop's reply is never dropped late (a stop is answered at
// once by a controller), but it may be missing or doubled like any other.
void misbehave(FakeController& fc, Kinds& kinds) {
    fc.answer_in_order(true);
    fc.set_handler([&kinds](const Request& r) {
        if (r.service == kMove) return Response::raw(reply_to(r), 30);
        const unsigned pick = pick_of(token_of(r.line));
        if (pick < 20) {
            ++kinds.missing;
            return Response::none();
        }
        if (pick < 46 && r.service != kStop) {
            ++kinds.late;  // after the call gave up, well within the owed-reply bound
            return Response::raw(reply_to(r), kTimeoutMs + 20);
        }
        if (pick < 58) {
            ++kinds.duplicate;  // the same reply twice in one write
            return Response::raw(reply_to(r) + reply_to(r));
        }
        if (pick < 70) {
            // Twice in two writes: with Nagle on, the copy waits for the
            // client's acknowledgement of the first.
            ++kinds.split_duplicate;
            return Response{{{reply_to(r), 0}, {reply_to(r), 0}}, false};
        }
        ++kinds.prompt;
        return Response::raw(reply_to(r));
    });
}

struct Tally {
    std::atomic<int> replies{0}, timeouts{0}, not_sent{0}, interrupted{0}, wrong{0}, other_failures{0};
    std::atomic<int> identical_engage{0};  // a stop answered by the reply to an identical stop
    std::atomic<int> copy_taken{0};        // a call answered by a copy the controller sent of an earlier reply
};

// Sends one call and sorts its outcome.  A stop that takes the reply of
// another engaging stop (the earlier one's was dropped) is told apart: both
// requests are the same, so the answer is true of it too.
void call_and_tally(zelto_handle_t* h, const std::string& service, const std::string& request, int token,
                    int timeout_ms, Tally& tally, std::mutex& engage_mutex, std::map<int, bool>& engage_tokens) {
    char reply[256];
    if (send_tcp_command(h, request.c_str(), reply, sizeof reply, service.c_str(), timeout_ms)) {
        const std::string text(reply);
        const int got = token_of(text);
        if (got == token && text.find("\"" + service + "\"") != std::string::npos) {
            ++tally.replies;
            return;
        }
        bool identical = false;
        if (service == kStop && engages(request)) {
            std::lock_guard<std::mutex> lock(engage_mutex);
            identical = engage_tokens.count(got) != 0 && engage_tokens[got];
        }
        if (identical) {
            ++tally.identical_engage;
            return;
        }
        if (got > 0 && answered_with_copies(service, got)) {
            // Until a controller has shown that it sends copies, the first
            // copy written separately may race the next request of its name.
            ++tally.copy_taken;
            return;
        }
        ++tally.wrong;
        ADD_FAILURE() << "call " << token << " of " << service << " (" << request << ") took " << text;
        return;
    }
    zelto_failure_t failure{};
    zelto_get_failure(h, &failure);
    switch (failure.kind) {
        case ZELTO_FAILURE_TIMEOUT:
            ++tally.timeouts;
            break;
        case ZELTO_FAILURE_NOT_SENT:
            ++tally.not_sent;
            break;
        case ZELTO_FAILURE_INTERRUPTED:
            ++tally.interrupted;
            break;
        default:
            ++tally.other_failures;
            ADD_FAILURE() << "call " << token << " of " << service << ": " << zelto_failure_kind_name(failure.kind)
                          << " " << failure.reason;
    }
}

// Which thread reads the replies (transport/read_turn.h).
enum class Road { kReceiveThread, kOwnReply };

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
    return info.param == Road::kReceiveThread ? "ReceiveThreadReads" : "CallsReadTheirOwn";
}

// A reply spin of a microsecond puts the handle's calls on the road where
// one alone on its connection reads its own reply.
void take_road(zelto_handle_t* h, Road road) { ASSERT_TRUE(zelto_set_reply_spin(h, road == Road::kOwnReply ? 1 : 0)); }

class TransportStress : public ::testing::TestWithParam<Road> {};

int stress_seconds() {
    const char* text = std::getenv("ZELTO_STRESS_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

TEST_P(TransportStress, NoCallEverReturnsAnotherCallsReply) {
    Kinds kinds;
    FakeController a(kAddress[0], false);
    FakeController b(kAddress[1], false);
    misbehave(a, kinds);
    misbehave(b, kinds);
    zelto_handle_t* shared_one = zelto_init(kAddress[0].c_str());
    zelto_handle_t* shared_two = zelto_init(kAddress[0].c_str());
    zelto_handle_t* own = zelto_init(kAddress[1].c_str());
    ASSERT_NE(shared_one, nullptr);
    ASSERT_NE(shared_two, nullptr);
    ASSERT_NE(own, nullptr);
    for (zelto_handle_t* h : {shared_one, shared_two, own}) take_road(h, GetParam());

    std::atomic<int> next_token{1}, moves{0}, interrupts{0};
    std::mutex engage_mutex;
    std::map<int, bool> engage_tokens;  // token -> the request engaged a stop
    Tally tally;
    const auto deadline = Clock::now() + std::chrono::seconds(stress_seconds());
    const auto work = [&](zelto_handle_t* h, unsigned seed) {
        while (Clock::now() < deadline) {
            seed = seed * 1664525u + 1013904223u;
            const std::string service = kServices[(seed >> 16) % 4];
            const int token = next_token++;
            // Stops come as engage/release pairs, made one right after the other.
            const bool is_stop = service == kStop;
            const std::string request = request_text(service, token, is_stop ? "true" : nullptr);
            if (is_stop) {
                std::lock_guard<std::mutex> lock(engage_mutex);
                engage_tokens[token] = true;
            }
            call_and_tally(h, service, request, token, kTimeoutMs, tally, engage_mutex, engage_tokens);
            if (!is_stop) continue;
            const int release = next_token++;
            {
                std::lock_guard<std::mutex> lock(engage_mutex);
                engage_tokens[release] = false;
            }
            call_and_tally(h, service, request_text(service, release, "false"), release, kTimeoutMs, tally,
                           engage_mutex, engage_tokens);
        }
    };
    // Blocking moves on the handle of their own, interrupted now and then.
    const auto mover = [&] {
        while (Clock::now() < deadline) {
            const int token = next_token++;
            ++moves;
            call_and_tally(own, kMove, request_text(kMove, token), token, 100000, tally, engage_mutex, engage_tokens);
        }
    };
    const auto interrupter = [&] {
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(45));
            zelto_interrupt_calls(own);
            ++interrupts;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(work, shared_one, t + 1);
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(work, shared_two, t + 11);
    for (unsigned t = 0; t < 2; ++t) threads.emplace_back(work, own, t + 21);
    threads.emplace_back(mover);
    threads.emplace_back(interrupter);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.other_failures, 0);
    EXPECT_LE(tally.copy_taken, 3) << "copies taken after the controller was known to send them (one per handle)";
    // The run proves something only if every kind of answer happened and
    // most calls still got their own reply.  Interrupted calls are left out
    // of that count: the interrupter ends every call waiting on its handle
    // at a fixed pace, so on a slow or busy machine (two processors beside
    // a parallel suite) they outnumber the replies by themselves.
    EXPECT_GT(kinds.late, 0);
    EXPECT_GT(kinds.duplicate, 0);
    EXPECT_GT(kinds.split_duplicate, 0);
    EXPECT_GT(kinds.missing, 0);
    EXPECT_GT(tally.interrupted, 0);
    EXPECT_GT(tally.replies, tally.timeouts + tally.not_sent);
    std::cout << "replies " << tally.replies << ", time-outs " << tally.timeouts << ", not sent " << tally.not_sent
              << ", interrupted " << tally.interrupted << ", stops answered by an identical stop "
              << tally.identical_engage << ", copies taken " << tally.copy_taken << ", moves " << moves
              << ", interrupts " << interrupts << "\n";
    RecordProperty("replies", tally.replies.load());
    RecordProperty("timeouts", tally.timeouts.load());
    zelto_cleanup();
}

// A controller that stops reading for `stall` and then answers its backlog
// in order.  A stall within the bound (shorter than a call's time-out plus
// its owed-reply bound) costs time-outs only; a longer one may hand a call a
// reply of the backlog, but never two calls of a service in a row.
TEST_P(TransportStress, StallsBeyondTheBoundNeverLeaveALastingShift) {
    FakeController fc(kAddress[2], false);
    fc.answer_in_order(true);
    fc.set_handler([](const Request& r) { return Response::raw(reply_to(r)); });
    zelto_handle_t* h = zelto_init(kAddress[2].c_str());
    ASSERT_NE(h, nullptr);
    take_road(h, GetParam());
    const int rounds = stress_seconds() >= 3 ? 2 : 1;
    const int bound_ms = 2 * kTimeoutMs;  // time-out, then the owed-reply bound of min(time-out, 1000 ms)
    std::atomic<int> next_token{1};
    std::cout << "stall (ms)  wrong results / calls (" << rounds << " stalls each, 3 services, time-out " << kTimeoutMs
              << " ms)\n";
    for (const int stall_ms : {50, 150, 400, 1000, 2500}) {
        int wrong = 0, calls = 0, lasting = 0;
        for (int round = 0; round < rounds; ++round) {
            std::atomic<bool> done{false};
            std::vector<std::thread> threads;
            std::vector<int> wrong_of(3, 0), calls_of(3, 0), lasting_of(3, 0);
            for (int s = 0; s < 3; ++s) {
                threads.emplace_back([&, s] {
                    const std::string service = "s" + std::to_string(s);
                    bool previous_wrong = false;
                    for (int i = 0; i < 100000 && !done; ++i) {
                        const int token = next_token++;
                        const std::string request = request_text(service, token);
                        char reply[256];
                        // Paced, as a program's calls are: the suite runs beside it.
                        std::this_thread::sleep_for(milliseconds(1));
                        if (!send_tcp_command(h, request.c_str(), reply, sizeof reply, service.c_str(), kTimeoutMs)) {
                            continue;
                        }
                        ++calls_of[s];
                        const bool is_wrong = token_of(reply) != token;
                        wrong_of[s] += is_wrong ? 1 : 0;
                        lasting_of[s] += is_wrong && previous_wrong ? 1 : 0;
                        previous_wrong = is_wrong;
                    }
                });
            }
            std::this_thread::sleep_for(milliseconds(100));
            fc.pause_reading(true);
            std::this_thread::sleep_for(milliseconds(stall_ms));
            fc.pause_reading(false);
            std::this_thread::sleep_for(milliseconds(300));
            done = true;
            for (std::thread& t : threads) t.join();
            for (int s = 0; s < 3; ++s) {
                wrong += wrong_of[s];
                calls += calls_of[s];
                lasting += lasting_of[s];
            }
        }
        std::cout << stall_ms << "  " << wrong << " / " << calls << "\n";
        RecordProperty("wrong_after_stall_" + std::to_string(stall_ms) + "ms", wrong);
        if (stall_ms < bound_ms) {
            EXPECT_EQ(wrong, 0) << "a stall of " << stall_ms << " ms is within the bound";
        }
        EXPECT_EQ(lasting, 0) << "a shift after a stall of " << stall_ms << " ms outlasted one call";
        EXPECT_GT(calls, 0);
    }
    zelto_cleanup();
}

INSTANTIATE_TEST_SUITE_P(Roads, TransportStress, ::testing::Values(Road::kReceiveThread, Road::kOwnReply), road_name);

}  // namespace
