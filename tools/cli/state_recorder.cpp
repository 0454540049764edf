/*
 * Buffers joint samples from the monitor callback in file-wide state guarded by one mutex, and
 * hands them over when recording ends. start_recording resets that state before the monitor
 * starts, so no earlier samples carry over. on_state then appends until the capacity or the end is
 * reached, and stop_recording marks the end, stops the monitor and takes the samples.
 */
#include "state_recorder.h"

#include <chrono>
#include <mutex>

namespace zelto::cli {
namespace {

std::mutex g_mutex;
std::vector<JointSample> g_samples;
size_t g_capacity = 0;
size_t g_dropped = 0;
bool g_ended = false;
std::chrono::steady_clock::time_point g_start;

void on_state(const zelto_full_state_t* state) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ended) {
        return;
    }
    // With a capacity of 2, the third state is not stored and raises the dropped count to 1.
    if (g_samples.size() >= g_capacity) {
        ++g_dropped;
        return;
    }
    JointSample sample{};
    sample.time_s = t;
    for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
        sample.left[j] = state->left.positions[j];
        sample.right[j] = state->right.positions[j];
    }
    g_samples.push_back(sample);
}

void on_error(int, const char*) {}

}  // namespace

bool start_recording(size_t capacity) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_samples.clear();
        g_samples.reserve(capacity);
        g_capacity = capacity;
        g_dropped = 0;
        g_ended = false;
        g_start = std::chrono::steady_clock::now();
    }
    return zelto_start_state_monitor(on_state, on_error);
}

Recording stop_recording() {
    Recording recording;
    {
        // The end is now: stopping the monitor can take a while, and states
        // arriving meanwhile are after the end.
        std::lock_guard<std::mutex> lock(g_mutex);
        recording.stopped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
        g_ended = true;
    }
    // The mutex is free here, so a callback still running can take it, see g_ended and return.
    zelto_stop_state_monitor();
    std::lock_guard<std::mutex> lock(g_mutex);
    recording.samples.swap(g_samples);
    recording.dropped = g_dropped;
    return recording;
}

}  // namespace zelto::cli
