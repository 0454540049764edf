// The simulator as a separate process for the tests that speak to it over
// plain sockets: a fixture that starts it on a test address and keeps its
// log, a command link reading whole lines, a state subscriber, and the JSON
// helpers they share.  Included by one test file each.
#ifndef ZELTO_TESTS_SIMULATOR_FIXTURE_H
#define ZELTO_TESTS_SIMULATOR_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "test_address.h"
#include "timing.h"

extern char** environ;

// Built only beside the simulator, which passes its path.
#ifdef ZELTO_SIM_PATH
namespace {

const std::string kAddress = zelto::testing::test_address();
using Clock = std::chrono::steady_clock;
using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

inline Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str()), &cJSON_Delete); }

inline const cJSON* member(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

inline bool success_of(const cJSON* reply) { return cJSON_IsTrue(member(reply, "success")); }

inline std::vector<double> numbers(const cJSON* array) {
    std::vector<double> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsNumber(item) ? item->valuedouble : NAN);
    return out;
}

inline std::string text_of(const cJSON* item) {
    const char* s = cJSON_GetStringValue(item);
    return s ? s : "(not a string)";
}

inline std::vector<double> xyz(const cJSON* object) {
    std::vector<double> out;
    for (const char* key : {"x", "y", "z"}) {
        const cJSON* n = member(object, key);
        out.push_back(cJSON_IsNumber(n) ? n->valuedouble : NAN);
    }
    return out;
}

inline std::string joints_text(const std::vector<double>& q) {
    std::string text = "[";
    for (std::size_t i = 0; i < q.size(); ++i) text += (i ? "," : "") + std::to_string(q[i]);
    return text + "]";
}

inline double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

inline sockaddr_in endpoint(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kAddress.c_str(), &addr.sin_addr);
    return addr;
}

// One TCP connection to the command port, reading whole lines.
class CommandLink {
public:
    bool connect_to() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = endpoint(8080);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~CommandLink() {
        if (fd_ >= 0) close(fd_);
    }

    void send_text(const std::string& text) {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    // The next line, or nothing within `timeout_ms` (0: only what has
    // already arrived).
    std::optional<std::string> next_line(int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0))) <= 0) {
                if (left <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether the simulator closes the connection within `timeout_ms`;
    // anything it sends before is kept for next_line.
    bool closed_by_peer(int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Ends this side's output, as `nc -N` does after its input.
    void shut_down_output() { ASSERT_EQ(shutdown(fd_, SHUT_WR), 0); }

    // The next reply line, parsed; null when none arrives in time.
    Json reply(int timeout_ms = 2000) {
        auto line = next_line(timeout_ms);
        return line ? parse(*line) : Json(nullptr, &cJSON_Delete);
    }

    Json request(const std::string& line, int timeout_ms = 2000) {
        send_text(line + "\n");
        return reply(timeout_ms);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A state subscriber on an ephemeral loopback port.
class StateListener {
public:
    // On `port` of 127.0.0.1, or an ephemeral one.
    explicit StateListener(uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    ~StateListener() { close(fd_); }

    bool bound() const { return bound_; }
    // Keeps only a few datagrams waiting; the rest are dropped, still without
    // a report that nothing listens.
    void shrink_receive_buffer() {
        const int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    void hello() {
        const sockaddr_in to = endpoint(8888);
        sendto(fd_, "API_CLIENT_CONNECT", 18, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::optional<std::string> receive(int timeout_ms = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char buffer[9000];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return std::nullopt;
        last_sender_ = from;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Subscribes and returns the first state datagram (after the ack).
    Json subscribe() {
        hello();
        for (int i = 0; i < 20; ++i) {
            auto datagram = receive();
            if (datagram && *datagram != "SERVER_ACK") return parse(*datagram);
        }
        return Json(nullptr, &cJSON_Delete);
    }

    // Joint positions of `arm` in the newest datagram that arrives.
    std::vector<double> positions(const char* arm) {
        drain();
        auto datagram = receive();
        if (!datagram) return {};
        Json state = parse(*datagram);
        return numbers(member(member(member(state.get(), arm), "joints"), "positions"));
    }

    // Discards what has arrived; returns how many datagrams that was.
    int drain() {
        pollfd p{fd_, POLLIN, 0};
        char buffer[9000];
        int count = 0;
        for (; count < 10000 && poll(&p, 1, 0) > 0; ++count) recv(fd_, buffer, sizeof buffer, 0);
        return count;
    }

    sockaddr_in last_sender_{};

private:
    int fd_ = -1;
    bool bound_ = false;
};

class SimulatorTest : public ::testing::Test {
protected:
    // Options beyond the address and rate.
    virtual std::vector<std::string> extra_args() const { return {}; }

    void SetUp() override {
        std::vector<std::string> args = {ZELTO_SIM_PATH, "--address", kAddress, "--rate", "200"};
        for (const std::string& a : extra_args()) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Standard error goes into a pipe that a thread keeps reading, so the
        // simulator's log can be waited on.
        int log_pipe[2];
        ASSERT_EQ(pipe(log_pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, log_pipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, log_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, log_pipe[0]);
        const int spawned = posix_spawn(&pid_, ZELTO_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(log_pipe[1]);
        log_fd_ = log_pipe[0];
        log_reader_ = std::thread([this] { read_log(); });
        ASSERT_EQ(spawned, 0);
        // It says so once both ports are bound.
        ASSERT_TRUE(wait_for_log("zelto-sim: serving on", 5000)) << "simulator did not start: " << log_text();
        link_ = std::make_unique<CommandLink>();
        ASSERT_TRUE(link_->connect_to());
    }

    void TearDown() override {
        link_.reset();
        // A clean stop, so that a leak checker gets to report; a kill when
        // that does not end it.
        if (pid_ > 0 && stop_with(SIGTERM) == -1 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The pipe reaches its end once the simulator has gone.
        if (log_reader_.joinable()) log_reader_.join();
        if (log_fd_ >= 0) close(log_fd_);
        // Under a sanitizer the simulator's own reports land in its log.
        EXPECT_EQ(log_.find("Sanitizer"), std::string::npos) << log_;
        EXPECT_EQ(log_.find("runtime error:"), std::string::npos) << log_;
        if (HasFailure())
            std::fprintf(stderr, "simulator log (last 4000 bytes):\n%s\n",
                         log_.substr(log_.size() > 4000 ? log_.size() - 4000 : 0).c_str());
    }

    void read_log() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(log_fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.append(chunk, static_cast<std::size_t>(n));
            log_changed_.notify_all();
        }
    }

    std::string log_text() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }

    // Whether the simulator's standard error shows `text` within `timeout_ms`.
    bool wait_for_log(const std::string& text, int timeout_ms) {
        std::unique_lock<std::mutex> lock(log_mutex_);
        return log_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return log_.find(text) != std::string::npos; });
    }

    // Exit status after `signal`, or -1 when it did not exit within 3 s.
    int stop_with(int signal) {
        // A process descriptor becomes readable when the process exits.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (exited < 0) return -1;
        kill(pid_, signal);
        pollfd p{exited, POLLIN, 0};
        const bool done = poll(&p, 1, 3000) == 1;
        close(exited);
        int status = 0;
        if (!done || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void enable(const char* arm) {
        Json r = link_->request(std::string("{\"service\":\"") + arm + "_enable_arm\", \"data\":true}");
        ASSERT_TRUE(r && success_of(r.get()));
    }

    std::vector<double> fk_position(const std::vector<double>& q, const std::string& arm = "left") {
        Json r = link_->request("{\"service\":\"" + arm + "_fk\",\"joints\":" + joints_text(q) + "}");
        if (!r || !success_of(r.get())) return {};
        return xyz(member(r.get(), "position"));
    }

    pid_t pid_ = -1;
    std::unique_ptr<CommandLink> link_;
    int log_fd_ = -1;
    std::thread log_reader_;
    std::mutex log_mutex_;
    std::condition_variable log_changed_;
    std::string log_;
};

const std::vector<double> kTarget = {0.3, 0.6, -0.2, 1.4, 0.1, 0.7, 0.2};

}  // namespace
#endif  // ZELTO_SIM_PATH

#endif
