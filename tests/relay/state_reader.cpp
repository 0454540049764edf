// A separate program that reads one controller's state stream, for the
// tests of several processes on one host.
//
//   state_reader ADDRESS LAST TIMEOUT_MS [fill-fds]
//
// Opens a state connection to ADDRESS, prints "ready" once it is open, and
// counts the distinct timestamps 1..LAST its listener sees.  Ends once it has
// seen LAST (or later), or after TIMEOUT_MS, printing
// "received COUNT LARGEST_GAP_US" (the largest time between two receipts).
// With fill-fds it then uses up every descriptor it may open and prints
// "full", as a program that leaks descriptors would.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "zelto_api.h"
#include "zelto_state_listener.h"

namespace {

struct Counts {
    std::mutex mutex;
    std::vector<bool> seen;
    size_t count = 0;
    int64_t previous_ns = 0;
    int64_t largest_gap_ns = 0;
    std::atomic<bool> done{false};
};

void on_state(zelto_handle_t*, zelto_state_event_t event, const zelto_full_state_t* state, int64_t received_ns,
              void* user) {
    if (event != ZELTO_STATE_EVENT_STATE) return;
    Counts* counts = static_cast<Counts*>(user);
    std::lock_guard<std::mutex> lock(counts->mutex);
    const uint64_t t = state->timestamp;
    if (t >= 1 && t < counts->seen.size() && !counts->seen[t]) {
        counts->seen[t] = true;
        ++counts->count;
    }
    if (counts->previous_ns != 0 && received_ns - counts->previous_ns > counts->largest_gap_ns) {
        counts->largest_gap_ns = received_ns - counts->previous_ns;
    }
    counts->previous_ns = received_ns;
    if (t + 1 >= counts->seen.size()) counts->done = true;
}

// Whether a local socket of that (abstract) name is open.
bool listed(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "fill-fds") == 0)) {
        std::fprintf(stderr, "usage: state_reader ADDRESS LAST TIMEOUT_MS [fill-fds]\n");
        return 2;
    }
    const unsigned long last = std::strtoul(argv[2], nullptr, 10);
    const long timeout_ms = std::strtol(argv[3], nullptr, 10);
    Counts counts;
    counts.seen.assign(last + 1, false);
    zelto_handle_t* handle = zelto_init(argv[1]);
    if (handle == nullptr || zelto_add_state_listener(handle, on_state, &counts) == 0) {
        std::fprintf(stderr, "state_reader: cannot connect to %s\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (argc == 5) {
        // The state thread opens the relay endpoint just after the
        // connection: it is there before the descriptors run out.
        const std::string endpoint =
            "@zelto-state-relay." + std::to_string(geteuid()) + "." + std::to_string(getpid()) + ".0";
        for (int tries = 0; tries < 400 && !listed(endpoint); ++tries) usleep(5000);
        const rlimit few{64, 64};
        setrlimit(RLIMIT_NOFILE, &few);
        for (int i = 0; i < 64 && open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0; ++i) {}
        std::printf("full\n");
        std::fflush(stdout);
    }
    for (long waited = 0; waited < timeout_ms && !counts.done; waited += 5) usleep(5000);
    zelto_cleanup();
    std::lock_guard<std::mutex> lock(counts.mutex);
    std::printf("received %zu %lld\n", counts.count, static_cast<long long>(counts.largest_gap_ns / 1000));
    return 0;
}
