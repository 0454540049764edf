// Several processes on one host, each with a state connection to the same
// controller: every one receives every datagram, whichever holds the port,
// and nothing of another user is taken or given.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"
#include "timing.h"
#include "zelto_api.h"
#include "zelto_state_listener.h"

extern char** environ;

using zelto::testing::FakeController;

namespace {

const std::vector<std::string> kAddress = zelto::testing::test_addresses(6);

std::string state_json(uint64_t timestamp) {
    return "{\"timestamp\":" + std::to_string(timestamp) +
           ",\"left\":{\"joints\":{\"positions\":[0.1,0.2,0.3,0.4,0.5,0.6,0.7]}}}";
}

// One state_reader child; its output is read line by line with a bound.
class Reader {
public:
    Reader(const std::string& address, uint64_t last, int timeout_ms, const char* option = nullptr) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string last_text = std::to_string(last), timeout_text = std::to_string(timeout_ms);
        char* argv[] = {const_cast<char*>(ZELTO_STATE_READER),
                        const_cast<char*>(address.c_str()),
                        const_cast<char*>(last_text.c_str()),
                        const_cast<char*>(timeout_text.c_str()),
                        const_cast<char*>(option),
                        nullptr};
        if (posix_spawn(&pid_, ZELTO_STATE_READER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Reader() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next line it prints, "" after `timeout_ms` or at its end.
    std::string line(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The count of distinct datagrams it received, -1 when it printed none.
    long received(int timeout_ms) {
        const std::string text = line(timeout_ms);
        unsigned long count = 0;
        long long gap = 0;
        if (std::sscanf(text.c_str(), "received %lu %lld", &count, &gap) != 2) return -1;
        return static_cast<long>(count);
    }
    pid_t pid() const { return pid_; }
    void signal(int number) const { kill(pid_, number); }
    void reap() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Starts `count` readers one after another, each once its connection is
// open, so the last one started holds the port.
std::vector<std::unique_ptr<Reader>> start_readers(FakeController& fc, size_t count, uint64_t last) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (size_t i = 0; i < count; ++i) {
        readers.push_back(std::make_unique<Reader>(fc.address(), last, 20000));
        EXPECT_EQ(readers.back()->line(10000), "ready") << "reader " << i << " did not start";
        EXPECT_TRUE(fc.wait_for_hello(i + 1, 5000));
    }
    return readers;
}

// Sends timestamps first..last at `rate_hz` on absolute deadlines; calls
// `at(t)` before timestamp t is sent.
template <typename At>
void stream(FakeController& fc, uint64_t first, uint64_t last, double rate_hz, At at) {
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_hz));
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t t = first; t <= last; ++t) {
        at(t);
        std::this_thread::sleep_until(start + period * (t - first));
        fc.send_state(state_json(t));
    }
}

// The abstract socket address of `name`; its length.
socklen_t abstract_address(const std::string& name, sockaddr_un* address) {
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

constexpr uint64_t kDatagrams = 1000;  // two seconds at 500 Hz

long at_least(double share) { return static_cast<long>(share * kDatagrams + 0.999); }

TEST(StateRelay, EveryProcessReceivesEveryDatagramAndTheHolderMayBeKilled) {
    FakeController fc(kAddress[0]);
    auto readers = start_readers(fc, 4, kDatagrams);
    Reader* holder = readers.back().get();  // bound last
    stream(fc, 1, kDatagrams, 500, [&](uint64_t t) {
        if (t == kDatagrams / 2) {
            holder->signal(SIGKILL);
            holder->reap();
        }
    });
    for (size_t i = 0; i + 1 < readers.size(); ++i) {
        // Killing the holder loses at most what sat in its socket.
        EXPECT_GE(readers[i]->received(10000), static_cast<long>(kDatagrams) - 5) << "reader " << i;
    }
}

TEST(StateRelay, SixteenReadersOneStoppedTheOthersKeepUp) {
    FakeController fc(kAddress[1]);
    auto readers = start_readers(fc, 16, kDatagrams);
    readers.front()->signal(SIGSTOP);  // stops reading: only it may lose datagrams
    stream(fc, 1, kDatagrams, 500, [](uint64_t) {});
    for (size_t i = 1; i < readers.size(); ++i) {
        EXPECT_GE(readers[i]->received(10000), at_least(0.999)) << "reader " << i;
    }
    readers.front()->signal(SIGCONT);
    EXPECT_GE(readers.front()->received(25000), 1) << "the stopped reader did not go on";
}

// A holder that stops relaying (here: stopped) while alive is replaced
// within the take-over bound: the others lose at most that stretch.
TEST(StateRelay, AStoppedHolderIsReplaced) {
    FakeController fc(kAddress[2]);
    auto readers = start_readers(fc, 3, kDatagrams);
    Reader* holder = readers.back().get();
    stream(fc, 1, kDatagrams, 500, [&](uint64_t t) {
        if (t == kDatagrams / 4) holder->signal(SIGSTOP);
    });
    for (size_t i = 0; i + 1 < readers.size(); ++i) {
        // 200 ms at 500 Hz: the silence that starts the take-over (100 ms)
        // and the thread's wake-up pace (50 ms), with room for a loaded host.
        EXPECT_GE(readers[i]->received(10000), static_cast<long>(kDatagrams) - 100) << "reader " << i;
    }
    holder->signal(SIGCONT);
}

// The relay endpoint's name of the first state connection of `pid`.
std::string endpoint_of(pid_t pid) {
    return "zelto-state-relay." + std::to_string(geteuid()) + "." + std::to_string(pid) + ".0";
}

// A connection to the relay endpoint of `pid`, which its state thread opens
// shortly after its first state connection; -1 when none came.
int connect_to_endpoint(pid_t pid) {
    sockaddr_un address{};
    const socklen_t length = abstract_address(endpoint_of(pid), &address);
    int fd = -1;
    zelto::testing::eventually([&] {
        fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;
        close(fd);
        fd = -1;
        return false;
    });
    return fd;
}

// The processor time `pid` has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

// A relay stamped later than now cannot have been received yet: taken, it
// would make every true relay after it look late (and so be dropped) and
// the stream look fresh for ever, with no take-over.
TEST(StateRelay, ARelayStampedInTheFutureIsNotTaken) {
    FakeController fc(kAddress[4]);
    auto readers = start_readers(fc, 2, kDatagrams);
    Reader* listener = readers.front().get();  // hears the holder's relays
    in_addr controller{};
    ASSERT_EQ(inet_pton(AF_INET, kAddress[4].c_str(), &controller), 1);
    const int fd = connect_to_endpoint(listener->pid());
    ASSERT_GE(fd, 0);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct {
        uint32_t magic;
        uint32_t controller;
        int64_t received_ns;
    } header{0x5a535231, controller.s_addr, static_cast<int64_t>(now.tv_sec + 3600) * 1000000000 + now.tv_nsec};
    const std::string forged = state_json(0);
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message += forged;
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    stream(fc, 1, kDatagrams, 500, [](uint64_t) {});
    EXPECT_GE(listener->received(10000), at_least(0.999));
    close(fd);
}

// A process out of descriptors cannot accept a peer that connects: the
// pending connection must not keep its state thread from sleeping.
TEST(StateRelay, APeerThatCannotBeAcceptedDoesNotMakeTheThreadSpin) {
    FakeController fc(kAddress[5]);
    Reader reader(fc.address(), kDatagrams, 20000, "fill-fds");
    ASSERT_EQ(reader.line(10000), "ready");
    ASSERT_EQ(reader.line(10000), "full");
    const int fd = connect_to_endpoint(reader.pid());
    ASSERT_GE(fd, 0);
    const long before = cpu_ticks(reader.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpu_ticks(reader.pid()) - before;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    // A thread that spins takes the whole second; one that waits, next to nothing.
    EXPECT_LT(used, ticks_per_second / 4) << "ticks used in one idle second";
    close(fd);
}

// The process of another user: a relay it sends is refused, and nothing is
// forwarded to an endpoint it opened under this user's name.
TEST(StateRelay, AnotherUsersProcessGetsNothingAndGivesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "running a process under another user needs root";
    FakeController fc(kAddress[3]);
    const uid_t stranger = 65534;
    // Everything the children use is made before they are forked: they run
    // only system calls.
    const std::string prefix = "zelto-state-relay." + std::to_string(geteuid()) + ".";
    const std::string squatted = prefix + "1.0";
    const std::string ours = prefix + std::to_string(getpid()) + ".0";
    const std::string forged = state_json(666);
    in_addr controller{};
    ASSERT_EQ(inet_pton(AF_INET, kAddress[3].c_str(), &controller), 1);
    sockaddr_un squatted_address{}, our_address{};
    const socklen_t squatted_length = abstract_address(squatted, &squatted_address);
    const socklen_t our_length = abstract_address(ours, &our_address);

    // A listener under this user's name, opened by the stranger before this
    // process opens its endpoint (which connects to every one listed).
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t listener = fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        close(report[0]);
        if (setgid(stranger) != 0 || setuid(stranger) != 0) {
            (void)!write(report[1], "S", 1);  // no other user to be here (a user namespace)
            _exit(3);
        }
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&squatted_address), squatted_length) != 0 || listen(fd, 8) != 0) {
            _exit(4);
        }
        (void)!write(report[1], "L", 1);
        long bytes = 0;
        for (int round = 0; round < 30; ++round) {  // 3 s
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                const int peer = accept(fd, nullptr, nullptr);
                char buffer[9000];
                for (int k = 0; k < 50 && peer >= 0; ++k) {
                    pollfd q{peer, POLLIN, 0};
                    if (poll(&q, 1, 20) != 1) continue;
                    const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    bytes += n;
                }
            }
        }
        (void)!write(report[1], bytes > 0 ? "Y" : "N", 1);
        _exit(0);
    }
    close(report[1]);
    char mark = 0;
    ASSERT_EQ(read(report[0], &mark, 1), 1);
    if (mark == 'S') {
        waitpid(listener, nullptr, 0);
        GTEST_SKIP() << "no other user can be run here (user " << stranger << " is not mapped)";
    }
    ASSERT_EQ(mark, 'L');

    zelto_handle_t* h = zelto_init(kAddress[3].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    std::atomic<bool> forged_taken{false};
    ASSERT_GT(zelto_add_state_listener(
                  h,
                  [](zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t* s, int64_t, void* user) {
                      if (s != nullptr && s->timestamp == 666) static_cast<std::atomic<bool>*>(user)->store(true);
                  },
                  &forged_taken),
              0);
    for (uint64_t t = 1; t <= 20; ++t) fc.send_state(state_json(t));
    zelto_full_state_t state{};
    ASSERT_TRUE(
        zelto::testing::eventually([&] { return zelto_get_current_state(h, &state) && state.timestamp == 20; }));

    // The stranger connects to this process's endpoint and sends a relay
    // that looks right in every byte.
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        if (setgid(stranger) != 0 || setuid(stranger) != 0) _exit(3);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&our_address), our_length) != 0) _exit(4);
        struct {
            uint32_t magic;
            uint32_t controller;
            int64_t received_ns;
        } header{0x5a535231, controller.s_addr, 0};
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        header.received_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1000000000;
        char message[512];
        std::memcpy(message, &header, sizeof header);
        std::memcpy(message + sizeof header, forged.data(), forged.size());
        (void)!send(fd, message, sizeof header + forged.size(), MSG_NOSIGNAL);
        usleep(200 * 1000);
        _exit(0);
    }
    int status = 0;
    waitpid(sender, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the stranger could not reach this process's endpoint";
    // Sent after the forgery, so once it is here the forgery has been read.
    fc.send_state(state_json(21));
    ASSERT_TRUE(
        zelto::testing::eventually([&] { return zelto_get_current_state(h, &state) && state.timestamp == 21; }));
    EXPECT_FALSE(forged_taken) << "a relay of another user was taken";

    ASSERT_EQ(read(report[0], &mark, 1), 1);
    EXPECT_EQ(mark, 'N') << "state was forwarded to another user's process";
    waitpid(listener, nullptr, 0);
    close(report[0]);
    zelto_cleanup();
}

}  // namespace
