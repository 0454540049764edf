// The command path and the connection record against their physical floors,
// each reported as a ratio measured within one run: floor and library take
// turns in blocks, so both meet the same moments of a loaded machine.
//
//   BM_ThreadsSameCall/T       T threads, one handle, one service; floor: T
//                              plain sockets doing the same ping-pong
//   BM_ThreadsDifferentCalls/T T threads, one handle, T different services
//                              (one per thread, at most 8 names); same floor
//   BM_SeparateHandles         one thread per handle, as many handles as may
//                              be open (5); floor: as many plain sockets
//   BM_FollowRatio             follow targets through zelto_joint_follow
//                              beside the same bytes sent on a plain socket
//   BM_IdleConnectionMemory    resident memory an idle connection adds
//
// The responder gives every connection a thread of its own, so the floor of
// T sockets is bounded by this machine, not by one answering thread.
// Throughput ratios above 1 are better than the floor; latency ratios below.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/follow_text.h"
#include "fast_controller.h"
#include "measure.h"
#include "plain_client.h"
#include "test_address.h"
#include "transport/command_channel.h"
#include "zelto_api.h"
#include "zelto_command_only.h"

using zelto::bench::connect_plain;
using zelto::bench::FastController;
using zelto::bench::now_ns;
using zelto::bench::percentile;
using zelto::bench::raw_round_trip;

namespace {

const std::vector<std::string> kAddress = zelto::testing::test_addresses(8);

constexpr int kReplyCapacity = 1024;
constexpr int kTimeoutMs = 1000;
constexpr int kCallsPerBlock = 6000;  // over all threads of one block
constexpr int kBlocks = 3;            // of each side, alternating
const char* const kServices[] = {"left_set_zero",        "right_set_zero",     "left_enable_arm",
                                 "right_enable_arm",     "left_clear_error",   "right_clear_error",
                                 "left_get_joint_limit", "get_controller_info"};
constexpr int kServiceCount = sizeof kServices / sizeof kServices[0];

std::string name_only(const char* service) { return std::string("{\"service\":\"") + service + "\"}"; }

// What one side's blocks add up to.
struct Tally {
    std::vector<int64_t> latencies;
    int64_t wall_ns = 0;
    int64_t calls = 0;
    int64_t failures = 0;

    double per_second() const {
        return wall_ns > 0 ? static_cast<double>(calls) * 1e9 / static_cast<double>(wall_ns) : 0;
    }
};

// Runs `threads` threads that each make `calls_each` calls of `call(thread)`
// (true on success), all released at once; adds the block to `tally`.
void run_block(int threads, int calls_each, const std::function<bool(int)>& call, Tally& tally) {
    std::vector<std::vector<int64_t>> samples(static_cast<size_t>(threads));
    std::atomic<int64_t> failures{0};
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    int ready = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<int64_t>& mine = samples[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(calls_each));
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                go.notify_all();
                go.wait(lock, [&] { return released; });
            }
            for (int i = 0; i < calls_each; ++i) {
                const int64_t start = now_ns();
                if (!call(t)) {
                    failures.fetch_add(1);
                    continue;
                }
                mine.push_back(now_ns() - start);
            }
        });
    }
    int64_t start = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return ready == threads; });
        released = true;
        start = now_ns();
    }
    go.notify_all();
    for (std::thread& worker : workers) worker.join();
    tally.wall_ns += now_ns() - start;
    for (const auto& mine : samples) {
        tally.latencies.insert(tally.latencies.end(), mine.begin(), mine.end());
        tally.calls += static_cast<int64_t>(mine.size());
    }
    tally.failures += failures.load();
}

// Library and floor blocks in turn; reports both and their ratios.
void compare(benchmark::State& state, int threads, const std::function<bool(int)>& library,
             const std::function<bool(int)>& floor) {
    Tally lib;
    Tally raw;
    const int calls_each = std::max(1, kCallsPerBlock / threads);
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            run_block(threads, calls_each, floor, raw);
            run_block(threads, calls_each, library, lib);
        }
    }
    // A failed call (a time-out) is counted, not timed: it shows up here
    // and in the rate, never as a fast sample.
    state.counters["failed"] = static_cast<double>(lib.failures);
    if (raw.failures > 0) {
        state.SkipWithError("the floor's plain sockets failed");
        return;
    }
    const double lib_p50 = static_cast<double>(percentile(lib.latencies, 50));
    const double lib_p99 = static_cast<double>(percentile(lib.latencies, 99));
    const double raw_p50 = static_cast<double>(percentile(raw.latencies, 50));
    const double raw_p99 = static_cast<double>(percentile(raw.latencies, 99));
    state.counters["calls_per_s"] = lib.per_second();
    state.counters["floor_calls_per_s"] = raw.per_second();
    state.counters["p99_us"] = lib_p99 / 1000.0;
    state.counters["floor_p99_us"] = raw_p99 / 1000.0;
    if (raw.per_second() > 0) state.counters["x_floor_rate"] = lib.per_second() / raw.per_second();
    if (raw_p50 > 0) state.counters["x_floor_p50"] = lib_p50 / raw_p50;
    if (raw_p99 > 0) state.counters["x_floor_p99"] = lib_p99 / raw_p99;
}

// Plain sockets for the floor, one per thread, closed with it.
class PlainSockets {
public:
    PlainSockets(const std::string& address, int count) {
        for (int i = 0; i < count; ++i) fds_.push_back(connect_plain(address));
    }
    ~PlainSockets() {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    PlainSockets(const PlainSockets&) = delete;
    PlainSockets& operator=(const PlainSockets&) = delete;
    bool ok() const {
        return std::none_of(fds_.begin(), fds_.end(), [](int fd) { return fd < 0; });
    }
    int operator[](int i) const { return fds_[static_cast<size_t>(i)]; }

private:
    std::vector<int> fds_;
};

// T threads on one handle: all calling one service, or one service each.
void threads_on_one_handle(benchmark::State& state, bool different) {
    const int threads = static_cast<int>(state.range(0));
    FastController controller(kAddress[0], true);
    zelto_handle_t* handle = zelto_init_command_only(kAddress[0].c_str());
    PlainSockets plain(kAddress[0], threads);
    if (!controller.ok() || handle == nullptr || !plain.ok()) {
        zelto_cleanup();
        state.SkipWithError("no connection");
        return;
    }
    std::vector<std::string> requests;
    std::vector<std::string> lines;
    for (int t = 0; t < threads; ++t) {
        const char* service = kServices[different ? t % kServiceCount : 0];
        requests.push_back(name_only(service));
        lines.push_back(requests.back() + "\n");
    }
    compare(
        state, threads,
        [&](int t) {
            char reply[kReplyCapacity];
            const char* service = kServices[different ? t % kServiceCount : 0];
            return send_tcp_command(handle, requests[static_cast<size_t>(t)].c_str(), reply, sizeof reply, service,
                                    kTimeoutMs);
        },
        [&](int t) { return raw_round_trip(plain[t], lines[static_cast<size_t>(t)]); });
    zelto_cleanup();
}

// 1, 4, 8 and 16 threads, each count one run of its blocks.
void thread_counts(benchmark::internal::Benchmark* bench) {
    for (const int threads : {1, 4, 8, 16}) bench->Arg(threads);
    bench->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_ThreadsSameCall(benchmark::State& state) { threads_on_one_handle(state, false); }
BENCHMARK(BM_ThreadsSameCall)->Apply(thread_counts);

void BM_ThreadsDifferentCalls(benchmark::State& state) { threads_on_one_handle(state, true); }
BENCHMARK(BM_ThreadsDifferentCalls)->Apply(thread_counts);

// One thread per handle, as many handles as may be open at once.
void BM_SeparateHandles(benchmark::State& state) {
    constexpr int kHandles = ZELTO_MAX_CONNECTIONS;
    FastController controller(kAddress[1], true);
    std::vector<zelto_handle_t*> handles;
    for (int i = 0; i < kHandles; ++i) handles.push_back(zelto_init_command_only(kAddress[1].c_str()));
    PlainSockets plain(kAddress[1], kHandles);
    if (!controller.ok() || !plain.ok() || std::count(handles.begin(), handles.end(), nullptr) > 0) {
        zelto_cleanup();
        state.SkipWithError("no connection");
        return;
    }
    const std::string request = name_only(kServices[0]);
    const std::string line = request + "\n";
    compare(
        state, kHandles,
        [&](int t) {
            char reply[kReplyCapacity];
            return send_tcp_command(handles[static_cast<size_t>(t)], request.c_str(), reply, sizeof reply, kServices[0],
                                    kTimeoutMs);
        },
        [&](int t) { return raw_round_trip(plain[t], line); });
    zelto_cleanup();
}
BENCHMARK(BM_SeparateHandles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Follow targets in alternating blocks: through the library; the same line
// printed by the same printer and sent on a plain socket, as an application
// with a socket of its own would (the floor); and the same bytes printed
// beforehand.  The rate of each side counts its blocks' time; the
// controller reads everything before a block ends.  Lines printed
// beforehand can outrun the responder, which then never sleeps, while any
// per-target work on top lets it sleep and costs the sender a wake-up of
// it per target: the preprinted rate is shown, not used as the floor.
void BM_FollowRatio(benchmark::State& state) {
    constexpr int kBlock = 20000;
    constexpr int kFollowBlocks = 5;
    constexpr int kDistinct = 1000;
    FastController controller(kAddress[2]);
    zelto_handle_t* handle = zelto_init_command_only(kAddress[2].c_str());
    const int fd = connect_plain(kAddress[2]);
    if (!controller.ok() || handle == nullptr || fd < 0) {
        zelto_cleanup();
        if (fd >= 0) close(fd);
        state.SkipWithError("no connection");
        return;
    }
    double joints[ZELTO_JOINTS_PER_ARM] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    std::vector<std::string> lines;
    for (int i = 0; i < kDistinct; ++i) {
        char line[512];
        joints[0] = static_cast<double>(i) * 0.001;
        size_t length = zelto::codec::print_joint_follow(line, sizeof line - 1, "left_joint_follow", joints);
        line[length++] = '\n';
        lines.emplace_back(line, length);
    }
    const std::function<bool(int)> sides[] = {
        [&](int i) {  // the floor: printed, then sent
            char line[512];
            joints[0] = static_cast<double>(i % kDistinct) * 0.001;
            size_t length = zelto::codec::print_joint_follow(line, sizeof line - 1, "left_joint_follow", joints);
            line[length++] = '\n';
            return send(fd, line, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
        },
        [&](int i) {
            joints[0] = static_cast<double>(i % kDistinct) * 0.001;
            return zelto_joint_follow(handle, ZELTO_ARM_LEFT, joints);
        },
        [&](int i) {
            const std::string& line = lines[static_cast<size_t>(i % kDistinct)];
            return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        },
    };
    int64_t side_ns[3] = {};
    uint64_t expected = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int block = 0; block < kFollowBlocks && ok; ++block) {
            for (int side = 0; side < 3 && ok; ++side) {
                const int64_t start = now_ns();
                for (int i = 0; i < kBlock && ok; ++i) ok = sides[side](i);
                expected += kBlock;
                ok = ok && controller.wait_for_lines(expected, 10000);
                side_ns[side] += now_ns() - start;
            }
        }
    }
    close(fd);
    zelto_cleanup();
    if (!ok) {
        state.SkipWithError("a target was not sent or not read");
        return;
    }
    const double targets = static_cast<double>(kBlock) * kFollowBlocks;
    const auto rate = [targets](int64_t ns) { return targets * 1e9 / static_cast<double>(ns); };
    state.counters["targets_per_s"] = rate(side_ns[1]);
    state.counters["floor_targets_per_s"] = rate(side_ns[0]);
    state.counters["preprinted_targets_per_s"] = rate(side_ns[2]);
    state.counters["x_floor_rate"] = static_cast<double>(side_ns[0]) / static_cast<double>(side_ns[1]);
    state.counters["extra_us_per_target"] = static_cast<double>(side_ns[1] - side_ns[0]) / targets / 1000.0;
}
BENCHMARK(BM_FollowRatio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident set of this process in kilobytes.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory that opening idle connections adds, per connection: the
// first connection (which also starts the receive threads) opens before the
// first reading, the others between the readings.  With state sockets, as
// zelto_init opens them.
void BM_IdleConnectionMemory(benchmark::State& state) {
    constexpr int kMeasured = ZELTO_MAX_CONNECTIONS - 1;
    std::vector<std::unique_ptr<FastController>> controllers;
    for (int i = 0; i <= kMeasured; ++i) controllers.push_back(std::make_unique<FastController>(kAddress[3 + i]));
    long before = 0;
    long after = 0;
    int opened = 0;
    for (auto _ : state) {
        opened += zelto_init(kAddress[3].c_str()) != nullptr ? 1 : 0;
        usleep(50 * 1000);  // the receive threads settled
        before = resident_kb();
        for (int i = 1; i <= kMeasured; ++i) opened += zelto_init(kAddress[3 + i].c_str()) != nullptr ? 1 : 0;
        usleep(50 * 1000);
        after = resident_kb();
    }
    zelto_cleanup();
    if (opened != kMeasured + 1) {
        state.SkipWithError("the connections did not open");
        return;
    }
    state.counters["kb_per_connection"] = static_cast<double>(after - before) / kMeasured;
    state.counters["bytes_of_record"] = static_cast<double>(sizeof(HandleRecord) + sizeof(ResponseMailbox));
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
