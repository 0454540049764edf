/**
 * @file zelto/client/recorder.hpp
 * @brief Recording a controller's joint positions in the program (an
 *        addition beside zelto_api.hpp).
 *
 * A Recording subscribes to one controller's states and keeps, for each, the
 * time of arrival and the joint positions of both arms; stop() ends it.
 * write_csv() writes the columns of `zelto-cli record` (time_s, left_j1 ..
 * left_j7, right_j1 .. right_j7, gap_s; six decimals).  gap_s is 0, or, on
 * the first row after a stretch without states longer than the gap
 * threshold, the length of that stretch; no row is invented.
 */
#ifndef ZELTO_CLIENT_RECORDER_HPP
#define ZELTO_CLIENT_RECORDER_HPP

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelto/client/controller.hpp"
#include "zelto/client/error.hpp"

namespace zelto::client {

/** One recorded state. */
struct JointSample {
    double time_s = 0; /**< seconds since the recording started, at arrival */
    Joints left{};     /**< left arm joint positions */
    Joints right{};    /**< right arm joint positions */
};

/** A stretch without states: between samples[before - 1] and samples[before]. */
struct RecordingGap {
    size_t before = 0;  /**< index of the first sample after the gap */
    double start_s = 0; /**< time of the sample before it */
    double end_s = 0;   /**< time of the sample after it */
};

/** What a Recording keeps and what counts as a gap. */
struct RecordOptions {
    /** Samples beyond this are dropped (and counted), which bounds memory. */
    size_t capacity = 1000000;
    /**
     * An interval longer than this is a gap.  Zero: longer than three times
     * the median interval of the recording (three state periods of the
     * stream) and than 50 ms, as zelto-cli record counts them.
     */
    std::chrono::microseconds gap{0};
};

/** Records one controller's joint positions while it exists or until stop(); move-only. */
class Recording {
public:
    /** [blocking, as Controller::subscribe] Starts recording @p robot's states. */
    explicit Recording(Controller& robot, RecordOptions options = {}) : data_(std::make_shared<Data>()) {
        data_->options = options;
        data_->start = std::chrono::steady_clock::now();
        std::shared_ptr<Data> data = data_;
        subscription_ = robot.subscribe([data](const State& state) { data->add(state); });
    }

    /** [blocking, until a delivery under way has returned] Stops recording; idempotent. */
    void stop() { subscription_.reset(); }
    /** True until stop() or the controller closing. */
    bool recording() const { return subscription_.active(); }

    /** A copy of the samples so far. */
    std::vector<JointSample> samples() const {
        std::lock_guard<std::mutex> lock(data_->mutex);
        return data_->samples;
    }
    /** States dropped beyond the capacity. */
    size_t dropped() const {
        std::lock_guard<std::mutex> lock(data_->mutex);
        return data_->dropped;
    }
    /** The gaps in the samples so far. */
    std::vector<RecordingGap> gaps() const { return find_gaps(samples(), data_->options.gap); }

    /** The CSV text of the samples so far (see the file description). */
    std::string csv() const { return to_csv(samples(), data_->options.gap); }

    /** Writes csv() to @p path.  @throws Error when the file cannot be written. */
    void write_csv(const std::string& path) const {
        const std::string text = csv();
        std::FILE* file = std::fopen(path.c_str(), "w");
        bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (file != nullptr) ok = std::fclose(file) == 0 && ok;
        if (!ok) throw Error(ZELTO_FAILURE_NONE, "cannot write " + path);
    }

    /** The gaps of @p samples: intervals above @p threshold (zero: see RecordOptions::gap). */
    static std::vector<RecordingGap> find_gaps(const std::vector<JointSample>& samples,
                                               std::chrono::microseconds threshold) {
        std::vector<RecordingGap> gaps;
        if (samples.size() < 2) return gaps;
        double limit = std::chrono::duration<double>(threshold).count();
        if (limit <= 0) {
            std::vector<double> intervals;
            for (size_t i = 1; i < samples.size(); ++i) intervals.push_back(samples[i].time_s - samples[i - 1].time_s);
            std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
            // A fast stream's scheduling jitter of a few milliseconds is no gap.
            limit = std::max(3 * intervals[intervals.size() / 2], 0.05);
        }
        for (size_t i = 1; i < samples.size(); ++i) {
            if (samples[i].time_s - samples[i - 1].time_s > limit) {
                gaps.push_back({i, samples[i - 1].time_s, samples[i].time_s});
            }
        }
        return gaps;
    }

    /** The CSV text of @p samples with their gaps marked. */
    static std::string to_csv(const std::vector<JointSample>& samples, std::chrono::microseconds threshold) {
        std::string out = "time_s";
        for (const char* arm : {"left", "right"}) {
            for (int j = 1; j <= ZELTO_JOINTS_PER_ARM; ++j) out += std::string(",") + arm + "_j" + std::to_string(j);
        }
        out += ",gap_s\n";
        const std::vector<RecordingGap> gaps = find_gaps(samples, threshold);
        size_t next_gap = 0;
        char field[64];
        for (size_t i = 0; i < samples.size(); ++i) {
            double gap = 0;
            if (next_gap < gaps.size() && gaps[next_gap].before == i) {
                gap = gaps[next_gap].end_s - gaps[next_gap].start_s;
                ++next_gap;
            }
            std::snprintf(field, sizeof field, "%.6f", samples[i].time_s);
            out += field;
            for (const Joints* arm : {&samples[i].left, &samples[i].right}) {
                for (double v : *arm) {
                    std::snprintf(field, sizeof field, ",%.6f", v);
                    out += field;
                }
            }
            std::snprintf(field, sizeof field, ",%.6f\n", gap);
            out += field;
        }
        return out;
    }

private:
    struct Data {
        std::mutex mutex;
        RecordOptions options;
        std::chrono::steady_clock::time_point start;
        std::vector<JointSample> samples;
        size_t dropped = 0;

        void add(const State& state) {
            JointSample sample;
            sample.time_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::copy(std::begin(state.left.positions), std::end(state.left.positions), sample.left.begin());
            std::copy(std::begin(state.right.positions), std::end(state.right.positions), sample.right.begin());
            std::lock_guard<std::mutex> lock(mutex);
            if (samples.size() >= options.capacity) {
                ++dropped;
                return;
            }
            samples.push_back(sample);
        }
    };

    std::shared_ptr<Data> data_;  // shared with the subscription's callable
    Subscription subscription_;
};

}  // namespace zelto::client

#endif
