// What the state relay between processes costs.
//
//   relay_bench [benchmark flags]
//
// 1. Latency from the controller's send to a listener's call in this
//    process, p50/p99/max: relayed (a reader started later holds the port)
//    beside direct (this process holds it).
// 2. The holder's CPU time per relayed datagram per reader, for 1, 4 and 16
//    readers (separate processes), over the holder's CPU time without readers.
//
// Readers are this program again ("relay_bench --reader ADDRESS"): they
// count states until their standard input closes.  Run it pinned
// (taskset -c N,M) and unpinned and compare within a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fast_controller.h"
#include "measure.h"
#include "test_address.h"
#include "zelto_api.h"
#include "zelto_state_listener.h"

extern char** environ;

namespace {

using zelto::bench::now_ns;

constexpr int kLatencySamples = 3000;  // at 1 kHz
constexpr int kCpuDatagrams = 10000;   // at 5 kHz
std::string g_self;

int reader_main(const char* address) {
    zelto_handle_t* h = zelto_init(address);
    std::atomic<long> states{0};
    if (h == nullptr || zelto_add_state_listener(
                            h,
                            [](zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t*, int64_t, void* user) {
                                ++*static_cast<std::atomic<long>*>(user);
                            },
                            &states) == 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {}
    zelto_cleanup();
    return 0;
}

class Child {
public:
    explicit Child(const std::string& address) {
        int in[2], out[2];
        // Close-on-exec, so no later reader keeps this one's input open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(g_self.c_str()), const_cast<char*>("--reader"),
                        const_cast<char*>(address.c_str()), nullptr};
        if (posix_spawn(&pid_, g_self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (stdout_ >= 0) close(stdout_);
    }
    bool ready() const {
        pollfd p{stdout_, POLLIN, 0};
        char text[16] = {};
        return poll(&p, 1, 10000) == 1 && read(stdout_, text, sizeof text - 1) > 0 &&
               std::strncmp(text, "ready", 5) == 0;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

struct Latencies {
    std::vector<int64_t> sent = std::vector<int64_t>(kLatencySamples + 1, 0);
    std::vector<int64_t> delivered = std::vector<int64_t>(kLatencySamples + 1, 0);
};

void on_state(zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t* state, int64_t, void* user) {
    Latencies* l = static_cast<Latencies*>(user);
    if (state->timestamp >= 1 && state->timestamp <= static_cast<uint64_t>(kLatencySamples)) {
        l->delivered[state->timestamp] = now_ns();
    }
}

std::string datagram(uint64_t t) {
    return "{\"timestamp\":" + std::to_string(t) +
           ",\"left\":{\"joints\":{\"positions\":[0.1,0.2,0.3,0.4,0.5,0.6,0.7]}}}";
}

// Sends `count` datagrams at `rate_hz` on absolute deadlines, stamping each send.
void stream(zelto::bench::FastController& fc, int count, double rate_hz, std::vector<int64_t>* sent) {
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_hz));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
        std::this_thread::sleep_until(start + period * i);
        const std::string text = datagram(static_cast<uint64_t>(i));
        if (sent != nullptr) (*sent)[static_cast<size_t>(i)] = now_ns();
        fc.send_state(text.data(), text.size());
    }
}

void report_latency(const char* what, Latencies& l, int64_t* p50, int64_t* p99, int64_t* max) {
    std::vector<int64_t> samples;
    for (int i = 1; i <= kLatencySamples; ++i) {
        if (l.delivered[static_cast<size_t>(i)] != 0) {
            samples.push_back(l.delivered[static_cast<size_t>(i)] - l.sent[static_cast<size_t>(i)]);
        }
    }
    if (samples.empty()) {
        std::fprintf(stderr, "%-10s no datagram arrived\n", what);
        return;
    }
    *p50 = zelto::bench::percentile(samples, 50);
    *p99 = zelto::bench::percentile(samples, 99);
    *max = zelto::bench::percentile(samples, 100);
    std::fprintf(stderr, "%-10s %5zu of %d  p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", what, samples.size(),
                 kLatencySamples, *p50 / 1e3, *p99 / 1e3, *max / 1e3);
}

// Whether this process's socket is the one the system hands the port's
// datagrams to: the first entry of the port in the system's table.
bool holds_port() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, ":22B8") != 0) continue;
        const std::string wanted = "socket:[" + inode + "]";
        for (int fd = 0; fd < 1024; ++fd) {
            char target[64] = {};
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && wanted == target) return true;
        }
        return false;
    }
    return false;
}

// CPU time of this process's state thread so far.
double state_thread_cpu_s() { return zelto::bench::usage_of_threads({"zelto-state-rx"}).cpu_ns / 1e9; }

// CPU time of this process's state thread (holding the port) while it receives
// kCpuDatagrams with `readers` reader processes beside it.
double holder_cpu(const std::string& address, zelto::bench::FastController& fc, int readers, bool* held) {
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < readers; ++i) {
        children.push_back(std::make_unique<Child>(address));
        if (!children.back()->ready()) std::fprintf(stderr, "relay_bench: reader %d did not start\n", i);
    }
    zelto_handle_t* h = zelto_init(address.c_str());  // bound last: this process holds the port
    if (h == nullptr || !fc.wait_for_hello(5000)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = state_thread_cpu_s();
    stream(fc, kCpuDatagrams, 5000, nullptr);
    // A reader that heard nothing for 100 ms (this process descheduled that
    // long) takes the port over; such a run measures something else.
    *held = holds_port();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double used = state_thread_cpu_s() - before;
    zelto_cleanup();
    children.clear();
    return used;
}

// Relayed and direct latency, alternating in one run; counters in µs.
void BM_RelayLatency(benchmark::State& state) {
    const std::string address = zelto::testing::test_address();
    zelto::bench::FastController fc(address);
    if (!fc.ok()) return state.SkipWithError("cannot open the controller");
    int64_t relayed50 = 0, relayed99 = 0, relayed_max = 0, direct50 = 0, direct99 = 0, direct_max = 0;
    for (auto _ : state) {
        zelto_handle_t* h = zelto_init(address.c_str());
        Latencies relayed, direct;
        int listener = zelto_add_state_listener(h, on_state, &relayed);
        {
            Child holder(address);  // bound after this process: it holds the port
            if (!holder.ready() || !fc.wait_for_hello(5000)) return state.SkipWithError("no reader");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stream(fc, kLatencySamples, 1000, &relayed.sent);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        zelto_remove_state_listener(h, listener);
        // The holder gone, this process's socket takes the datagrams.
        listener = zelto_add_state_listener(h, on_state, &direct);
        stream(fc, kLatencySamples, 1000, &direct.sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        zelto_remove_state_listener(h, listener);
        report_latency("relayed", relayed, &relayed50, &relayed99, &relayed_max);
        report_latency("direct", direct, &direct50, &direct99, &direct_max);
        zelto_cleanup();
    }
    state.counters["relayed_p50_us"] = relayed50 / 1e3;
    state.counters["relayed_p99_us"] = relayed99 / 1e3;
    state.counters["relayed_max_us"] = relayed_max / 1e3;
    state.counters["direct_p50_us"] = direct50 / 1e3;
    state.counters["direct_p99_us"] = direct99 / 1e3;
    state.counters["direct_max_us"] = direct_max / 1e3;
    state.counters["extra_p50_us"] = (relayed50 - direct50) / 1e3;
    state.counters["extra_p99_us"] = (relayed99 - direct99) / 1e3;
    // Silence after a stream makes every process bind the port anew for a
    // while (the take-over): let that window pass before the next benchmark.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
}
BENCHMARK(BM_RelayLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The holder's state-thread CPU per datagram with N readers beside it, over
// the same without readers.
void BM_RelayHolderCpu(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const std::string address = zelto::testing::test_address();
    zelto::bench::FastController fc(address);
    if (!fc.ok()) return state.SkipWithError("cannot open the controller");
    double alone = 0, used = 0;
    bool held_alone = false, held = false;
    for (auto _ : state) {
        alone = holder_cpu(address, fc, 0, &held_alone);
        used = holder_cpu(address, fc, readers, &held);
    }
    state.counters["held_the_port"] = held_alone && held ? 1 : 0;
    state.counters["alone_us_per_datagram"] = alone / kCpuDatagrams * 1e6;
    state.counters["us_per_datagram"] = used / kCpuDatagrams * 1e6;
    state.counters["us_per_datagram_per_reader"] = (used - alone) / kCpuDatagrams / readers * 1e6;
}
BENCHMARK(BM_RelayHolderCpu)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--reader") == 0) return reader_main(argv[2]);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    g_self = self;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
