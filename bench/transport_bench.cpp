// Command and state paths of the connection layer against an in-process
// controller that answers at once, beside the raw loopback round trip that
// bounds them.  Latency benchmarks record every call and report p50/p99 as
// counters (microseconds); rates are per second of wall time.
//
// The exchanges go through send_tcp_command with the same request texts,
// awaited names, reply capacities and time-outs as the operations use, and
// the kinematics exchange decodes both replies, so they cost what the
// operations cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_address.h"
#include "codec/follow_text.h"
#include "codec/reply.h"
#include "codec/request.h"
#include "codec/state_message.h"
#include "fake_controller.h"
#include "fast_controller.h"
#include "measure.h"
#include "plain_client.h"
#include "transport/command_channel.h"
#include "transport/mailbox.h"
#include "zelto_api.h"
#include "zelto_command_only.h"
#include "zelto_reply_spin.h"

using zelto::bench::connect_plain;
using zelto::bench::FastController;
using zelto::bench::now_ns;
using zelto::bench::percentile;
using zelto::bench::raw_round_trip;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(13);

constexpr int kRoundTrips = 20000;
constexpr int kFollowTargets = 200000;
constexpr int kReplyCapacity = 1024;
constexpr int kTimeoutMs = 1000;
constexpr char kSetZero[] = "{\"service\":\"left_set_zero\"}";
const std::vector<std::string> kLibraryThreads = {"zelto-cmd-rx", "zelto-state-rx"};

void report_latency(benchmark::State& state, std::vector<int64_t>& samples, const char* prefix = "") {
    const double p50 = static_cast<double>(percentile(samples, 50)) / 1000.0;
    const double p99 = static_cast<double>(percentile(samples, 99)) / 1000.0;
    state.counters[std::string(prefix) + "p50_us"] = p50;
    state.counters[std::string(prefix) + "p99_us"] = p99;
}

// A connection that the benchmark tears down with the whole library, so each
// one starts from a fresh table and fresh threads.
class Session {
public:
    explicit Session(const char* address) : handle_(zelto_init(address)) {}
    ~Session() { zelto_cleanup(); }
    zelto_handle_t* handle() const { return handle_; }

private:
    zelto_handle_t* handle_;
};

// Zeroing (name-only request, reply awaited under its own name) against the
// physical floor: the same line as a raw ping-pong on a plain socket to the
// same responder.  The two alternate call by call, so both meet the same
// moments of a noisy machine and their ratio is fair.
// The calling thread's processor time, in nanoseconds.
int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// `spin_us`: the handle's reply spin (zelto_reply_spin.h); the calling
// thread's processor time per library call is reported beside the times.
void round_trip(benchmark::State& state, int spin_us) {
    FastController controller(kAddress[0]);
    Session session(kAddress[0].c_str());
    const int fd = connect_plain(kAddress[0]);
    if (!controller.ok() || session.handle() == nullptr || fd < 0 || !zelto_set_reply_spin(session.handle(), spin_us)) {
        state.SkipWithError("no connection");
        if (fd >= 0) close(fd);
        return;
    }
    int64_t library_cpu_ns = 0;
    const std::string line = std::string(kSetZero) + "\n";
    std::vector<int64_t> raw;
    std::vector<int64_t> library;
    raw.reserve(kRoundTrips);
    library.reserve(kRoundTrips);
    char reply[kReplyCapacity];
    for (auto _ : state) {
        int64_t start = now_ns();
        if (!raw_round_trip(fd, line)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        raw.push_back(now_ns() - start);
        const int64_t cpu_start = thread_cpu_ns();
        start = now_ns();
        if (!send_tcp_command(session.handle(), kSetZero, reply, sizeof reply, "left_set_zero", kTimeoutMs)) {
            state.SkipWithError("set_zero round trip failed");
            break;
        }
        library.push_back(now_ns() - start);
        library_cpu_ns += thread_cpu_ns() - cpu_start;
    }
    close(fd);
    const int64_t raw_p50 = percentile(raw, 50);
    const int64_t raw_p99 = percentile(raw, 99);
    const int64_t p50 = percentile(library, 50);
    const int64_t p99 = percentile(library, 99);
    state.counters["raw_p50_us"] = static_cast<double>(raw_p50) / 1000.0;
    state.counters["raw_p99_us"] = static_cast<double>(raw_p99) / 1000.0;
    state.counters["set_zero_p50_us"] = static_cast<double>(p50) / 1000.0;
    state.counters["set_zero_p99_us"] = static_cast<double>(p99) / 1000.0;
    if (raw_p50 > 0 && raw_p99 > 0) {
        state.counters["x_floor_p50"] = static_cast<double>(p50) / static_cast<double>(raw_p50);
        state.counters["x_floor_p99"] = static_cast<double>(p99) / static_cast<double>(raw_p99);
    }
    if (!library.empty()) {
        state.counters["caller_cpu_us"] =
            static_cast<double>(library_cpu_ns) / 1000.0 / static_cast<double>(library.size());
    }
}

void BM_RoundTrip(benchmark::State& state) { round_trip(state, 0); }
BENCHMARK(BM_RoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with a 50 us reply spin.
void BM_RoundTripSpin(benchmark::State& state) { round_trip(state, 50); }
BENCHMARK(BM_RoundTripSpin)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Forward kinematics: the arm's joint limits, the limit check, then the fk
// request built as a tree, both replies decoded.
bool forward_kinematics(zelto_handle_t* handle, const double* joints, zelto_position_t* position,
                        zelto_euler_t* euler) {
    using namespace zelto::codec;
    char request[kDirectRequestCapacity];
    char reply[kReplyCapacity];
    format_name_only_request(request, "left_get_joint_limit");
    if (!send_tcp_command(handle, request, reply, sizeof reply, "left_get_joint_limit", kTimeoutMs)) return false;
    double upper[ZELTO_JOINTS_PER_ARM] = {};
    double lower[ZELTO_JOINTS_PER_ARM] = {};
    bool success = false;
    cJSON* limits = cJSON_Parse(reply);
    const bool read = read_bool_member(limits, "success", &success);
    read_number_array(cJSON_GetObjectItemCaseSensitive(limits, "upper_limits"), upper, ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(limits, "lower_limits"), lower, ZELTO_JOINTS_PER_ARM);
    cJSON_Delete(limits);
    if (!read || !success) return false;
    for (int i = 0; i < ZELTO_JOINTS_PER_ARM; ++i) {
        if (joints[i] > upper[i] || joints[i] < lower[i]) return false;
    }

    Tree tree = new_request("left_fk");
    if (tree == nullptr || !add_number_array(tree.get(), "joints", joints, ZELTO_JOINTS_PER_ARM)) return false;
    const OwnedText text = finish_request(std::move(tree));
    if (text == nullptr) return false;
    if (!send_tcp_command(handle, text.get(), reply, sizeof reply, "left_fk", kTimeoutMs)) return false;
    cJSON* pose = cJSON_Parse(reply);
    success = false;
    const bool decoded = read_bool_member(pose, "success", &success) && success &&
                         zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(pose, "position"), position) &&
                         zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(pose, "euler"), euler);
    cJSON_Delete(pose);
    return decoded;
}

void BM_ForwardKinematicsRoundTrip(benchmark::State& state) {
    FastController controller(kAddress[1]);
    controller.reply("left_get_joint_limit",
                     "{\"service\":\"left_get_joint_limit\",\"success\":true,"
                     "\"upper_limits\":[3.1,2.2,3.1,2.2,3.1,2.2,3.1],"
                     "\"lower_limits\":[-3.1,-2.2,-3.1,-2.2,-3.1,-2.2,-3.1]}");
    controller.reply("left_fk",
                     "{\"service\":\"left_fk\",\"success\":true,\"position\":{\"x\":0.4,\"y\":0.2,\"z\":0.3},"
                     "\"euler\":{\"x\":3.14,\"y\":0,\"z\":0}}");
    Session session(kAddress[1].c_str());
    if (!controller.ok() || session.handle() == nullptr) {
        state.SkipWithError("no connection");
        return;
    }
    const double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, 0, 1.2, 0, 0.3, 0};
    std::vector<int64_t> samples;
    samples.reserve(kRoundTrips);
    for (auto _ : state) {
        zelto_position_t position{};
        zelto_euler_t euler{};
        const int64_t start = now_ns();
        if (!forward_kinematics(session.handle(), joints, &position, &euler) || position.x != 0.4) {
            state.SkipWithError("forward kinematics failed");
            break;
        }
        samples.push_back(now_ns() - start);
    }
    report_latency(state, samples);
}
BENCHMARK(BM_ForwardKinematicsRoundTrip)->Iterations(kRoundTrips / 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Printing a follow target as the library did before its tree-free printer:
// a cJSON tree, printed into the stack (negative zero aside, the same bytes).
bool print_with_tree(const double* joints, char* text, int capacity) {
    const zelto::codec::Tree tree = zelto::codec::new_request("left_joint_follow");
    zelto::codec::add_number_array(tree.get(), "joints", joints, ZELTO_JOINTS_PER_ARM);
    return cJSON_PrintPreallocated(tree.get(), text, capacity, false);
}

// The text of a joint follow target, by tree and by the fixed printer.
void BM_FollowBuild(benchmark::State& state) {
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    char text[512];
    uint64_t built = 0;
    for (auto _ : state) {
        joints[0] = static_cast<double>(built++ % 1000) * 0.001;
        benchmark::DoNotOptimize(print_with_tree(joints, text, sizeof text));
    }
}
BENCHMARK(BM_FollowBuild)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FollowPrint(benchmark::State& state) {
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    char text[512];
    uint64_t built = 0;
    for (auto _ : state) {
        joints[0] = static_cast<double>(built++ % 1000) * 0.001;
        benchmark::DoNotOptimize(zelto::codec::print_joint_follow(text, sizeof text, "left_joint_follow", joints));
    }
}
BENCHMARK(BM_FollowPrint)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Follow targets sent until the controller has read them all; the rate
// counts to the last one read.  `send_one` sends target number `sent`.
template <typename SendOne>
void follow_stream(benchmark::State& state, FastController& controller, SendOne send_one) {
    uint64_t sent = 0;
    const int64_t start = now_ns();
    for (auto _ : state) {
        if (!send_one(sent)) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
    }
    const bool all_read = controller.wait_for_lines(sent, 10000);
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    state.counters["targets_per_s"] = static_cast<double>(controller.lines()) / seconds;
    if (!all_read) state.SkipWithError("the controller did not read every target");
}

// The floor of sending follow targets: the same text, printed by the fixed
// printer, sent with "\n" on a plain blocking socket.
void BM_RawFollowSend(benchmark::State& state) {
    FastController controller(kAddress[2]);
    const int fd = controller.ok() ? connect_plain(kAddress[2]) : -1;
    if (fd < 0) {
        state.SkipWithError("no loopback controller");
        return;
    }
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    char line[512];
    follow_stream(state, controller, [&](uint64_t sent) {
        joints[0] = static_cast<double>(sent % 1000) * 0.001;
        size_t length = zelto::codec::print_joint_follow(line, sizeof line - 1, "left_joint_follow", joints);
        line[length++] = '\n';
        return send(fd, line, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    });
    close(fd);
}
BENCHMARK(BM_RawFollowSend)->Iterations(kFollowTargets)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Whether the responder listens and the library connected to it; skips the
// benchmark when not.
bool connected(benchmark::State& state, const FastController& controller, const Session& session) {
    if (controller.ok() && session.handle() != nullptr) return true;
    state.SkipWithError("no connection");
    return false;
}

// Joint follow targets through the library's zelto_joint_follow.
void BM_FollowTargets(benchmark::State& state) {
    FastController controller(kAddress[3]);
    Session session(kAddress[3].c_str());
    if (!connected(state, controller, session)) return;
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    follow_stream(state, controller, [&](uint64_t sent) {
        joints[0] = static_cast<double>(sent % 1000) * 0.001;
        return zelto_joint_follow(session.handle(), ZELTO_ARM_LEFT, joints);
    });
}
BENCHMARK(BM_FollowTargets)->Iterations(kFollowTargets)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same targets the way zelto_joint_follow sent them before: printed from
// a tree, then the same send_tcp_command.
void BM_FollowTargetsTree(benchmark::State& state) {
    FastController controller(kAddress[4]);
    Session session(kAddress[4].c_str());
    if (!connected(state, controller, session)) return;
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    char text[512];
    char unused[kReplyCapacity];
    follow_stream(state, controller, [&](uint64_t sent) {
        joints[0] = static_cast<double>(sent % 1000) * 0.001;
        return print_with_tree(joints, text, sizeof text) &&
               send_tcp_command(session.handle(), text, unused, sizeof unused, "left_joint_follow", 0);
    });
}
BENCHMARK(BM_FollowTargetsTree)->Iterations(kFollowTargets)->UseRealTime()->Unit(benchmark::kMicrosecond);

// State datagrams: each carries its sequence number as "timestamp"; the state
// callback reads zelto_get_current_state on the receive thread right after
// the store and records the time since the datagram was sent.
struct StateProbe {
    zelto_handle_t* handle = nullptr;
    std::unique_ptr<std::atomic<int64_t>[]> sent_at;
    uint64_t count = 0;
    uint64_t last_seen = 0;
    uint64_t seen = 0;
    int64_t last_visible_ns = 0;
    std::vector<int64_t> lags;
};
StateProbe g_probe;

void on_state(const zelto_full_state_t*) {
    const int64_t at = now_ns();
    static zelto_full_state_t current;
    if (!zelto_get_current_state(g_probe.handle, &current)) return;
    const uint64_t sequence = current.timestamp;
    if (sequence == 0 || sequence > g_probe.count || sequence == g_probe.last_seen) return;
    g_probe.last_seen = sequence;
    ++g_probe.seen;
    g_probe.last_visible_ns = at;
    g_probe.lags.push_back(at - g_probe.sent_at[sequence].load(std::memory_order_acquire));
}

void on_error(int, const char*) {}

// A full two-arm state message after its sequence number.
std::string state_body() {
    const std::string arm =
        "{\"header\":{\"sec\":42,\"nanosec\":500,\"frame_id\":\"base\"},\"joints\":{"
        "\"names\":[\"joint1\",\"joint2\",\"joint3\",\"joint4\",\"joint5\",\"joint6\",\"joint7\"],"
        "\"positions\":[0.0123,0.1456,-0.0789,1.2012,0.0345,0.3678,-0.0901],"
        "\"velocities\":[0.001,0.002,0.003,0.004,0.005,0.006,0.007],"
        "\"efforts\":[0.51,1.52,0.23,0.84,0.15,0.16,0.07],"
        "\"temperatures\":[31.5,32.25,30.75,33.5,29.25,30.5,28.75]},"
        "\"position\":{\"x\":0.4123,\"y\":0.2456,\"z\":0.3789},"
        "\"euler\":{\"x\":3.1401,\"y\":0.0012,\"z\":-0.0034},"
        "\"orientation\":{\"x\":0.9999,\"y\":0.0006,\"z\":-0.0017,\"w\":0.0001}}";
    return ",\"left\":" + arm + ",\"right\":" + arm + "}";
}

// Decoding one such datagram on its own: the CPU floor of every ingested
// state, through zelto_parse_state_json and through the cJSON decoder alone.
void BM_StateDecode(benchmark::State& state) {
    const std::string datagram = "{\"timestamp\":123456" + state_body();
    zelto_full_state_t decoded{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelto_parse_state_json(datagram.c_str(), &decoded));
    }
    if (decoded.timestamp != 123456) state.SkipWithError("datagram did not decode");
}
BENCHMARK(BM_StateDecode)->Unit(benchmark::kMicrosecond);

void BM_StateDecodeCjson(benchmark::State& state) {
    const std::string datagram = "{\"timestamp\":123456" + state_body();
    zelto_full_state_t decoded{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelto::codec::decode_state_reference(datagram.c_str(), &decoded));
    }
    if (decoded.timestamp != 123456) state.SkipWithError("datagram did not decode");
}
BENCHMARK(BM_StateDecodeCjson)->Unit(benchmark::kMicrosecond);

// Both decoders in alternating blocks, so that both meet the same moments of
// a loaded machine: the median block time of each and their ratio.
void BM_StateDecodeRatio(benchmark::State& state) {
    const std::string datagram = "{\"timestamp\":123456" + state_body();
    constexpr int kBlock = 200;
    std::vector<int64_t> fast;
    std::vector<int64_t> reference;
    zelto_full_state_t decoded{};
    for (auto _ : state) {
        int64_t start = now_ns();
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(zelto_parse_state_json(datagram.c_str(), &decoded));
        fast.push_back(now_ns() - start);
        start = now_ns();
        for (int i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(zelto::codec::decode_state_reference(datagram.c_str(), &decoded));
        }
        reference.push_back(now_ns() - start);
    }
    const double fast_us = static_cast<double>(percentile(fast, 50)) / kBlock / 1000.0;
    const double reference_us = static_cast<double>(percentile(reference, 50)) / kBlock / 1000.0;
    state.counters["fast_us"] = fast_us;
    state.counters["cjson_us"] = reference_us;
    state.counters["x_faster"] = fast_us > 0 ? reference_us / fast_us : 0.0;
}
BENCHMARK(BM_StateDecodeRatio)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sends `count` datagrams paced at `rate` per second (0: at once), each
// stamped with its sequence number, recording when each went out.
void send_paced(uint64_t count, int64_t rate, const std::string& body, std::atomic<int64_t>* sent_at,
                const std::function<void(const char*, size_t)>& send_one) {
    std::vector<char> datagram(body.size() + 32);
    // Pacing needs sleeps shorter than the default timer slack.
    const int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const int64_t interval_ns = rate > 0 ? 1000000000LL / rate : 0;
    const int64_t start = now_ns();
    for (uint64_t sequence = 1; sequence <= count; ++sequence) {
        if (interval_ns > 0) {
            const int64_t due = start + static_cast<int64_t>(sequence - 1) * interval_ns;
            timespec wake{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
            if (now_ns() < due) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        }
        const int head = std::snprintf(datagram.data(), datagram.size(), "{\"timestamp\":%llu",
                                       static_cast<unsigned long long>(sequence));
        std::memcpy(datagram.data() + head, body.data(), body.size());
        sent_at[sequence].store(now_ns(), std::memory_order_release);
        send_one(datagram.data(), static_cast<size_t>(head) + body.size());
    }
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_slack), 0, 0, 0);
}

// The floor of the state path: the same datagrams at the same pace to a
// plain thread blocked in recvfrom, which only reads the sequence number.
void BM_RawDatagramLag(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const uint64_t count = static_cast<uint64_t>(rate) * 2;
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8890);
    inet_pton(AF_INET, kAddress[5].c_str(), &at.sin_addr);
    const int buffer = 1 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval bound{0, 200000};  // ends the receiver once the datagrams stop
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (bind(receiver, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        state.SkipWithError("cannot bind the receiver");
        close(receiver);
        close(sender);
        return;
    }
    std::unique_ptr<std::atomic<int64_t>[]> sent_at(new std::atomic<int64_t>[count + 1]);
    std::vector<int64_t> lags;
    lags.reserve(count);
    std::thread reader([&] {
        char bytes[8192];
        for (;;) {
            const ssize_t n = recv(receiver, bytes, sizeof bytes - 1, 0);
            const int64_t arrived = now_ns();
            if (n <= 0) break;
            bytes[n] = '\0';
            const unsigned long long sequence = std::strtoull(bytes + 13, nullptr, 10);
            if (sequence >= 1 && sequence <= count) {
                lags.push_back(arrived - sent_at[sequence].load(std::memory_order_acquire));
            }
            if (sequence == count) break;
        }
    });
    const std::string body = state_body();
    for (auto _ : state) {
        send_paced(count, rate, body, sent_at.get(), [&](const char* bytes, size_t length) {
            sendto(sender, bytes, length, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        });
    }
    reader.join();
    close(receiver);
    close(sender);
    state.counters["lost"] = static_cast<double>(count - lags.size());
    report_latency(state, lags, "lag_");
}
BENCHMARK(BM_RawDatagramLag)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument: datagrams per second, paced evenly; 0 sends as fast as possible.
void BM_StateIngest(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const uint64_t count = rate > 0 ? static_cast<uint64_t>(rate) * 2 : 50000;
    FastController controller(kAddress[6]);
    Session session(kAddress[6].c_str());
    if (!controller.ok() || session.handle() == nullptr || !controller.wait_for_hello(2000)) {
        state.SkipWithError("no connection or no hello");
        return;
    }
    g_probe = StateProbe{};
    g_probe.handle = session.handle();
    g_probe.count = count;
    g_probe.sent_at.reset(new std::atomic<int64_t>[count + 1]);
    g_probe.lags.reserve(count);
    zelto_start_state_monitor(on_state, on_error);

    const std::string body = state_body();
    const zelto::bench::ThreadUsage receive_before = zelto::bench::usage_of_threads({"zelto-state-rx"});
    const int64_t sender_before = thread_cpu_ns();
    int64_t start = 0;
    int64_t sent_ns = 0;
    for (auto _ : state) {
        start = now_ns();
        send_paced(count, rate, body, g_probe.sent_at.get(),
                   [&](const char* bytes, size_t length) { controller.send_state(bytes, length); });
        sent_ns = now_ns() - start;
    }
    const int64_t sender_cpu = thread_cpu_ns() - sender_before;
    usleep(200 * 1000);  // let the last datagrams land
    zelto_full_state_t latest{};
    zelto_get_current_state(session.handle(), &latest);
    const zelto::bench::ThreadUsage receive_after = zelto::bench::usage_of_threads({"zelto-state-rx"});
    zelto_stop_state_monitor();
    zelto_cleanup();  // joins the state thread, so the probe is ours to read

    const int64_t ingest_ns = g_probe.last_visible_ns - start;
    state.counters["sent_per_s"] = static_cast<double>(count) * 1e9 / static_cast<double>(sent_ns);
    state.counters["ingested_per_s"] =
        ingest_ns > 0 ? static_cast<double>(g_probe.seen) * 1e9 / static_cast<double>(ingest_ns) : 0.0;
    state.counters["lost"] = static_cast<double>(count - g_probe.seen);
    state.counters["last_is_latest"] = latest.timestamp == count ? 1 : 0;
    // CPU per datagram of the library's state thread and of the sending side
    // (which shares the processor when the run is pinned).
    if (g_probe.seen > 0) {
        state.counters["rx_cpu_us_per_datagram"] = static_cast<double>(receive_after.cpu_ns - receive_before.cpu_ns) /
                                                   1000.0 / static_cast<double>(g_probe.seen);
    }
    state.counters["tx_cpu_us_per_datagram"] = static_cast<double>(sender_cpu) / 1000.0 / static_cast<double>(count);
    report_latency(state, g_probe.lags, "lag_");
    g_probe.sent_at.reset();
}
BENCHMARK(BM_StateIngest)->Arg(20000)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Five connections to five controllers, no traffic, for ten seconds: the CPU
// time and context switches of the two receive threads.
void BM_IdleCpu(benchmark::State& state) {
    const std::string* addresses[] = {&kAddress[7], &kAddress[8], &kAddress[9], &kAddress[10], &kAddress[11]};
    std::vector<std::unique_ptr<FastController>> controllers;
    for (const std::string* address : addresses) controllers.push_back(std::make_unique<FastController>(*address));
    std::vector<zelto_handle_t*> handles;
    for (const std::string* address : addresses) handles.push_back(zelto_init(address->c_str()));
    bool ready = true;
    for (size_t i = 0; i < handles.size(); ++i) {
        ready = ready && controllers[i]->ok() && handles[i] != nullptr && controllers[i]->wait_for_hello(2000);
    }
    if (!ready) {
        zelto_cleanup();
        state.SkipWithError("five connections did not open");
        return;
    }
    usleep(200 * 1000);
    zelto::bench::ThreadUsage before{};
    zelto::bench::ThreadUsage after{};
    int64_t elapsed = 0;
    for (auto _ : state) {
        before = zelto::bench::usage_of_threads(kLibraryThreads);
        const int64_t start = now_ns();
        sleep(10);
        after = zelto::bench::usage_of_threads(kLibraryThreads);
        elapsed = now_ns() - start;
    }
    zelto_cleanup();
    if (after.threads != 2) {
        state.SkipWithError("the two receive threads were not found by name");
        return;
    }
    const double seconds = static_cast<double>(elapsed) / 1e9;
    state.counters["cpu_pct_of_core"] = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9 / seconds * 100.0;
    state.counters["switches_per_s"] = static_cast<double>(after.switches - before.switches) / seconds;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// zelto_cleanup with five idle connections open: stopping both receive
// threads and releasing every record.
void BM_Cleanup(benchmark::State& state) {
    const std::string* addresses[] = {&kAddress[7], &kAddress[8], &kAddress[9], &kAddress[10], &kAddress[11]};
    std::vector<std::unique_ptr<FastController>> controllers;
    for (const std::string* address : addresses) controllers.push_back(std::make_unique<FastController>(*address));
    std::vector<int64_t> samples;
    for (auto _ : state) {
        state.PauseTiming();
        int opened = 0;
        for (const std::string* address : addresses) opened += zelto_init(address->c_str()) != nullptr ? 1 : 0;
        usleep(20 * 1000);  // both threads settled in their waits
        state.ResumeTiming();
        const int64_t start = now_ns();
        zelto_cleanup();
        samples.push_back(now_ns() - start);
        if (opened != 5) {
            state.SkipWithError("five connections did not open");
            break;
        }
    }
    std::vector<int64_t> copy = samples;
    state.counters["p50_ms"] = static_cast<double>(percentile(copy, 50)) / 1e6;
    state.counters["max_ms"] = static_cast<double>(percentile(samples, 100)) / 1e6;
}
BENCHMARK(BM_Cleanup)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// ---- the emergency stop behind other waits ------------------------------

// What waits on the handle when the stop is made.
enum StopBehind : int64_t { kNothing, kWaitingRelease, kUnansweredStop, kSixteenServices, kBlockingMove, kLeadingMove };

constexpr const char* kStopBehindNames[] = {"nothing",
                                            "a waiting release",
                                            "an unanswered stop",
                                            "16 waiting services",
                                            "a waiting blocking move",
                                            "a blocking move reading its own reply"};

// From the call of zelto_emergency_stop() to the controller's read of the
// request, while something else waits on the same handle; the controller
// answers the stop at once and nothing else.  Each sample opens a
// command-only connection, sets up the wait, makes the stop and ends every
// wait by disconnecting.
void BM_EmergencyStopLatency(benchmark::State& state) {
    using zelto::testing::FakeController;
    using zelto::testing::Request;
    using zelto::testing::Response;
    const auto behind = static_cast<StopBehind>(state.range(0));
    state.SetLabel(kStopBehindNames[behind]);
    FakeController controller(kAddress[12], false);
    constexpr const char* kEngage = R"({"service":"left_emergency_stop", "data":true})";
    controller.set_handler([kEngage](const Request& r) {
        return r.line == kEngage || r.service == "warm_up" ? Response::success(r.service) : Response::none();
    });
    std::vector<int64_t> samples;
    for (auto _ : state) {
        controller.clear_requests();
        zelto_handle_t* handle = zelto_init_command_only(kAddress[12].c_str());
        if (handle == nullptr) {
            state.SkipWithError("no connection");
            break;
        }
        std::vector<std::thread> waiting;
        char reply[kReplyCapacity];
        const auto wait_on = [&](std::string service, std::string request, int timeout_ms) {
            waiting.emplace_back([handle, service, request, timeout_ms] {
                char own[kReplyCapacity];
                send_tcp_command(handle, request.c_str(), own, sizeof own, service.c_str(), timeout_ms);
            });
        };
        size_t before = 0;
        switch (behind) {
            case kNothing:
                break;
            case kWaitingRelease:
                wait_on("left_emergency_stop", R"({"service":"left_emergency_stop", "data":false})", 1000);
                before = 1;
                break;
            case kUnansweredStop:
                // Gives up at once; its reply stays owed.
                send_command(handle, R"({"service":"left_emergency_stop", "data":true, "unanswered":1})", reply,
                             sizeof reply, "left_emergency_stop", 5, CallKind::kEngagesStop);
                before = 1;
                break;
            case kSixteenServices:
                for (int i = 0; i < 16; ++i)
                    wait_on("s" + std::to_string(i), "{\"service\":\"s" + std::to_string(i) + "\"}", 1000);
                before = 16;
                break;
            case kBlockingMove:
                wait_on("left_movej", R"({"service":"left_movej"})", 100000);
                before = 1;
                break;
            case kLeadingMove:
                // A spin and enough single replies that the move, the only
                // waiter, reads the socket itself while the stop is made.
                zelto_set_reply_spin(handle, 1);
                for (uint32_t i = 0; i < zelto::transport::kHabitReplies; ++i) {
                    send_tcp_command(handle, R"({"service":"warm_up"})", reply, sizeof reply, "warm_up", 1000);
                }
                wait_on("left_movej", R"({"service":"left_movej"})", 100000);
                before = zelto::transport::kHabitReplies + 1;
                break;
        }
        if (!controller.wait_for_requests(before, 2000)) {
            state.SkipWithError("the waits were never sent");
            zelto_disconnect(handle);
            for (std::thread& t : waiting) t.join();
            break;
        }
        const auto called = std::chrono::steady_clock::now();
        std::thread stopper([handle] { zelto_emergency_stop(handle, ZELTO_ARM_LEFT, true); });
        const bool arrived = controller.wait_for_requests(before + 1, 2000);
        int64_t latency = -1;
        for (const Request& r : controller.requests()) {
            if (r.line == kEngage) {
                latency = std::chrono::duration_cast<std::chrono::nanoseconds>(r.received - called).count();
            }
        }
        zelto_disconnect(handle);
        stopper.join();
        for (std::thread& t : waiting) t.join();
        if (!arrived || latency < 0) {
            state.SkipWithError("the stop never arrived");
            break;
        }
        samples.push_back(latency);
    }
    if (samples.empty()) return;
    report_latency(state, samples);
    int64_t most = 0;
    for (int64_t sample : samples) most = std::max(most, sample);
    state.counters["max_us"] = static_cast<double>(most) / 1000.0;
}
BENCHMARK(BM_EmergencyStopLatency)
    ->DenseRange(kNothing, kLeadingMove)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
