// How well a 1 kHz follow loop holds its period on a busy machine, with and
// without the rate loop's real-time options, beside a bare SCHED_FIFO
// clock_nanosleep loop on the same CPU in the same run; and what recording
// 40 state fields costs per state.
//
//   realtime_loop_bench [--seconds S] [--cpu N] [--busy N]
//
// The machine is kept busy by N spinning threads (default: one per CPU) at
// normal priority, never real-time, so they cannot starve the box.  Every
// phase lasts S seconds (default 10) and an alarm ends the whole run if it
// overstays.  Prints one table row per loop: period deviation |period - 1 ms|
// at p50, p99 and max, overruns, and what the real-time options got.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "counting_new.h"  // counts allocations inside the recording's listener
#include "fast_controller.h"
#include "measure.h"
#include "test_address.h"
#include "zelto/client.hpp"

namespace {

namespace zc = zelto::client;
using zelto::bench::FastController;
using zelto::bench::now_ns;
using zelto::bench::percentile;
using zelto::testing::g_allocations;
using zelto::testing::t_counting;

// Runs four timed loops one after another under the load of spinning threads, then measures the
// recording once the spinners have stopped. Each loop gathers wake-up times in a worker thread,
// and summarise turns them into a Row that main prints as soon as the loop ends. bare_loop sets
// the reference, and layer_loop runs three times with different RealtimeOptions against the same
// controller. The controller has to be serving, and the library's hello received, before the first
// loop starts.
constexpr int64_t kPeriodNs = 1000000;  // 1 kHz
// Used by the bare loop and by the options alike, so both ask for the same priority.
constexpr int kPriority = 80;

// Times stay in nanoseconds here; print converts them to microseconds.
struct Row {
    std::string loop;
    int64_t p50_ns = 0, p99_ns = 0, max_ns = 0;
    uint64_t ticks = 0, overruns = 0;
    std::string realtime;
};

// |period - 1 ms| of consecutive wake-ups.
Row summarise(const std::string& name, const std::vector<int64_t>& wakes, uint64_t overruns, std::string realtime) {
    std::vector<int64_t> deviations;
    deviations.reserve(wakes.size());
    // N wake-ups give N - 1 periods. Wakes at 0, 1,030,000 and 2,000,000 ns give 30,000 twice: one
    // late wake makes its own period long and the next one short.
    for (size_t i = 1; i < wakes.size(); ++i) deviations.push_back(std::llabs(wakes[i] - wakes[i - 1] - kPeriodNs));
    Row row;
    row.loop = name;
    row.ticks = wakes.size();
    row.overruns = overruns;
    row.realtime = std::move(realtime);
    // max_element on an empty vector returns end(), which must not be dereferenced; fewer than two
    // wakes therefore report 0.
    row.max_ns = deviations.empty() ? 0 : *std::max_element(deviations.begin(), deviations.end());
    row.p50_ns = percentile(deviations, 50);
    row.p99_ns = percentile(deviations, 99);
    return row;
}

// The baseline: SCHED_FIFO on `cpu`, absolute clock_nanosleep, nothing else.
Row bare_loop(int cpu, double seconds) {
    // Written by the worker and read only after join, so it needs no lock.
    Row row;
    std::thread worker([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_param param{};
        param.sched_priority = kPriority;
        // A refusal of pinning or priority does not stop the loop; it runs with what it got, and
        // the row's last column says so.
        const bool pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
        const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        const size_t ticks = static_cast<size_t>(seconds * 1000);
        std::vector<int64_t> wakes;
        // Reserved in full so that push_back never allocates inside the timed loop.
        wakes.reserve(ticks);
        uint64_t overruns = 0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (size_t i = 0; i < ticks; ++i) {
            next.tv_nsec += kPeriodNs;
            // Carries into the seconds: 999,500,000 + 1,000,000 becomes 500,000 ns of the next
            // second. One subtraction is enough because the period is shorter than a second.
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            // The error comes back as the return value, not in errno. As the deadline is absolute,
            // sleeping again after a signal does not lengthen the period.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
            const int64_t now = now_ns();
            wakes.push_back(now);
            // An overrun is a wake more than a whole period past its deadline: due at 5.0 ms, 6.2
            // ms counts and 5.9 ms does not. Deadlines stay on the original grid, so after a long
            // delay the following sleeps return at once until the loop has caught up.
            if (now - (static_cast<int64_t>(next.tv_sec) * 1000000000 + next.tv_nsec) > kPeriodNs) ++overruns;
        }
        row = summarise("bare SCHED_FIFO clock_nanosleep", wakes, overruns,
                        std::string(fifo ? "SCHED_FIFO " + std::to_string(kPriority) : "SCHED_FIFO refused") +
                            (pinned ? ", CPU " + std::to_string(cpu) : ", not pinned"));
    });
    worker.join();
    return row;
}

// run_at_rate at 1 kHz sending a joint follow target each tick.
Row layer_loop(zc::Controller& robot, const std::string& name, const zc::RealtimeOptions& realtime, double seconds) {
    Row row;
    std::thread worker([&] {  // a thread of its own, so that nothing it is granted outlives it
        std::vector<int64_t> wakes;
        // The 16 spare entries leave room for a few extra ticks without an allocation in the loop.
        wakes.reserve(static_cast<size_t>(seconds * 1000) + 16);
        zc::LoopOptions options;
        options.duration = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
        options.realtime = realtime;
        const zc::Joints joints = {0, 0.5, 0, 1.2, 0, 0.3, 0};
        const zc::LoopReport report = zc::run_at_rate(
            robot, 1000.0,
            [&](const zc::Tick&) {
                // Stamped before the send, so the cost of joint_follow is not part of this tick's
                // wake-up time.
                wakes.push_back(now_ns());
                robot.joint_follow(zc::Arm::left, joints);
            },
            options);
        std::string granted = realtime.any() ? report.realtime.summary() : "none asked";
        // The summary may span several lines, while a table row has to stay on one.
        for (char& c : granted) c = c == '\n' ? ';' : c;
        // A loop that ended early still gets its row, with the reason beside figures that cover
        // fewer ticks.
        if (!report.ok()) granted += " [loop ended: " + report.reason + "]";
        row = summarise(name, wakes, report.overruns, granted);
    });
    worker.join();
    return row;
}

// What the Recording's listener costs per state with 40 columns, timed and
// counted for allocations by listeners registered around it.
void recording_cost(FastController& controller, zc::Controller& robot, double seconds) {
    // Both listeners reach this through their user pointer: before leaves the start time and the
    // allocation count, and after turns them into differences.
    struct Probe {
        int64_t start = 0;
        std::vector<int64_t> costs;
        uint64_t allocations_before = 0;
        uint64_t allocations = 0;
    } probe;
    probe.costs.reserve(static_cast<size_t>(seconds * 1000) + 16);
    auto before = [](zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t*, int64_t, void* user) {
        auto* p = static_cast<Probe*>(user);
        p->allocations_before = g_allocations.load();
        t_counting = true;
        // Read last, so that the probe's own bookkeeping stays out of the measured time.
        p->start = now_ns();
    };
    auto after = [](zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t*, int64_t, void* user) {
        auto* p = static_cast<Probe*>(user);
        // Taken first, for the same reason as the start time is taken last.
        const int64_t end = now_ns();
        t_counting = false;
        p->allocations += g_allocations.load() - p->allocations_before;
        // Samples beyond the reserved room are dropped, so the probe does not grow its vector
        // inside a listener.
        if (p->costs.size() < p->costs.capacity()) p->costs.push_back(end - p->start);
    };
    // The order of registration matters: before, then the Recording, then after. The measurement
    // relies on listeners being called in the order they were added.
    const int first = zelto_add_state_listener(robot.handle(), before, &probe);
    zc::RecordOptions options;
    // 40 columns: 14 positions, 14 velocities, 6 of the tool positions and 6 of the tool angles.
    options.fields = {"positions", "velocities", "tool_position", "tool_euler"};
    // Room for 1000 states more than the 1 kHz stream should bring, which keeps growth of the
    // storage out of the measured cost.
    options.reserve = static_cast<size_t>(seconds * 1000) + 1000;
    zc::Recording recording(robot, options);
    const int last = zelto_add_state_listener(robot.handle(), after, &probe);
    std::string state =
        "{\"timestamp\":1,\"left\":{\"joints\":{\"positions\":[0,0.5,0,1.2,0,0.3,0],"
        "\"velocities\":[0,0,0,0,0,0,0],\"efforts\":[1,1,1,1,1,1,1]},\"position\":{\"x\":0.3,\"y\":0,"
        "\"z\":0.5},\"orientation\":{\"x\":0,\"y\":0,\"z\":0,\"w\":1}},\"right\":{\"joints\":{"
        "\"positions\":[0,0.5,0,1.2,0,0.3,0],\"velocities\":[0,0,0,0,0,0,0]},\"position\":{\"x\":0.3,"
        "\"y\":0,\"z\":0.5}}}";
    const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
    auto next = std::chrono::steady_clock::now();
    while (now_ns() < end) {
        controller.send_state(state.data(), state.size());
        // Advancing a fixed deadline, rather than sleeping 1 ms after each send, keeps the send
        // time from adding to the period.
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    // Gives the last states sent time to arrive before the recording stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recording.stop();
    // Both listeners hold the address of the local probe, so they are removed before this function
    // returns.
    zelto_remove_state_listener(robot.handle(), first);
    zelto_remove_state_listener(robot.handle(), last);
    const size_t columns = recording.field_columns().size();
    const size_t rows = recording.rows();
    std::printf(
        "\nrecording %zu fields at 1 kHz: %zu states, cost per state p50 %.2f us, p99 %.2f us, max %.2f us; "
        "%llu allocations in %zu states\n",
        columns, rows, static_cast<double>(percentile(probe.costs, 50)) / 1000.0,
        static_cast<double>(percentile(probe.costs, 99)) / 1000.0,
        probe.costs.empty() ? 0.0
                            : static_cast<double>(*std::max_element(probe.costs.begin(), probe.costs.end())) / 1000.0,
        static_cast<unsigned long long>(probe.allocations), probe.costs.size());
}

void print(const Row& row) {
    std::printf("| %-40s | %8.1f | %8.1f | %9.1f | %6llu | %8llu | %s |\n", row.loop.c_str(),
                static_cast<double>(row.p50_ns) / 1000.0, static_cast<double>(row.p99_ns) / 1000.0,
                static_cast<double>(row.max_ns) / 1000.0, static_cast<unsigned long long>(row.ticks),
                static_cast<unsigned long long>(row.overruns), row.realtime.c_str());
    // Shows each row as its phase ends; rows left in the buffer would be lost if the alarm killed
    // the process.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    cpu_set_t allowed;
    // Starting from the allowed set keeps the default CPU one this process may be pinned to: with
    // CPUs 2 and 3 allowed, the choice is 3.
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) cpu = CPU_ISSET(c, &allowed) ? c : cpu;  // the last one allowed
    // May be 0 when the count is unknown; the run then has no spinners unless --busy is given.
    int busy = static_cast<int>(std::thread::hardware_concurrency());
    // Arguments are read in pairs, so a last flag without a value is ignored, as is an unknown
    // flag together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // atof gives 0 for text that is not a number, which the clamp turns into 0.5 s.
        if (flag == "--seconds") seconds = std::clamp(std::atof(argv[i + 1]), 0.5, 60.0);
        if (flag == "--cpu") cpu = std::atoi(argv[i + 1]);
        if (flag == "--busy") busy = std::clamp(std::atoi(argv[i + 1]), 0, 256);
    }
    // Four phases and the recording; the alarm's default action ends the process.
    alarm(static_cast<unsigned>(seconds * 6 + 60));

    const std::string address = zelto::testing::test_address();
    FastController controller(address);
    if (!controller.ok()) {
        std::fprintf(stderr, "cannot serve on %s\n", address.c_str());
        return 1;
    }
    zc::Controller robot(address);
    if (!controller.wait_for_hello(2000)) {
        std::fprintf(stderr, "no hello from the library\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i) {
        spinners.emplace_back([&stop] {
            // volatile keeps the compiler from dropping the counting, so the thread has real work
            // to do.
            volatile uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) n = n + 1;
        });
    }
    std::printf("1 kHz for %.1f s per loop, %d spinning threads at normal priority, CPU %d for the pinned loops\n\n",
                seconds, busy, cpu);
    std::printf("| %-40s | %8s | %8s | %9s | %6s | %8s | %s |\n", "loop", "p50 (us)", "p99 (us)", "max (us)", "ticks",
                "overruns", "real-time set-up");
    std::printf(
        "|------------------------------------------|----------|----------|-----------|--------|----------|---"
        "---|\n");

    zc::RealtimeOptions full;
    full.fifo_priority = kPriority;
    full.cpus = {cpu};
    full.lock_memory = true;
    full.prefault_stack_bytes = 256 * 1024;
    zc::RealtimeOptions unpinned = full;
    // An empty set is the only difference from full, which isolates the effect of pinning.
    unpinned.cpus.clear();
    const Row bare = bare_loop(cpu, seconds);
    print(bare);
    const Row with = layer_loop(robot, "run_at_rate + follow, options, pinned", full, seconds);
    print(with);
    print(layer_loop(robot, "run_at_rate + follow, options, not pinned", unpinned, seconds));
    print(layer_loop(robot, "run_at_rate + follow, no options", {}, seconds));
    // Memory locks belong to the process, not to the worker thread that asked for them, so the end
    // of that thread does not release them.
    munlockall();
    // The spinners end here, so the recording is measured without their load.
    stop = true;
    for (std::thread& t : spinners) t.join();

    std::printf(
        "\nwith the options, pinned: p99 %.1f us (target <= 100), %.2f x the bare loop's (target <= 1.5), "
        "%llu overruns (target 0)\n",
        static_cast<double>(with.p99_ns) / 1000.0,
        bare.p99_ns > 0 ? static_cast<double>(with.p99_ns) / static_cast<double>(bare.p99_ns) : 0.0,
        static_cast<unsigned long long>(with.overruns));

    // Capped at 5 s: with --seconds 60 the loops take 60 s each and the recording still takes 5.
    recording_cost(controller, robot, std::min(seconds, 5.0));
    return 0;
}
