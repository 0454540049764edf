// The C++ client layer: its overhead over the flat calls it wraps, and how
// well its fixed-rate loop holds 1 kHz against the simulator.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "fast_controller.h"
#include "measure.h"
#include "zelto/client.hpp"

extern char** environ;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(4);

using zelto::bench::FastController;
using zelto::bench::now_ns;
using zelto::bench::percentile;
namespace zc = zelto::client;

constexpr int kCalls = 20000;
const zc::Joints kJoints = {0, 0.5, 0, 1.2, 0, 0.3, 0};

void ratio_counters(benchmark::State& state, const char* name, std::vector<int64_t>& flat,
                    std::vector<int64_t>& client) {
    const int64_t flat_p50 = percentile(flat, 50), flat_p99 = percentile(flat, 99);
    const int64_t client_p50 = percentile(client, 50), client_p99 = percentile(client, 99);
    state.counters[std::string("flat_") + name + "_p50_us"] = static_cast<double>(flat_p50) / 1000.0;
    state.counters[std::string("flat_") + name + "_p99_us"] = static_cast<double>(flat_p99) / 1000.0;
    state.counters[std::string("client_") + name + "_p50_us"] = static_cast<double>(client_p50) / 1000.0;
    state.counters[std::string("client_") + name + "_p99_us"] = static_cast<double>(client_p99) / 1000.0;
    if (flat_p50 > 0 && flat_p99 > 0) {
        state.counters["x_flat_p50"] = static_cast<double>(client_p50) / static_cast<double>(flat_p50);
        state.counters["x_flat_p99"] = static_cast<double>(client_p99) / static_cast<double>(flat_p99);
    }
}

// Times `flat(robot)` and `client(robot)` call by call in turn on one
// connection to a responder at `address`, so both meet the same moments of a
// noisy machine and their ratio is fair.  `flat` returns false on failure;
// `client` throws.
template <typename Flat, typename Client>
void alternate(benchmark::State& state, const char* address, const char* name, Flat flat, Client client) {
    FastController controller(address);
    std::vector<int64_t> flat_ns, client_ns;
    flat_ns.reserve(kCalls);
    client_ns.reserve(kCalls);
    try {
        zc::Controller robot(address);
        for (auto _ : state) {
            int64_t start = now_ns();
            if (!flat(robot)) {
                state.SkipWithError("flat call failed");
                break;
            }
            flat_ns.push_back(now_ns() - start);
            start = now_ns();
            client(robot);
            client_ns.push_back(now_ns() - start);
        }
        controller.wait_for_lines(2 * static_cast<uint64_t>(kCalls), 5000);
    } catch (const zc::Error& error) {
        state.SkipWithError(error.what());
    }
    zelto_cleanup();
    ratio_counters(state, name, flat_ns, client_ns);
}

// Zeroing: a request whose reply is awaited.
void BM_ClientRoundTrip(benchmark::State& state) {
    alternate(
        state, kAddress[0].c_str(), "set_zero",
        [](zc::Controller& r) { return zelto_set_zero(r.handle(), ZELTO_ARM_LEFT); },
        [](zc::Controller& r) { r.set_zero(zc::Arm::left); });
}
BENCHMARK(BM_ClientRoundTrip)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A joint follow target: send only.  The responder reads every line, so the
// socket never fills.
void BM_ClientFollow(benchmark::State& state) {
    alternate(
        state, kAddress[1].c_str(), "follow",
        [](zc::Controller& r) { return zelto_joint_follow(r.handle(), ZELTO_ARM_LEFT, kJoints.data()); },
        [](zc::Controller& r) { r.joint_follow(zc::Arm::left, kJoints); });
}
BENCHMARK(BM_ClientFollow)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Zeroing with an interrupt check set against the same call without one,
// call by call in turn on two connections to one responder.  The check runs
// at the start of each call and on its controller's watcher thread while the
// call waits; the call itself stays on the caller's thread.
void BM_ClientInterruptCheck(benchmark::State& state) {
    const std::string address = kAddress[3];
    FastController controller(address);
    std::vector<int64_t> plain_ns, checked_ns;
    plain_ns.reserve(kCalls);
    checked_ns.reserve(kCalls);
    try {
        zc::Controller plain(address, true);
        zc::Controller checked(address, true);
        std::atomic<bool> stop{false};
        checked.set_interrupt_check([&stop] { return stop.load(std::memory_order_relaxed); });
        for (auto _ : state) {
            int64_t start = now_ns();
            plain.set_zero(zc::Arm::left);
            plain_ns.push_back(now_ns() - start);
            start = now_ns();
            checked.set_zero(zc::Arm::left);
            checked_ns.push_back(now_ns() - start);
        }
    } catch (const zc::Error& error) {
        state.SkipWithError(error.what());
    }
    zelto_cleanup();
    const int64_t plain_p50 = percentile(plain_ns, 50), plain_p99 = percentile(plain_ns, 99);
    const int64_t checked_p50 = percentile(checked_ns, 50), checked_p99 = percentile(checked_ns, 99);
    state.counters["plain_p50_us"] = static_cast<double>(plain_p50) / 1000.0;
    state.counters["checked_p50_us"] = static_cast<double>(checked_p50) / 1000.0;
    if (plain_p50 > 0 && plain_p99 > 0) {
        state.counters["x_plain_p50"] = static_cast<double>(checked_p50) / static_cast<double>(plain_p50);
        state.counters["x_plain_p99"] = static_cast<double>(checked_p99) / static_cast<double>(plain_p99);
    }
}
BENCHMARK(BM_ClientInterruptCheck)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Period deviation over the stats of a 1 kHz loop's tick starts.
void period_counters(benchmark::State& state, std::vector<int64_t>& deviation, std::vector<int64_t>& lateness) {
    state.counters["period_dev_p50_us"] = static_cast<double>(percentile(deviation, 50)) / 1000.0;
    state.counters["period_dev_p99_us"] = static_cast<double>(percentile(deviation, 99)) / 1000.0;
    state.counters["period_dev_max_us"] = static_cast<double>(percentile(deviation, 100)) / 1000.0;
    state.counters["late_p99_us"] = static_cast<double>(percentile(lateness, 99)) / 1000.0;
}

constexpr int64_t kPeriodNs = 1000000;
constexpr auto kLoopRun = std::chrono::seconds(5);

// The floor of BM_LoopPeriod: the same absolute-deadline sleeps at 1 kHz
// with nothing else, i.e. what this machine's scheduler allows.
void BM_SleepFloor(benchmark::State& state) {
    std::vector<int64_t> deviation, lateness;
    deviation.reserve(6000);
    lateness.reserve(6000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int64_t previous = 0;
        for (int64_t i = 1; i <= kLoopRun / std::chrono::nanoseconds(kPeriodNs); ++i) {
            const auto deadline = start + std::chrono::nanoseconds(kPeriodNs * i);
            zc::Controller::sleep_absolute(deadline);
            const int64_t now = now_ns();
            lateness.push_back(
                now - std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
            if (previous != 0) deviation.push_back(std::llabs(now - previous - kPeriodNs));
            previous = now;
        }
    }
    period_counters(state, deviation, lateness);
}
BENCHMARK(BM_SleepFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef ZELTO_SIM_PATH
// A simulator child process on its own address, stopped on destruction.
class Simulator {
public:
    explicit Simulator(const char* address) {
        std::vector<std::string> args = {ZELTO_SIM_PATH, "--address", address};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZELTO_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The controller is another machine: when the benchmark is pinned,
        // the simulator runs on the other processors, not on the loop's.
        cpu_set_t mine, others;
        CPU_ZERO(&others);
        if (pid_ > 0 && sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_COUNT(&mine) == 1) {
            for (int cpu = 0; cpu < CPU_SETSIZE && cpu < static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); ++cpu) {
                if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
            }
            if (CPU_COUNT(&others) > 0) sched_setaffinity(pid_, sizeof others, &others);
        }
        for (int i = 0; i < 100 && pid_ > 0 && !listening(address); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Simulator() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }

private:
    static bool listening(const char* address) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ZELTO_COMMAND_PORT);
        inet_pton(AF_INET, address, &to.sin_addr);
        const bool up = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return up;
    }
    pid_t pid_ = -1;
};

// run_at_rate() at 1 kHz for 5 s, streaming joint follow targets to the
// simulator: how far each period between two ticks' starts strays from 1 ms,
// and how late each tick starts after its deadline.
void BM_LoopPeriod(benchmark::State& state) {
    constexpr double kRate = 1000.0;
    Simulator sim(kAddress[2].c_str());
    if (!sim.ok()) {
        state.SkipWithError("no simulator");
        return;
    }
    std::vector<int64_t> deviation, lateness;
    zc::LoopReport report;
    try {
        zc::Controller robot(kAddress[2].c_str());
        robot.wait_for_state(std::chrono::seconds(2));
        robot.enable(zc::Arm::left);
        zc::Joints hold{};
        const zc::State start = robot.state();
        std::copy(std::begin(start.left.positions), std::end(start.left.positions), hold.begin());
        for (auto _ : state) {
            deviation.clear();
            lateness.clear();
            deviation.reserve(6000);
            lateness.reserve(6000);
            int64_t previous = 0;
            zc::LoopOptions options;
            options.duration = kLoopRun;
            report = zc::run_at_rate(
                robot, kRate,
                [&](const zc::Tick& tick) {
                    const int64_t now = now_ns();
                    lateness.push_back(
                        now -
                        std::chrono::duration_cast<std::chrono::nanoseconds>(tick.deadline.time_since_epoch()).count());
                    if (previous != 0) deviation.push_back(std::llabs(now - previous - kPeriodNs));
                    previous = now;
                    hold[0] = 0.001 * static_cast<double>(tick.index % 100);
                    robot.joint_follow(zc::Arm::left, hold);
                },
                options);
        }
        if (!report.ok()) state.SkipWithError(report.reason.c_str());
    } catch (const zc::Error& error) {
        state.SkipWithError(error.what());
    }
    zelto_cleanup();
    period_counters(state, deviation, lateness);
    state.counters["ticks"] = static_cast<double>(report.ticks);
    state.counters["overruns"] = static_cast<double>(report.overruns);
}
BENCHMARK(BM_LoopPeriod)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
