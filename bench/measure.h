// Clocks, percentiles and per-thread CPU readings for the benchmarks.
#ifndef ZELTO_BENCH_MEASURE_H
#define ZELTO_BENCH_MEASURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zelto::bench {

int64_t now_ns();

// The p-th percentile (0..100, nearest rank) of `samples`, reordering them;
// 0 for none.
int64_t percentile(std::vector<int64_t>& samples, double p);

struct ThreadUsage {
    int64_t cpu_ns = 0;    // CPU time spent so far, user and system
    int64_t switches = 0;  // voluntary plus involuntary context switches
    int threads = 0;       // how many threads matched
};

// Summed usage of this process's threads whose name is one of `names`.
ThreadUsage usage_of_threads(const std::vector<std::string>& names);

}  // namespace zelto::bench

#endif
