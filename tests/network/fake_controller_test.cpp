// The scripted fake itself, spoken to over a plain socket: steps answer one
// request each in order, and a step no request used fails the test.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;

// One command connection to the fake.
class Client {
public:
    explicit Client(const std::string& address) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(8080);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    ~Client() { end(); }
    void end() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send_line(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next line from the fake, or "(none)" when none came within wait_ms.
    std::string read_line(int wait_ms = 2000) {
        for (int waits = 0; waits < wait_ms / 10; ++waits) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return "(none)";
    }

private:
    int fd_;
    bool connected_ = false;
    std::string buffer_;
};

std::string request(const std::string& service) { return "{\"service\":\"" + service + "\"}"; }

TEST(FakeControllerSteps, AnswerOneRequestEachInTheOrderQueued) {
    FakeController fc(zelto::testing::test_address(), false);
    fc.on("left_movej", Response::line("table"));
    fc.expect("left_movej", Response::line("first"));
    fc.expect([](const Request& r) { return r.line.find("\"cmd\"") != std::string::npos; }, Response::line("second"),
              "a request with a cmd");
    Client client(fc.address());
    ASSERT_TRUE(client.connected());

    // A request that is not the next step's goes to the table and leaves
    // the step in place.
    client.send_line(R"({"service":"left_movej","cmd":1})");
    EXPECT_EQ(client.read_line(), "first");
    client.send_line(request("right_movej"));  // nothing scripted: no answer
    client.send_line(request("left_movej"));
    EXPECT_EQ(client.read_line(), "table");
    EXPECT_EQ(fc.unused_steps(), std::vector<std::string>{"step 2 (a request with a cmd)"});
    client.send_line(R"({"service":"hand","cmd":2})");
    EXPECT_EQ(client.read_line(), "second");
    EXPECT_TRUE(fc.wait_for_steps());
    EXPECT_TRUE(fc.unused_steps().empty());
    // Steps used up, the table answers again.
    client.send_line(R"({"service":"left_movej","cmd":3})");
    EXPECT_EQ(client.read_line(), "table");
}

// A step for one connection is not taken by another's request of its service.
TEST(FakeControllerSteps, AStepForOneConnectionWaitsForIt) {
    FakeController fc(zelto::testing::test_address(), false);
    fc.on("left_movej", Response::line("table"));
    fc.expect("left_movej", Response::line("for the second"), 1);
    Client first(fc.address());
    ASSERT_TRUE(fc.wait_for_connections(1));
    Client second(fc.address());
    ASSERT_TRUE(fc.wait_for_connections(2));
    first.send_line(request("left_movej"));
    EXPECT_EQ(first.read_line(), "table");
    EXPECT_EQ(fc.unused_steps(), std::vector<std::string>{"step 1 (left_movej on connection 1)"});
    second.send_line(request("left_movej"));
    EXPECT_EQ(second.read_line(), "for the second");
}

TEST(FakeControllerSteps, AStepAnsweringNothingIsUsedAllTheSame) {
    FakeController fc(zelto::testing::test_address(), false);
    fc.succeed("left_movej");
    fc.expect("left_movej", Response::none());
    Client client(fc.address());
    ASSERT_TRUE(client.connected());
    client.send_line(request("left_movej"));
    client.send_line(request("left_movej"));
    EXPECT_EQ(client.read_line(), R"({"service":"left_movej","success":true})");
    EXPECT_TRUE(fc.unused_steps().empty());
}

// The guarantee the state-side markers rest on: a datagram sent before a
// request is counted by the time the request is seen.
TEST(FakeControllerMarkers, ADatagramSentBeforeARequestIsCountedWhenTheRequestArrives) {
    FakeController fc(zelto::testing::test_address());
    Client client(fc.address());
    ASSERT_TRUE(client.connected());
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8888);
    inet_pton(AF_INET, fc.address().c_str(), &to.sin_addr);
    for (size_t round = 1; round <= 50; ++round) {
        for (int i = 0; i < 2; ++i) {  // two at a time: one poll round takes both
            ASSERT_EQ(sendto(udp, "API_CLIENT_CONNECT", 18, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 18);
        }
        client.send_line(request("marker"));
        ASSERT_TRUE(fc.wait_for_service("marker", round));
        ASSERT_EQ(fc.hello_count(), 2 * round);
    }
    close(udp);
}

const std::string kUnusedAddress = zelto::testing::test_address();

TEST(FakeControllerSteps, UnusedStepsFailTheTestNamingThem) {
    EXPECT_NONFATAL_FAILURE(
        {
            FakeController fc(kUnusedAddress, false);
            fc.expect("left_movej", Response::success("left_movej"));
            fc.expect("left_emergency_stop", Response::success("left_emergency_stop"));
            fc.expect("left_movej", Response::none());
            Client client(fc.address());
            client.send_line(request("left_movej"));
            ASSERT_EQ(client.read_line(), R"({"service":"left_movej","success":true})");
        },
        "never used:\n  step 2 (left_emergency_stop)\n  step 3 (left_movej)");
}

// A step counts once its answer went out: one that its connection never got
// (closed before a late answer was due) is reported, and the answer is never
// written to a connection accepted later, whatever socket it got.
TEST(FakeControllerSteps, AnAnswerTheConnectionNeverGotLeavesTheStepUnused) {
    EXPECT_NONFATAL_FAILURE(
        {
            FakeController fc(kUnusedAddress, false);
            fc.expect("left_movej", Response::line("late", 300));
            Client first(fc.address());
            first.send_line(request("left_movej"));
            ASSERT_TRUE(fc.wait_for_requests(1));
            first.end();
            ASSERT_TRUE(fc.wait_for_client_closes(1));
            Client second(fc.address());
            ASSERT_TRUE(second.connected());
            EXPECT_EQ(second.read_line(600), "(none)");
            EXPECT_TRUE(fc.wait_for_steps());  // settled, though not answered
        },
        "never used:\n  step 1 (left_movej): its answer was never sent");
}

TEST(FakeControllerSteps, DroppedStepsAreNotReported) {
    FakeController fc(zelto::testing::test_address(), false);
    fc.expect("left_movej", Response::none());
    EXPECT_FALSE(fc.wait_for_steps(10));
    fc.drop_steps();
    EXPECT_TRUE(fc.unused_steps().empty());
    EXPECT_TRUE(fc.wait_for_steps(0));
}

}  // namespace
