// The simulator as a separate process, spoken to over plain
// sockets: the wire protocol, motion in time, kinematics, limits, frames,
// refusals and their reasons, robustness against bad input, how it shares
// itself between clients and state subscribers, and a clean shut-down.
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

// Each test talks to its own simulator process, which the fixture spawns before the test body and
// stops after it. Requests go out as lines of JSON over TCP to port 8080, and replies are taken in
// the order they arrive. State comes as UDP datagrams, sent to a socket once it has said hello to
// port 8888. A reader thread gathers the simulator's standard error under a mutex, so that tests
// can wait for a log line. The startup line has to appear there before the first connection is
// made.
extern char** environ;

// Built only beside the simulator, which passes its path.
#ifdef ZELTO_SIM_PATH
namespace {

// The same string goes to the simulator as its --address and into endpoint(), so both sides agree
// on where the ports are.
const std::string kAddress = zelto::testing::test_address();
using Clock = std::chrono::steady_clock;
using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Text that is not JSON gives a null pointer, so callers check the result before they trust its
// content. The returned object owns the whole tree: pointers obtained through member() are
// borrowed and end with it.
Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// cJSON answers a null object with null, so lookups can be nested without a check at each step. In
// member(member(state, "left"), "joints"), a missing "left" simply makes the result null.
const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

// A missing reply, a missing "success" and a value other than the JSON literal true all count as
// failure. A test that expects a refusal therefore has to check first that a reply came at all.
bool success_of(const cJSON* reply) { return cJSON_IsTrue(member(reply, "success")); }

// An element that is not a number becomes NaN instead of being skipped, so the count and the
// positions of the others stay right, and the isfinite checks catch it. A null array gives an
// empty vector.
std::vector<double> numbers(const cJSON* array) {
    std::vector<double> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsNumber(item) ? item->valuedouble : NAN);
    return out;
}

// The marker text lets a comparison fail with a readable message where the member is missing or of
// another type; building a std::string from a null pointer would be undefined.
std::string text_of(const cJSON* item) {
    const char* s = cJSON_GetStringValue(item);
    return s ? s : "(not a string)";
}

// The result has three entries even when members are missing, with NaN in their place. It also
// serves for the vector part of a quaternion, whose w is read separately.
std::vector<double> xyz(const cJSON* object) {
    std::vector<double> out;
    for (const char* key : {"x", "y", "z"}) {
        const cJSON* n = member(object, key);
        out.push_back(cJSON_IsNumber(n) ? n->valuedouble : NAN);
    }
    return out;
}

// std::to_string writes six decimals, so {0.3, 0.6} becomes "[0.300000,0.600000]". A joint value
// with more digits is rounded by up to 0.0000005 rad on its way to the simulator.
std::string joints_text(const std::vector<double>& q) {
    std::string text = "[";
    for (std::size_t i = 0; i < q.size(); ++i) text += (i ? "," : "") + std::to_string(q[i]);
    return text + "]";
}

// Vectors of different length count as infinitely far apart. The empty vector that positions() and
// fk_position() return on failure thus fails a "less than" check, but it would satisfy a "greater
// than" check, so there the size matters too.
double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// The port and address are stored in network byte order. inet_pton takes a numeric IPv4 address
// and does not resolve host names.
sockaddr_in endpoint(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kAddress.c_str(), &addr.sin_addr);
    return addr;
}

// One TCP connection to the command port, reading whole lines.
class CommandLink {
public:
    // Success means that the kernel completed the handshake, which can happen before the simulator
    // accepts the connection. A test that needs the simulator to have taken the client in must
    // also wait for an answer. Call it once per object, since a second call would replace fd_
    // without closing the first socket.
    bool connect_to() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = endpoint(8080);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~CommandLink() {
        if (fd_ >= 0) close(fd_);
    }

    // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports;
    // otherwise SIGPIPE would end the whole test program. A failed assertion leaves only this
    // function, so the calling test continues.
    void send_text(const std::string& text) {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    // The next line, or nothing within `timeout_ms` (0: only what has
    // already arrived).
    std::optional<std::string> next_line(int timeout_ms) {
        // The deadline is fixed once, so a line that trickles in over several chunks cannot
        // stretch the wait beyond the time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The buffer is searched before the socket is touched. When one recv brings three
            // replies, three calls hand them out one by one, and the last two need no further
            // input.
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is clamped to zero because poll takes a negative value as "wait
            // forever". With a time-out of 0 this becomes a single look at what has already
            // arrived.
            if (poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0))) <= 0) {
                // poll can also return early, for instance when a signal interrupts it. Only a
                // spent deadline ends the wait; otherwise the loop computes the remaining time
                // again.
                if (left <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // End of input and errors look the same to the caller as a time-out. Bytes of a line
            // without its newline stay in buffer_ and are not returned.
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
            // The time is checked before the socket, so a time-out of 0 gives false even for a
            // connection that is already closed.
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // A return of 0 is an orderly close. ECONNRESET is accepted as well, since a peer that
            // closes while it still has unread input from this side typically resets the
            // connection.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Ends this side's output, as `nc -N` does after its input.
    void shut_down_output() { ASSERT_EQ(shutdown(fd_, SHUT_WR), 0); }

    // The next reply line, parsed; null when none arrives in time.
    Json reply(int timeout_ms = 2000) {
        // Null stands both for no line in time and for a line that does not parse.
        auto line = next_line(timeout_ms);
        return line ? parse(*line) : Json(nullptr, &cJSON_Delete);
    }

    // The answer is simply the next line on this connection; it is not matched to the request by
    // its service name. While a blocking move is still unanswered here, its reply could be taken
    // for this one, so tests then read in a known order or use a second link.
    Json request(const std::string& line, int timeout_ms = 2000) {
        send_text(line + "\n");
        return reply(timeout_ms);
    }

private:
    int fd_ = -1;
    // Bytes received but not yet handed out as lines. next_line and closed_by_peer both append to
    // it, so neither loses what the other has read.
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
        // Binding comes before the first hello because the simulator answers to the port the hello
        // came from. The result is kept rather than asserted, as a fixed port may be taken and a
        // gtest assertion that returns cannot be used in a constructor.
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
        // With port 0 the kernel picks the number at bind time, so it has to be asked which one it
        // chose.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    void hello() {
        // The hello leaves through the bound socket, which makes this listener's port the one
        // subscribed. The length 18 is that of the text without its terminating zero.
        const sockaddr_in to = endpoint(8888);
        sendto(fd_, "API_CLIENT_CONNECT", 18, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::optional<std::string> receive(int timeout_ms = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        // The buffer is larger than the 8192 bytes that a state datagram has to stay below, so one
        // that grows past that bound shows its size up to 9000 bytes instead of being cut at the
        // bound.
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
        // Acknowledgements are skipped, and the first other datagram is returned. On a listener
        // that is already subscribed, this is the oldest one still queued, which may have been
        // sent before this hello. With no traffic at all the loop gives up after twenty waits of
        // one second each.
        hello();
        for (int i = 0; i < 20; ++i) {
            auto datagram = receive();
            if (datagram && *datagram != "SERVER_ACK") return parse(*datagram);
        }
        return Json(nullptr, &cJSON_Delete);
    }

    // Joint positions of `arm` in the newest datagram that arrives.
    std::vector<double> positions(const char* arm) {
        // Datagrams queue in order of arrival, so without the drain the next one could show where
        // the arm was some time ago. One second of silence afterwards gives an empty vector.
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
        // A zero time-out takes only what is already waiting. The cap of 10000 keeps the loop
        // finite should datagrams arrive as fast as they are discarded.
        for (; count < 10000 && poll(&p, 1, 0) > 0; ++count) recv(fd_, buffer, sizeof buffer, 0);
        return count;
    }

    sockaddr_in last_sender_{};

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Googletest builds a new fixture object for each test, so enabled arms, limits, frames and an
// engaged stop do not carry over from one test to the next. Derived fixtures change the command
// line through extra_args.
class SimulatorTest : public ::testing::Test {
protected:
    // Options beyond the address and rate.
    virtual std::vector<std::string> extra_args() const { return {}; }

    void SetUp() override {
        // At 200 Hz one state datagram is due every 5 ms. The loops in the tests that count
        // datagrams get their duration from this: twenty of them take about 0.1 s.
        std::vector<std::string> args = {ZELTO_SIM_PATH, "--address", kAddress, "--rate", "200"};
        for (const std::string& a : extra_args()) args.push_back(a);
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete by now. A later push_back
        // could move the strings and leave these pointers dangling.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Standard error goes into a pipe that a thread keeps reading, so the
        // simulator's log can be waited on.
        int log_pipe[2];
        ASSERT_EQ(pipe(log_pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file actions run in the child in this order: the write end first becomes descriptor
        // 2, then both original pipe descriptors are closed. Closing the write end first would
        // leave nothing to duplicate.
        posix_spawn_file_actions_adddup2(&actions, log_pipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, log_pipe[1]);
        posix_spawn_file_actions_addclose(&actions, log_pipe[0]);
        const int spawned = posix_spawn(&pid_, ZELTO_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. As long as it were open, the pipe
        // would never reach its end, and the join in TearDown would wait forever.
        close(log_pipe[1]);
        log_fd_ = log_pipe[0];
        // The reader starts before the spawn result is asserted. If spawning failed, no write end
        // is left open, so the thread meets the end of the pipe at once and TearDown can join it
        // as usual.
        log_reader_ = std::thread([this] { read_log(); });
        ASSERT_EQ(spawned, 0);
        // It says so once both ports are bound.
        ASSERT_TRUE(wait_for_log("zelto-sim: serving on", 5000)) << "simulator did not start: " << log_text();
        link_ = std::make_unique<CommandLink>();
        ASSERT_TRUE(link_->connect_to());
    }

    void TearDown() override {
        // The command connection is closed before the simulator is asked to stop, while a test
        // that calls stop_with itself does so with the connection still open.
        link_.reset();
        // A clean stop, so that a leak checker gets to report; a kill when
        // that does not end it.
        if (pid_ > 0 && stop_with(SIGTERM) == -1 && pid_ > 0) {
            // SIGKILL cannot be caught or ignored, so the waitpid that follows needs no time
            // limit. It also reaps the child, which would otherwise remain as a zombie.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The pipe reaches its end once the simulator has gone.
        if (log_reader_.joinable()) log_reader_.join();
        // The descriptor is closed only after the join because the reader uses it until then. For
        // the same reason log_ may be read from here on without its mutex.
        if (log_fd_ >= 0) close(log_fd_);
        // Under a sanitizer the simulator's own reports land in its log.
        EXPECT_EQ(log_.find("Sanitizer"), std::string::npos) << log_;
        // Reports of undefined behaviour carry this phrase and need not contain the word searched
        // for above.
        EXPECT_EQ(log_.find("runtime error:"), std::string::npos) << log_;
        // This comes after the two log checks so that a failure found by them prints the log too.
        // Only the tail is shown: for a log of 10000 bytes, printing starts at offset 6000.
        if (HasFailure())
            std::fprintf(stderr, "simulator log (last 4000 bytes):\n%s\n",
                         log_.substr(log_.size() > 4000 ? log_.size() - 4000 : 0).c_str());
    }

    void read_log() {
        char chunk[4096];
        for (;;) {
            // The read blocks without holding the mutex; otherwise a silent simulator would lock
            // out log_text and wait_for_log. Constant reading also keeps the pipe from filling up,
            // which would make the simulator block on its own log output.
            const ssize_t n = read(log_fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.append(chunk, static_cast<std::size_t>(n));
            log_changed_.notify_all();
        }
    }

    std::string log_text() {
        // A copy is returned because the reader thread may append to log_, and so move its
        // storage, as soon as the lock is released.
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }

    // Whether the simulator's standard error shows `text` within `timeout_ms`.
    bool wait_for_log(const std::string& text, int timeout_ms) {
        // The whole log since the start is searched, so a line written before this call counts at
        // once. As the chunks are joined in log_, a text split between two reads is found as well.
        // A caller that waits for a second occurrence of the same text would not get that from
        // here.
        std::unique_lock<std::mutex> lock(log_mutex_);
        return log_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return log_.find(text) != std::string::npos; });
    }

    // Exit status after `signal`, or -1 when it did not exit within 3 s.
    int stop_with(int signal) {
        // A process descriptor becomes readable when the process exits.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        // No signal has been sent at this point and pid_ is still set, so TearDown goes on to the
        // kill.
        if (exited < 0) return -1;
        kill(pid_, signal);
        pollfd p{exited, POLLIN, 0};
        // Polling the descriptor gives the wait a time limit, which waitpid does not offer. The
        // exit status is collected only after the process is known to have ended.
        const bool done = poll(&p, 1, 3000) == 1;
        close(exited);
        int status = 0;
        if (!done || waitpid(pid_, &status, 0) != pid_) return -1;
        // Cleared only once the child has been reaped. TearDown then leaves the process alone, and
        // the number, which the system may give to another process, is not signalled again.
        pid_ = -1;
        // Death by a signal maps to 128 plus its number, as in a shell. A simulator that SIGTERM
        // (15) simply killed gives 143 and one that ended by itself gives its own exit code, so a
        // result of 0 proves a regular exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The arm name is the prefix of the service, so "left" asks for left_enable_arm. A failed
    // assertion returns from this helper only; the test itself continues.
    void enable(const char* arm) {
        Json r = link_->request(std::string("{\"service\":\"") + arm + "_enable_arm\", \"data\":true}");
        ASSERT_TRUE(r && success_of(r.get()));
    }

    // An empty vector means that no successful reply came. The position is expressed in the arm's
    // current tool and work frames, so the same joints give another result after a frame change.
    std::vector<double> fk_position(const std::vector<double>& q, const std::string& arm = "left") {
        Json r = link_->request("{\"service\":\"" + arm + "_fk\",\"joints\":" + joints_text(q) + "}");
        if (!r || !success_of(r.get())) return {};
        return xyz(member(r.get(), "position"));
    }

    // The running child, or -1 when there is none. The value must be checked before it goes to
    // kill, where -1 addresses every process that the caller may signal.
    pid_t pid_ = -1;
    std::unique_ptr<CommandLink> link_;
    int log_fd_ = -1;
    std::thread log_reader_;
    // Guards log_ while the reader thread runs; log_changed_ is notified after each append.
    std::mutex log_mutex_;
    std::condition_variable log_changed_;
    std::string log_;
};

// The values have one decimal, so they pass through joints_text without rounding, and the reported
// positions can be compared with them to within 1e-9.
const std::vector<double> kTarget = {0.3, 0.6, -0.2, 1.4, 0.1, 0.7, 0.2};

TEST_F(SimulatorTest, HelloIsAcknowledgedAndStateDatagramsHaveTheFullShape) {
    StateListener listener;
    // The test calls hello directly because subscribe would swallow the acknowledgement, and here
    // it has to be the very first datagram.
    listener.hello();
    auto ack = listener.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, "SERVER_ACK");
    // Datagrams must come from the address and port that the hello went to; a client that uses a
    // connected UDP socket would not receive them from elsewhere.
    EXPECT_EQ(listener.last_sender_.sin_addr.s_addr, endpoint(8888).sin_addr.s_addr);
    EXPECT_EQ(ntohs(listener.last_sender_.sin_port), 8888);

    auto datagram = listener.receive();
    ASSERT_TRUE(datagram);
    EXPECT_LT(datagram->size(), 8192u);
    Json state = parse(*datagram);
    ASSERT_TRUE(state);
    EXPECT_TRUE(cJSON_IsNumber(member(state.get(), "timestamp")));
    for (const char* arm : {"left", "right"}) {
        SCOPED_TRACE(arm);
        const cJSON* a = member(state.get(), arm);
        const cJSON* header = member(a, "header");
        EXPECT_TRUE(cJSON_IsNumber(member(header, "sec")));
        EXPECT_TRUE(cJSON_IsNumber(member(header, "nanosec")));
        EXPECT_TRUE(cJSON_IsString(member(header, "frame_id")));
        const cJSON* joints = member(a, "joints");
        const cJSON* names = member(joints, "names");
        // The size is asserted first because the next line dereferences the first element.
        ASSERT_EQ(cJSON_GetArraySize(names), 7);
        EXPECT_EQ(std::string(cJSON_GetArrayItem(names, 0)->valuestring), std::string(arm) + "_joint1");
        for (const char* key : {"positions", "velocities", "efforts", "temperatures"}) {
            const std::vector<double> values = numbers(member(joints, key));
            ASSERT_EQ(values.size(), 7u) << key;
            for (double v : values) EXPECT_TRUE(std::isfinite(v)) << key;
        }
        // The reported tool pose is the forward kinematics of the positions.
        const std::vector<double> position = xyz(member(a, "position"));
        // The positions go back to the simulator with six decimals, so the tight bound relies on
        // the arm resting at joint values that survive this printing.
        EXPECT_LT(max_difference(position, fk_position(numbers(member(joints, "positions")), arm)), 1e-9);
        const std::vector<double> euler = xyz(member(a, "euler"));
        for (double v : euler) EXPECT_TRUE(std::isfinite(v));
        const cJSON* q = member(a, "orientation");
        const std::vector<double> v = xyz(q);
        const double w = cJSON_GetNumberValue(member(q, "w"));
        // The squares of the four components must add up to 1, that is, the orientation has to be
        // a unit quaternion.
        EXPECT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + w * w, 1.0, 1e-9);
    }
}

TEST_F(SimulatorTest, BlockingMoveRepliesWhenTheStateStreamReachesTheTarget) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    const std::vector<double> start = listener.positions("left");
    ASSERT_EQ(start.size(), 7u);

    // The clock starts before the request is sent, so the measured time covers the whole move.
    const auto sent = Clock::now();
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.5,\"acce\":0.5,\"block\":true}\n");
    // While the move runs, the stream shows the arm between start and target.
    bool seen_between = false;
    for (int i = 0; i < 40 && !seen_between; ++i) {
        const std::vector<double> q = listener.positions("left");
        // The size is checked explicitly: a missed datagram gives an empty vector, which would
        // count as far from both ends and pass for movement.
        if (q.size() == 7 && max_difference(q, start) > 0.02 && max_difference(q, kTarget) > 0.02) seen_between = true;
    }
    EXPECT_TRUE(seen_between);
    Json reply = link_->reply(5000);
    const double elapsed = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_TRUE(reply);
    EXPECT_EQ(text_of(member(reply.get(), "service")), "left_movej");
    EXPECT_TRUE(success_of(reply.get()));
    EXPECT_GT(elapsed, 0.2);  // the move takes time: it is not answered on arrival
    // The positions are read after the reply, so a success sent before the arm had arrived would
    // show up here as a distance.
    EXPECT_LT(max_difference(listener.positions("left"), kTarget), 1e-9);
    // The other arm did not move.
    Json state = listener.subscribe();
    EXPECT_EQ(numbers(member(member(member(state.get(), "right"), "joints"), "velocities")),
              std::vector<double>(7, 0.0));
}

TEST_F(SimulatorTest, NonBlockingMoveRepliesAtOnceAndOtherRequestsAreServedDuringABlockingMove) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    // The reply to this move is consumed here, so the only left_movej answer still to come is that
    // of the blocking move below.
    Json reply = link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                                ",\"speed\":0.3,\"acce\":0.3,\"block\":false}");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(success_of(reply.get()));
    EXPECT_GT(max_difference(listener.positions("left"), kTarget), 0.02);  // still on its way

    // A blocking move elsewhere, then an unrelated request on the same
    // connection: the unrelated one is answered first.
    link_->send_text(
        "{\"service\":\"left_movej\",\"joints\":[-0.3,0.2,0.2,1,-0.1,0.5,-0.2],\"speed\":0.3,"
        "\"block\":true}\n");
    link_->send_text("{\"service\":\"get_controller_info\"}\n");
    // Both requests are out, and the replies are read in order of arrival. The move was sent
    // first, so getting the controller information first shows that a waiting move does not hold
    // up its own connection.
    Json first = link_->reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(member(first.get(), "service")), "get_controller_info");
    EXPECT_TRUE(success_of(first.get()));
    Json second = link_->reply(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(text_of(member(second.get(), "service")), "left_movej");
    EXPECT_TRUE(success_of(second.get()));
}

TEST_F(SimulatorTest, EmergencyStopEndsABlockingMoveAndRefusesMotionUntilReleased) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.1,\"acce\":0.1,\"block\":true}\n");
    // Stop once the stream shows the arm under way.
    const std::vector<double> start = listener.positions("left");
    bool moving = false;
    // Each call waits for a fresh datagram, about 5 ms, so 400 tries cover about two seconds. The
    // low speed of 0.1 leaves time to stop the arm before it arrives.
    for (int i = 0; i < 400 && !moving; ++i) moving = max_difference(listener.positions("left"), start) > 0.01;
    ASSERT_TRUE(moving);

    // The stop goes over a second connection because the move's reply is still due on link_, and
    // request() there could take one for the other.
    CommandLink other;
    ASSERT_TRUE(other.connect_to());
    const zelto::testing::Stopwatch since_stop;
    Json stop = other.request("{\"service\":\"left_emergency_stop\", \"data\":true}");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(success_of(stop.get()));
    Json move = link_->reply(1000);
    ASSERT_TRUE(move) << "the blocking move must end with the stop";
    EXPECT_TRUE(zelto::testing::ended_within(since_stop.elapsed(), zelto::testing::milliseconds(100)));
    EXPECT_EQ(text_of(member(move.get(), "service")), "left_movej");
    EXPECT_FALSE(success_of(move.get()));
    EXPECT_TRUE(cJSON_IsString(member(move.get(), "message")));

    // Halted where it was: the next twenty datagrams (0.1 s at 200 Hz) agree.
    const std::vector<double> held = listener.positions("left");
    // The positions are compared for exact equality below, without a tolerance, so an arm that was
    // still slowing down after the reply would fail.
    ASSERT_EQ(held.size(), 7u);
    for (int i = 0; i < 20; ++i) {
        auto datagram = listener.receive();
        ASSERT_TRUE(datagram);
        Json state = parse(*datagram);
        EXPECT_EQ(numbers(member(member(member(state.get(), "left"), "joints"), "positions")), held);
    }
    // A distance of more than 0.05 from the target rules out that the arm stands still merely
    // because it had finished.
    EXPECT_GT(max_difference(held, kTarget), 0.05);

    Json refused = link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) + "}");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(success_of(refused.get()));
    Json release = link_->request("{\"service\":\"left_emergency_stop\", \"data\":false}");
    ASSERT_TRUE(release && success_of(release.get()));
    // The arm is not enabled again: releasing the stop is enough for motion. The longer time-out
    // is for the full move, which may exceed the default of two seconds.
    Json again =
        link_->request("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) + ",\"block\":true}", 10000);
    ASSERT_TRUE(again);
    EXPECT_TRUE(success_of(again.get()));
}

// Every refusal names its service and says why in "error" (moves repeat it
// in "message"); a refused follow target is answered although an accepted one
// is not.
TEST_F(SimulatorTest, RefusalsCarryTheirReason) {
    // Only the left arm is enabled; the two cases for a disabled arm use the right one.
    enable("left");
    struct Case {
        const char* what;
        std::string request;
        const char* reason;  // the start of the expected "error" text
    };
    const std::string far_pose = "\"position\":{\"x\":3,\"y\":0,\"z\":0},\"euler\":{\"x\":0,\"y\":0,\"z\":0}";
    // The order matters, since all cases run against the same simulator. The entry that engages
    // the stop has a null reason, meaning that it must succeed, and the two entries after it
    // depend on its effect. A new case for another refusal belongs before it.
    const Case cases[] = {
        {"disabled arm", "{\"service\":\"right_movej\",\"joints\":[0,0,0,0,0,0,0],\"block\":true}",
         "Arm is not enabled"},
        {"joint beyond its limit", "{\"service\":\"left_movej\",\"joints\":[0,0,0,2.5,0,0,0],\"block\":true}",
         "Target joints outside the joint limits"},
        {"unreachable pose", "{\"service\":\"left_movejp\"," + far_pose + ",\"block\":true}",
         "No inverse kinematics solution"},
        {"unreachable line", "{\"service\":\"left_movel\",\"position\":{\"x\":3,\"y\":0,\"z\":0},\"block\":true}",
         "No inverse kinematics solution"},
        {"six joints", "{\"service\":\"left_movej\",\"joints\":[0,0,0,0,0,0],\"block\":true}", "Expected"},
        {"follow on a disabled arm", "{\"service\":\"right_joint_follow\",\"joints\":[0,0,0,0,0,0,0]}",
         "Arm is not enabled"},
        {"follow beyond a limit", "{\"service\":\"left_joint_follow\",\"joints\":[0,0,0,2.5,0,0,0]}",
         "Target joints outside the joint limits"},
        {"unreachable follow pose", "{\"service\":\"left_pose_follow\"," + far_pose + "}",
         "No inverse kinematics solution"},
        {"engage the stop", "{\"service\":\"left_emergency_stop\",\"data\":true}", nullptr},
        {"move while stopped", "{\"service\":\"left_movej\",\"joints\":[0,0,0,0,0,0,0]}", "Emergency stop is active"},
        {"follow while stopped", "{\"service\":\"left_joint_follow\",\"joints\":[0,0,0,0,0,0,0]}",
         "Emergency stop is active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json r = link_->request(c.request);
        ASSERT_TRUE(r);
        Json request = parse(c.request);
        EXPECT_EQ(text_of(member(r.get(), "service")), text_of(member(request.get(), "service")));
        if (!c.reason) {
            EXPECT_TRUE(success_of(r.get()));
            continue;
        }
        // This asks for an explicit false; a reply without "success" would pass a mere negation of
        // success_of.
        EXPECT_TRUE(cJSON_IsFalse(member(r.get(), "success")));
        const std::string error = text_of(member(r.get(), "error"));
        // rfind with position 0 tests for a prefix, so "Expected" accepts whatever follows that
        // word. The text is compared from its start, and its end may carry details.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        if (const cJSON* message = member(r.get(), "message")) {
            EXPECT_EQ(text_of(message), error);
        }
    }
}

// Moves to where the arm already is end at once: the reply to the move
// arrives as a success before a follow target sent right behind it could
// supersede it.
TEST_F(SimulatorTest, MoveToTheCurrentPositionEndsAtOnce) {
    StateListener listener;
    Json state = listener.subscribe();
    ASSERT_TRUE(state);
    enable("left");
    // This points into state, which must stay alive until the texts below have been built.
    const cJSON* left = member(state.get(), "left");
    const std::string here = joints_text(numbers(member(member(left, "joints"), "positions")));
    // cJSON allocates the printed text, so it is copied into a string and then released with
    // cJSON_free. Unlike joints_text, this keeps the digits needed to read back the same numbers.
    char* position = cJSON_PrintUnformatted(member(left, "position"));
    const std::string where = position;
    cJSON_free(position);
    const std::string follow = "{\"service\":\"left_joint_follow\",\"joints\":" + here + "}\n";
    for (const std::string& move : {"{\"service\":\"left_movej\",\"joints\":" + here + ",\"block\":true}",
                                    "{\"service\":\"left_movel\",\"position\":" + where + ",\"block\":true}"}) {
        SCOPED_TRACE(move);
        // Both lines go out in one send, so the follow target is right behind the move. It gets no
        // reply when accepted, so the next line belongs to the move, and nothing is left over for
        // the second round.
        link_->send_text(move + "\n" + follow);
        Json reply = link_->reply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(success_of(reply.get())) << text_of(member(reply.get(), "message"));
    }
}

TEST_F(SimulatorTest, JointLimitsCanBeNarrowedAndMovesRespectThem) {
    enable("left");
    Json defaults = link_->request("{\"service\":\"left_get_default_joint_limit\"}");
    ASSERT_TRUE(defaults && success_of(defaults.get()));
    const std::vector<double> default_upper = numbers(member(defaults.get(), "upper_limits"));
    ASSERT_EQ(default_upper.size(), 7u);
    EXPECT_EQ(numbers(member(defaults.get(), "lower_limits")).size(), 7u);

    // All upper limits become 1 except that of the fourth joint, which becomes 1.9. The move tried
    // below asks for 1.5 on the first joint and so exceeds only the new limit.
    Json set = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[1,1,1,1.9,1,1,1],"
        "\"lower_limits\":[-1,-1,-1,-1,-1,-1,-1]}");
    ASSERT_TRUE(set && success_of(set.get()));
    Json current = link_->request("{\"service\":\"left_get_joint_limit\"}");
    ASSERT_TRUE(current && success_of(current.get()));
    EXPECT_EQ(numbers(member(current.get(), "upper_limits")), (std::vector<double>{1, 1, 1, 1.9, 1, 1, 1}));
    // Narrowing must change the current limits alone; the defaults have to read the same as
    // before.
    Json still_default = link_->request("{\"service\":\"left_get_default_joint_limit\"}");
    EXPECT_EQ(numbers(member(still_default.get(), "upper_limits")), default_upper);

    // Inside the default limits but outside the narrowed ones.
    Json refused = link_->request("{\"service\":\"left_movej\",\"joints\":[1.5,0,0,0,0,0,0]}");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(success_of(refused.get()));
    // Only the first joint has its lower limit (1) above its upper one (-1). One such pair is
    // enough for the whole request to be refused.
    Json inverted = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[-1,1,1,1,1,1,1],"
        "\"lower_limits\":[1,-1,-1,-1,-1,-1,-1]}");
    ASSERT_TRUE(inverted);
    EXPECT_FALSE(success_of(inverted.get()));
    EXPECT_TRUE(cJSON_IsString(member(inverted.get(), "error")));
}

TEST_F(SimulatorTest, InverseKinematicsSolutionMapsBackToTheTarget) {
    Json target = link_->request("{\"service\":\"left_fk\",\"joints\":" + joints_text(kTarget) + "}");
    ASSERT_TRUE(target && success_of(target.get()));
    char* position = cJSON_PrintUnformatted(member(target.get(), "position"));
    char* euler = cJSON_PrintUnformatted(member(target.get(), "euler"));
    const std::string pose = std::string(",\"position\":") + position + ",\"euler\":" + euler;
    cJSON_free(position);
    cJSON_free(euler);

    // The pose comes from kTarget and is therefore reachable, while the joints given here are a
    // different starting point. An arm with seven joints can usually reach one pose in many ways,
    // so the solution is mapped back and compared as a pose, not joint by joint.
    Json ik = link_->request("{\"service\":\"left_ik\",\"joints\":[0,0.4,0,1.8,0,0.9416,0]" + pose + "}");
    ASSERT_TRUE(ik && success_of(ik.get()));
    const std::vector<double> solution = numbers(member(ik.get(), "joints"));
    ASSERT_EQ(solution.size(), 7u);
    Json back = link_->request("{\"service\":\"left_fk\",\"joints\":" + joints_text(solution) + "}");
    ASSERT_TRUE(back && success_of(back.get()));
    // joints_text prints six decimals, which bounds how close the pose can be.
    EXPECT_LT(max_difference(xyz(member(back.get(), "position")), xyz(member(target.get(), "position"))), 1e-4);
    EXPECT_LT(max_difference(xyz(member(back.get(), "euler")), xyz(member(target.get(), "euler"))), 1e-4);

    // The point lies about 2.83 m from the origin in the horizontal plane, far beyond the arm.
    Json unreachable =
        link_->request("{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":2,\"y\":2,\"z\":0}}");
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(success_of(unreachable.get()));
    EXPECT_TRUE(cJSON_IsString(member(unreachable.get(), "error")));
}

// An inverse kinematics refusal says what stands in the way: the reach of
// the arm (1.266 m from the base origin, stretched straight up) or only its
// joint limits.
TEST_F(SimulatorTest, InverseKinematicsRefusalNamesReachOrLimits) {
    // Returns the refusal's text, or a marker when the request succeeded or got no reply, so each
    // expectation below is a plain string comparison.
    auto ik_error = [this](double x, double y, double z) {
        Json r = link_->request(
            "{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":" + std::to_string(x) +
            ",\"y\":" + std::to_string(y) + ",\"z\":" + std::to_string(z) + "}}");
        return r && !success_of(r.get()) ? text_of(member(r.get(), "error")) : std::string("(no refusal)");
    };
    const std::string beyond = "No inverse kinematics solution for the target pose: it is out of the arm's reach";
    // 1.30 m is 34 mm beyond the stretched arm, and the 1.25 m tried below is 16 mm inside it, so
    // the two checks bracket the limit of the reach.
    EXPECT_EQ(ik_error(0, 0, 1.30), beyond) << "just beyond the stretched arm";
    EXPECT_EQ(ik_error(2, 2, 0), beyond);
    EXPECT_EQ(ik_error(0, 0, 1.25), "(no refusal)");

    // Forward kinematics supplies a point that is surely within reach. With the joints then held
    // to 0.1 rad either way, the refusal has to name the limits instead.
    const std::vector<double> reachable = fk_position(kTarget);
    ASSERT_EQ(reachable.size(), 3u);
    Json set = link_->request(
        "{\"service\":\"left_set_joint_limit\",\"upper_limits\":[0.1,0.1,0.1,0.1,0.1,0.1,0.1],"
        "\"lower_limits\":[-0.1,-0.1,-0.1,-0.1,-0.1,-0.1,-0.1]}");
    ASSERT_TRUE(set && success_of(set.get()));
    EXPECT_EQ(ik_error(reachable[0], reachable[1], reachable[2]),
              "No inverse kinematics solution for the target pose within the joint limits");
}

TEST_F(SimulatorTest, ToolAndWorkFramesRoundTripAndShiftThePose) {
    // The position is taken before a tool frame is selected, as the reference for the tool offset
    // measured below.
    const std::vector<double> flange = fk_position(kTarget);
    ASSERT_EQ(flange.size(), 3u);
    Json set = link_->request(
        "{\"service\":\"left_set_tool_frame\",\"name\":\"gripper\",\"position\":{\"x\":0,\"y\":0,\"z\":0.1},"
        "\"euler\":{\"x\":0,\"y\":0.5,\"z\":0}}");
    ASSERT_TRUE(set && success_of(set.get()));
    Json got = link_->request("{\"service\":\"left_get_tool_frame\",\"name\":\"gripper\"}");
    ASSERT_TRUE(got && success_of(got.get()));
    EXPECT_LT(max_difference(xyz(member(got.get(), "position")), {0, 0, 0.1}), 1e-12);
    EXPECT_LT(max_difference(xyz(member(got.get(), "euler")), {0, 0.5, 0}), 1e-12);

    Json all = link_->request("{\"service\":\"left_get_all_tool_frame\"}");
    ASSERT_TRUE(all && success_of(all.get()));
    std::vector<std::string> names;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, member(all.get(), "frames")) names.push_back(text_of(member(entry, "name")));
    // The comparison covers the order too: the built-in "default" comes first, then the added
    // frame.
    EXPECT_EQ(names, (std::vector<std::string>{"default", "gripper"}));

    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_change_tool_frame\",\"name\":\"gripper\"}").get()));
    Json current = link_->request("{\"service\":\"left_get_current_tool_frame\"}");
    ASSERT_TRUE(current && success_of(current.get()));
    EXPECT_EQ(text_of(member(current.get(), "name")), "gripper");
    const std::vector<double> tip = fk_position(kTarget);
    ASSERT_EQ(tip.size(), 3u);
    // Only the length of the shift is checked, since its direction depends on how the flange is
    // turned at kTarget. The tool's own tilt of 0.5 rad does not move the tip.
    EXPECT_NEAR(std::hypot(tip[0] - flange[0], tip[1] - flange[1], tip[2] - flange[2]), 0.1, 1e-9);

    // A work frame moved 1 m along x shifts every reported position by -1 m.
    ASSERT_TRUE(success_of(link_
                               ->request("{\"service\":\"left_set_work_frame\",\"name\":\"table\",\"position\":"
                                         "{\"x\":1,\"y\":0,\"z\":0},\"euler\":{\"x\":0,\"y\":0,\"z\":0}}")
                               .get()));
    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_change_work_frame\",\"name\":\"table\"}").get()));
    // Tool and work frame are now both in effect, so the expected value starts from the tip, not
    // from the flange.
    const std::vector<double> in_table = fk_position(kTarget);
    EXPECT_LT(max_difference(in_table, {tip[0] - 1, tip[1], tip[2]}), 1e-9);
    // The state names the frame its poses are expressed in.
    StateListener listener;
    Json state = listener.subscribe();
    ASSERT_TRUE(state);
    EXPECT_EQ(text_of(member(member(member(state.get(), "left"), "header"), "frame_id")), "table");
    EXPECT_EQ(text_of(member(member(member(state.get(), "right"), "header"), "frame_id")), "default");

    // Deleting the current tool frame falls back to "default".
    ASSERT_TRUE(success_of(link_->request("{\"service\":\"left_delete_tool_frame\",\"name\":\"gripper\"}").get()));
    Json after = link_->request("{\"service\":\"left_get_current_tool_frame\"}");
    EXPECT_EQ(text_of(member(after.get(), "name")), "default");
    // The first two requests name the deleted frame and the third the built-in one, which cannot
    // be deleted. The last asks the right arm for a work frame that was set on the left, as each
    // arm keeps its own frames.
    for (const char* request : {"{\"service\":\"left_get_tool_frame\",\"name\":\"gripper\"}",
                                "{\"service\":\"left_change_tool_frame\",\"name\":\"gripper\"}",
                                "{\"service\":\"left_delete_tool_frame\",\"name\":\"default\"}",
                                "{\"service\":\"right_get_work_frame\",\"name\":\"table\"}"}) {
        SCOPED_TRACE(request);
        Json r = link_->request(request);
        ASSERT_TRUE(r);
        EXPECT_FALSE(success_of(r.get()));
    }
}

TEST_F(SimulatorTest, ControllerHandAndHousekeepingServicesReplyWithTheirShapes) {
    struct Case {
        std::string request;
        std::vector<const char*> members;
    };
    // Each entry must succeed, and the listed members must be strings in its reply; an empty list
    // asks for nothing beyond success.
    const Case cases[] = {
        {"{\"service\":\"get_controller_info\"}", {"robot_model", "controller_software_version"}},
        {"{\"service\":\"clear_errors\"}", {}},
        {"{\"service\":\"right_set_zero\"}", {}},
        {"{\"service\":\"left_set_pava_hand_position\",\"cmd\":[0,128,255,10,20,30]}", {}},
        {"{\"service\":\"right_set_tesk_hand_effort\",\"cmd\":[1,2,3,4,5,6,7,8,9,10]}", {}},
        {"{\"service\":\"right_set_morv_hand_position\",\"finger\":2,\"cmd\":[8,9,10,4,0]}", {}},
        {"{\"service\":\"left_set_morv_hand_parallel_effort\",\"cmd\":1,\"motor_effort\":[50,50,50,50,50]}", {}},
        {"{\"service\":\"left_set_morv_hand_series_velocity\",\"cmd\":-2,\"finger_velocity\":[1,2,3,4,5,6]}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Json r = link_->request(c.request);
        ASSERT_TRUE(r);
        EXPECT_TRUE(success_of(r.get()));
        for (const char* m : c.members) EXPECT_TRUE(cJSON_IsString(member(r.get(), m))) << m;
    }
    // Three values where the accepted request above had six: the wrong count has to be refused.
    Json short_hand = link_->request("{\"service\":\"left_set_pava_hand_position\",\"cmd\":[0,1,2]}");
    ASSERT_TRUE(short_hand);
    EXPECT_FALSE(success_of(short_hand.get()));
}

TEST_F(SimulatorTest, BadInputIsAnsweredOrIgnoredAndTheSimulatorKeepsServing) {
    // Unreadable lines get no reply at all; the next reply must belong to the
    // request that follows them.
    link_->send_text("not json\n[1,2,3]\n{\"service\":42}\n{\"service\":\n\r\n");
    // This is one line of 102400 characters. It must neither be answered nor cost the client its
    // connection.
    link_->send_text(std::string(100 * 1024, 'x') + "\n");
    // request() takes the next line that arrives, so an answer to one of the unreadable lines
    // would appear here under another service name.
    Json info = link_->request("{\"service\":\"get_controller_info\"}");
    ASSERT_TRUE(info);
    EXPECT_EQ(text_of(member(info.get(), "service")), "get_controller_info");

    // These are well-formed objects that name a service, so in contrast to the lines above they
    // must be answered, with the reason in "error".
    for (const char* request :
         {"{\"service\":\"fly\"}", "{\"service\":\"left_fly\"}", "{\"service\":\"left_enable_arm\",\"data\":\"yes\"}",
          "{\"service\":\"left_fk\",\"joints\":[0,0,\"a\",0,0,0,0]}"}) {
        SCOPED_TRACE(request);
        Json r = link_->request(request);
        ASSERT_TRUE(r);
        EXPECT_FALSE(success_of(r.get()));
        EXPECT_TRUE(cJSON_IsString(member(r.get(), "error")));
    }
    // A client that vanishes mid-line does not disturb the others.
    {
        CommandLink gone;
        ASSERT_TRUE(gone.connect_to());
        gone.send_text("{\"service\":\"get_contr");
    }
    Json still = link_->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(still);
    EXPECT_TRUE(success_of(still.get()));
}

TEST_F(SimulatorTest, FollowTargetsAreTrackedWithoutReply) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    enable("left");
    link_->send_text("{\"service\":\"left_joint_follow\",\"joints\":" + joints_text(kTarget) + "}\n");
    bool reached = false;
    // Up to 100 fresh datagrams, about half a second, are allowed for the arm to settle on the
    // target.
    for (int i = 0; i < 100 && !reached; ++i) reached = max_difference(listener.positions("left"), kTarget) < 1e-9;
    EXPECT_TRUE(reached);
    // Nothing has been read from this connection since the follow request, so a reply sent at any
    // time during the motion would be found here as well.
    EXPECT_FALSE(link_->next_line(100)) << "follow requests are not answered";
}

// Clients: many idle ones, a burst, a half-close.

TEST_F(SimulatorTest, IdleClientsMakeRoomForANewOne) {
    // The fixture's connection has sent a request; then more silent
    // connections come than the simulator keeps.
    ASSERT_TRUE(link_->request("{\"service\":\"clear_errors\"}"));
    // The links are held by pointer because a copied CommandLink would close the same descriptor
    // twice.
    std::vector<std::unique_ptr<CommandLink>> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(std::make_unique<CommandLink>());
        ASSERT_TRUE(silent.back()->connect_to());
    }
    CommandLink newcomer;
    ASSERT_TRUE(newcomer.connect_to());
    Json info = newcomer.request("{\"service\":\"get_controller_info\"}");
    ASSERT_TRUE(info) << "a new client is served although many idle ones hold connections";
    EXPECT_TRUE(success_of(info.get()));
    // The places came from the connections that never sent a request, the
    // oldest first, not from the client that did.
    EXPECT_TRUE(silent.front()->closed_by_peer(2000));
    Json again = link_->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(again) << "the client that had sent a request was closed to make room";
    EXPECT_TRUE(success_of(again.get()));
    // The newest of the silent connections is still open and served, so places are not taken at
    // random or from all idle clients at once.
    Json recent = silent.back()->request("{\"service\":\"clear_errors\"}");
    ASSERT_TRUE(recent);
    EXPECT_TRUE(success_of(recent.get()));
}

// A crowd of silent connections, more than the simulator keeps, arriving
// between two calls of a client: the client keeps its connection.
TEST_F(SimulatorTest, SilentCrowdDoesNotEvictAnActiveClient) {
    // The crowd is closed at the end of each round, so the client has to survive three separate
    // waves on the same connection.
    for (int round = 0; round < 3; ++round) {
        Json before = link_->request("{\"service\":\"clear_errors\"}");
        ASSERT_TRUE(before) << "round " << round;
        std::vector<std::unique_ptr<CommandLink>> crowd;
        for (int i = 0; i < 100; ++i) {
            crowd.push_back(std::make_unique<CommandLink>());
            ASSERT_TRUE(crowd.back()->connect_to());
        }
        // The last of them is surely in: its place was made before this answer.
        ASSERT_TRUE(crowd.back()->request("{\"service\":\"get_controller_info\"}"));
        Json after = link_->request("{\"service\":\"clear_errors\"}");
        ASSERT_TRUE(after) << "the active client was closed to make room for silent ones (round " << round << ")";
        // A closed connection in the crowd proves that the simulator really was short of places;
        // without this check the test could pass with no pressure at all.
        EXPECT_TRUE(crowd.front()->closed_by_peer(2000));
    }
}

// One client's burst of expensive requests (unreachable inverse kinematics)
// is worked through a few requests per turn: another client's request is
// answered early in it, and state datagrams keep coming meanwhile.
TEST_F(SimulatorTest, BurstFromOneClientHoldsUpNeitherOthersNorTheStateStream) {
    StateListener listener;
    ASSERT_TRUE(listener.subscribe());
    CommandLink burst;
    ASSERT_TRUE(burst.connect_to());
    const std::string ik =
        "{\"service\":\"left_ik\",\"joints\":[0,0,0,0,0,0,0],\"position\":{\"x\":2,\"y\":2,\"z\":0}}\n";
    constexpr int kBurst = 1000;
    std::string text;
    for (int i = 0; i < kBurst; ++i) text += ik;
    burst.send_text(text);
    ASSERT_TRUE(burst.next_line(10000));  // the simulator is working through it
    // Datagrams from before this point are discarded, so the count at the end covers only the time
    // in which the burst is worked off.
    listener.drain();

    Json info = link_->request("{\"service\":\"get_controller_info\"}", 10000);
    ASSERT_TRUE(info);
    // The count starts at 1 for the reply already read above. The loop then adds those that have
    // arrived by now without waiting for more, which shows how far the burst had got when the
    // other client was answered.
    int answered = 1;
    while (burst.next_line(0)) ++answered;
    EXPECT_LT(answered, 100) << "the other client waited for " << answered << " requests of the burst";

    while (answered < 300 && burst.next_line(10000)) ++answered;
    ASSERT_EQ(answered, 300);
    // Ten datagrams are 50 ms of the stream at 200 Hz. A simulator that sent no state while it
    // worked on the burst would leave next to none.
    EXPECT_GE(listener.drain(), 10) << "state datagrams while 300 requests of the burst were answered";
}

TEST_F(SimulatorTest, HalfClosedClientGetsEveryReply) {
    enable("left");
    CommandLink client;
    ASSERT_TRUE(client.connect_to());
    // A blocking move, a request answered at once, and a last request whose
    // line end is the end of the input.
    client.send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.5,\"block\":true}\n{\"service\":\"get_controller_info\"}\n"
                     "{\"service\":\"clear_errors\"}");
    // All three requests are still open or under way when the input ends, so the simulator must
    // not take the end of input for the end of the connection.
    client.shut_down_output();
    std::vector<std::string> services;
    for (int i = 0; i < 3; ++i) {
        Json reply = client.reply(10000);
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_TRUE(success_of(reply.get()));
        services.push_back(text_of(member(reply.get(), "service")));
    }
    // The move comes last although it was sent first, because its reply waits for the arm. The
    // presence of clear_errors shows that a last line without a newline is still served.
    EXPECT_EQ(services, (std::vector<std::string>{"get_controller_info", "clear_errors", "left_movej"}));
    EXPECT_TRUE(client.closed_by_peer(2000)) << "closed once every reply is out";
}

// State subscribers.

TEST_F(SimulatorTest, StateSubscribersStayWhileOthersSayHello) {
    StateListener first;
    ASSERT_TRUE(first.subscribe());
    std::vector<std::unique_ptr<StateListener>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(std::make_unique<StateListener>());
        ASSERT_TRUE(others.back()->subscribe());
    }
    // The queue is emptied so that the datagram read next must have been sent after all forty
    // others subscribed.
    first.drain();
    auto datagram = first.receive(1000);
    ASSERT_TRUE(datagram) << "the first subscriber's stream stopped";
    EXPECT_TRUE(parse(*datagram));
}

// A full table keeps its live subscribers and says in the log that it
// refused a newcomer; the newcomer gets the place of one whose address
// stopped listening.
TEST_F(SimulatorTest, FullSubscriberTableRefusesLoudlyAndGivesWayOnlyToAnAddressThatStoppedListening) {
    // This must equal the simulator's own table size: a smaller number here would leave room for
    // the newcomer, and the log text expected below contains it as well.
    constexpr int kTable = 1024;  // the simulator's table
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // Every listener needs a descriptor, and 128 more are left for everything else, 1152 in all.
    // Only the soft limit is raised; if the hard limit is lower, the test is skipped. The raised
    // limit then stays in force for the rest of this process.
    if (files.rlim_cur < kTable + 128) {
        if (files.rlim_max < kTable + 128) GTEST_SKIP() << "needs " << kTable + 128 << " open files";
        files.rlim_cur = kTable + 128;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    std::vector<std::unique_ptr<StateListener>> table;
    for (int i = 0; i < kTable; ++i) {
        table.push_back(std::make_unique<StateListener>());
        table.back()->hello();
        auto ack = table.back()->receive(2000);
        ASSERT_TRUE(ack && *ack == "SERVER_ACK") << "subscriber " << i;
        table.back()->shrink_receive_buffer();  // a thousand full buffers would be a lot of memory
    }
    StateListener newcomer;
    newcomer.hello();
    // In 100 ms about twenty datagrams would arrive if the newcomer had been let in.
    EXPECT_FALSE(newcomer.receive(100)) << "no ack and no state while every subscriber listens";
    EXPECT_TRUE(wait_for_log("state subscriber table full (1024 subscribers that still listen): refused 127.0.0.1:" +
                                 std::to_string(newcomer.port()),
                             2000))
        << "the refusal is not in the log";
    bool acknowledged = false;

    table[100].reset();  // its next state datagrams find no listener
    // The simulator has to notice first that nobody listens at the closed port, so the hello is
    // repeated. Each attempt waits up to 50 ms for something to arrive, which gives around two
    // seconds in all.
    for (int attempt = 0; attempt < 40 && !acknowledged; ++attempt) {
        newcomer.hello();
        // State datagrams may be mixed with the acknowledgement, so several are looked through;
        // silence ends the search and leads to the next hello.
        for (int i = 0; i < 100 && !acknowledged; ++i) {
            auto datagram = newcomer.receive(50);
            if (!datagram) break;
            acknowledged = *datagram == "SERVER_ACK";
        }
    }
    EXPECT_TRUE(acknowledged);
    // Its small buffer has been full for a while. Old datagrams are thrown away first so that the
    // next one proves the stream is still running.
    table.front()->drain();
    EXPECT_TRUE(table.front()->receive(1000)) << "the oldest subscriber still gets the stream";
}

// Short idle and subscriber time-outs, and the log to see them act.
class SimulatorTimeoutTest : public SimulatorTest {
protected:
    std::vector<std::string> extra_args() const override {
        // SetUp appends these to its standard arguments. The short times, in seconds, let the
        // tests see a time-out act without a long wait.
        return {"--idle-timeout", "0.5", "--subscriber-timeout", "0.3", "--verbose"};
    }
};

TEST_F(SimulatorTimeoutTest, IdleClientIsClosedButNotWhileItWaitsForAMove) {
    enable("left");
    link_->send_text("{\"service\":\"left_movej\",\"joints\":" + joints_text(kTarget) +
                     ",\"speed\":0.2,\"block\":true}\n");
    // This client never sends anything, so the idle time-out of 0.5 s applies to it, while link_
    // is just as silent but has a move pending.
    CommandLink quiet;
    ASSERT_TRUE(quiet.connect_to());
    EXPECT_TRUE(quiet.closed_by_peer(5000));
    // The move outlasts the idle time-out; its client is still answered.
    Json move = link_->reply(10000);
    ASSERT_TRUE(move);
    EXPECT_TRUE(success_of(move.get())) << text_of(member(move.get(), "message"));
}

TEST_F(SimulatorTimeoutTest, SubscriberThatStopsListeningIsDroppedUntilItsNextHello) {
    uint16_t port = 0;
    {
        StateListener gone;
        ASSERT_TRUE(gone.subscribe());
        // The port number is kept because the socket closes at the end of this block and a later
        // listener has to take the same port.
        port = gone.port();
    }
    // The drop must be in the log before the port is opened again. If a new socket listened there
    // earlier, the old subscription could simply continue, and the silence expected below would
    // not come.
    ASSERT_TRUE(wait_for_log("state subscriber 127.0.0.1:" + std::to_string(port) + " dropped", 5000));
    StateListener back(port);
    // Another process may have taken the port in the meantime; without this check the silence that
    // follows would prove nothing.
    ASSERT_TRUE(back.bound());
    EXPECT_FALSE(back.receive(100)) << "nothing is sent to a dropped subscriber";
    Json state = back.subscribe();
    ASSERT_TRUE(state) << "a new hello brings the stream back";
}

class SimulatorSignalTest : public SimulatorTest, public ::testing::WithParamInterface<int> {};

// The command connection is still open when the signal arrives, so the simulator has to leave with
// a client attached. An exit code of 0 excludes death by the signal itself, which would give 143
// for SIGTERM and 130 for SIGINT.
TEST_P(SimulatorSignalTest, ExitsCleanly) { EXPECT_EQ(stop_with(GetParam()), 0); }

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorSignalTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
#endif  // ZELTO_SIM_PATH
