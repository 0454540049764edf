// Many calls at once, on shared and separate handles, against controllers
// whose replies come late, twice or not at all.  Each request carries a
// token that its reply echoes, so the test can tell whether a call ever took
// another call's reply: none may.  It runs for ZELTO_STRESS_SECONDS seconds
// (3 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "fake_controller.h"
#include "transport/command_channel.h"
#include "zelto_api.h"

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;
using zelto::testing::Write;
using Clock = std::chrono::steady_clock;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(2);

constexpr int kTimeoutMs = 100;
const char* const kServices[] = {"s0", "s1", "s2", "left_emergency_stop"};

int token_of(const std::string& text) {
    const size_t at = text.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 4);
}

std::string reply_to(const Request& r) {
    return "{\"service\":\"" + r.service + "\",\"success\":true,\"n\":" + std::to_string(token_of(r.line)) + "}\n";
}

struct Kinds {
    std::atomic<int> prompt{0}, late{0}, duplicate{0}, missing{0};
};

// Answers in order, as a controller does; which way each request is answered
// follows from its token, so runs are alike.
void misbehave(FakeController& fc, Kinds& kinds) {
    fc.answer_in_order(true);
    fc.set_handler([&kinds](const Request& r) {
        const unsigned pick = static_cast<unsigned>(token_of(r.line)) * 2654435761u >> 24;
        if (pick < 26) {
            ++kinds.missing;
            return Response::none();
        }
        if (pick < 52) {
            ++kinds.late;  // after the call gave up, well within the owed-reply bound
            return Response::raw(reply_to(r), kTimeoutMs + 20);
        }
        if (pick < 64) {
            ++kinds.duplicate;  // the same reply twice in one write
            return Response::raw(reply_to(r) + reply_to(r));
        }
        ++kinds.prompt;
        return Response::raw(reply_to(r));
    });
}

TEST(TransportStress, NoCallEverReturnsAnotherCallsReply) {
    const char* seconds_text = std::getenv("ZELTO_STRESS_SECONDS");
    const int seconds = seconds_text != nullptr && std::atoi(seconds_text) > 0 ? std::atoi(seconds_text) : 3;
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

    std::atomic<int> next_token{1}, replies{0}, timeouts{0}, wrong{0}, other_failures{0};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    const auto work = [&](zelto_handle_t* h, unsigned seed) {
        while (Clock::now() < deadline) {
            seed = seed * 1664525u + 1013904223u;
            const std::string service = kServices[(seed >> 16) % 4];
            const int token = next_token++;
            const std::string request = "{\"service\":\"" + service + "\",\"n\":" + std::to_string(token) + "}";
            char reply[256];
            if (send_tcp_command(h, request.c_str(), reply, sizeof reply, service.c_str(), kTimeoutMs)) {
                const std::string text(reply);
                if (token_of(text) == token && text.find("\"" + service + "\"") != std::string::npos) {
                    ++replies;
                } else {
                    ++wrong;
                    ADD_FAILURE() << "call " << token << " of " << service << " took " << text;
                }
            } else if (std::string(zelto_get_last_error(h)) == "TCP command timeout") {
                ++timeouts;
            } else {
                ++other_failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(work, shared_one, t + 1);
    for (unsigned t = 0; t < 3; ++t) threads.emplace_back(work, shared_two, t + 11);
    for (unsigned t = 0; t < 2; ++t) threads.emplace_back(work, own, t + 21);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(other_failures, 0);
    // The run proves something only if every kind of answer happened and
    // most calls still got their own reply.
    EXPECT_GT(kinds.late, 0);
    EXPECT_GT(kinds.duplicate, 0);
    EXPECT_GT(kinds.missing, 0);
    EXPECT_GT(replies, timeouts);
    RecordProperty("replies", replies.load());
    RecordProperty("timeouts", timeouts.load());
    zelto_cleanup();
}

}  // namespace
