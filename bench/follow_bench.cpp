// Follow targets streamed to a loopback sink that reads and counts lines.
//
// The sink stands in for a controller that accepts targets without
// answering, so the figure is the client's own cost per target: build,
// print, send.  Run: follow_bench [--benchmark_* options].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "test_address.h"
#include "zelto_api.h"

namespace {

// Each benchmark sends targets through g_handle on the main thread while LineSink's own thread
// receives them and counts newline bytes. report brings the two sides together: it takes the
// sink's count from before the run, adds the successful sends, and waits for the sink to reach
// that total. main therefore has to start the sink before zelto_init and set g_sink and g_handle
// before any benchmark runs.
const std::string kAddress = zelto::testing::test_address();

// One thread runs the poll loop; the atomics stop_ and lines_ are what it shares with the caller
// while running. After a successful start, stop must be called before destruction, because
// destroying a joinable std::thread ends the program.
class LineSink {
public:
    bool start() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) return false;
        const int one = 1;
        // Lets a new run bind the port while connections of an earlier run are still in TIME_WAIT.
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ZELTO_COMMAND_PORT);
        inet_pton(AF_INET, kAddress.c_str(), &address.sin_addr);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        if (listen(listen_fd_, 4) != 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stop_ = true;
        // Joining comes before the close, so run never polls a descriptor that is already closed.
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    long lines() const { return lines_.load(); }

private:
    void run() {
        int client = -1;
        char buffer[65536];
        while (!stop_) {
            // Only one descriptor is watched at a time: while a client is connected, further
            // connections wait in the backlog until it leaves.
            pollfd fd{client >= 0 ? client : listen_fd_, POLLIN, 0};
            // The 100 ms limit bounds how long an idle loop takes to notice stop_. A timeout and a
            // failed poll both just go round again.
            if (poll(&fd, 1, 100) <= 0) continue;
            if (client < 0) {
                client = accept(listen_fd_, nullptr, nullptr);
                continue;
            }
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            // Zero means the peer closed and a negative value an error; either way the sink goes
            // back to accepting.
            if (n <= 0) {
                close(client);
                client = -1;
                continue;
            }
            long count = 0;
            // TCP may split or merge lines, so newlines are counted rather than reads: a line cut
            // across two reads counts once, when its end arrives.
            for (ssize_t i = 0; i < n; ++i) count += buffer[i] == '\n';
            lines_ += count;
        }
        if (client >= 0) close(client);
    }

    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> lines_{0};
    std::thread thread_;
};

LineSink* g_sink = nullptr;
zelto_handle_t* g_handle = nullptr;

// Waits (bounded) until the sink has read every line sent so far, so the
// reported delivery matches what the client handed to the socket.
long delivered_after(long expected) {
    // 500 waits of 2 ms give up after about one second, so lost lines cannot hang the run.
    for (int i = 0; i < 500 && g_sink->lines() < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return g_sink->lines();
}

void report(benchmark::State& state, long sent, long failures, long before) {
    state.counters["targets_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(failures);
    // With 100 lines before, 50 sent and a final count of 148, this gives 2. The wait happens
    // after the timed loop and does not affect the rate.
    state.counters["undelivered"] = static_cast<double>(before + sent - delivered_after(before + sent));
}

void BM_JointFollow(benchmark::State& state) {
    double joints[7] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
    // The sink's count runs on across benchmarks and repeated calls, so each call needs its own
    // baseline.
    const long before = g_sink->lines();
    long sent = 0;
    long failures = 0;
    for (auto _ : state) {
        joints[0] += 1e-6;  // a fresh target each time, as a control loop would send
        if (zelto_joint_follow(g_handle, ZELTO_ARM_LEFT, joints)) {
            ++sent;
        } else {
            ++failures;
        }
    }
    report(state, sent, failures, before);
}
BENCHMARK(BM_JointFollow)->UseRealTime();

void BM_PoseFollow(benchmark::State& state) {
    zelto_position_t position{0.3, 0.1, 0.4};
    const zelto_euler_t euler{0, 1.5, 0};
    const long before = g_sink->lines();
    long sent = 0;
    long failures = 0;
    for (auto _ : state) {
        position.x += 1e-6;
        if (zelto_pose_follow(g_handle, ZELTO_ARM_RIGHT, position, euler)) {
            ++sent;
        } else {
            ++failures;
        }
    }
    report(state, sent, failures, before);
}
BENCHMARK(BM_PoseFollow)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    LineSink sink;
    if (!sink.start()) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", kAddress.c_str(), ZELTO_COMMAND_PORT);
        return 1;
    }
    g_sink = &sink;
    g_handle = zelto_init(kAddress.c_str());
    if (g_handle == nullptr) {
        // The early return destroys sink, so its thread has to be joined first here too.
        sink.stop();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The client is cleaned up while the sink is still reading; only then is the sink stopped.
    zelto_cleanup();
    sink.stop();
    benchmark::Shutdown();
    return 0;
}
