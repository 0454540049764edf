/*
 * Supplies a monotonic clock, nearest-rank percentiles and resource readings for threads picked by
 * name. usage_of_threads walks /proc/self/task, compares each thread's comm with the wanted names
 * and passes the matching directories to the two readers above it. Its figures are running totals,
 * so the cost of an interval is the difference between two calls.
 */
#include "measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zelto::bench {

namespace {

// A file that cannot be opened gives an empty string, so a thread that ends during the scan adds
// zeros instead of failing it.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU time of one thread: schedstat's run time in nanoseconds where the
// kernel offers it, else the tick counts of stat.
int64_t thread_cpu_ns(const std::string& task) {
    std::istringstream schedstat(read_all(task + "/schedstat"));
    long long run_ns = 0;
    if (schedstat >> run_ns) return run_ns;
    const std::string stat = read_all(task + "/stat");
    // The thread name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the name start at the third (state); utime and stime are the 14th and 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    // At 100 ticks per second a tick is 10,000,000 ns, so 7 ticks give 70,000,000 ns.
    return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

int64_t context_switches(const std::string& task) {
    std::istringstream status(read_all(task + "/status"));
    std::string line;
    int64_t total = 0;
    while (std::getline(status, line)) {
        // Both tests are anchored at the line start, so the first does not match inside
        // "nonvoluntary".
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

}  // namespace

int64_t now_ns() {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<int64_t>(at.tv_sec) * 1000000000LL + at.tv_nsec;
}

int64_t percentile(std::vector<int64_t>& samples, double p) {
    if (samples.empty()) return 0;
    // For 10 samples, p = 99 gives ceil(9.9) = 10, hence index 9. p = 0 gives rank 0, which the
    // clamp raises to 1, hence index 0.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    rank = std::clamp<size_t>(rank, 1, samples.size()) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(rank), samples.end());
    return samples[rank];
}

ThreadUsage usage_of_threads(const std::vector<std::string>& names) {
    ThreadUsage usage;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return usage;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name = read_all(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        // The kernel cuts comm to 15 characters, so a longer entry in names never matches.
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        usage.cpu_ns += thread_cpu_ns(task);
        usage.switches += context_switches(task);
        ++usage.threads;
    }
    closedir(tasks);
    return usage;
}

}  // namespace zelto::bench
