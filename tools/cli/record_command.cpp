// "record": joint positions of both arms from the state stream for a fixed
// time, written as CSV and/or an SVG plot.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "recording_files.h"
#include "state_recorder.h"

namespace zelto::cli {
namespace {

constexpr double kMaxSeconds = 3600;
// Generous for a 500 Hz stream, and a hard bound on memory.
constexpr double kSamplesPerSecondBound = 2000;

struct RecordOptions {
    double seconds = 0;
    std::string csv;
    std::string svg;
};

int run_record(Session& s, const RecordOptions& options) {
    if (!s.resume_state_stream()) {
        return kExitFailed;
    }
    install_interrupt_handler();
    if (!start_recording(static_cast<size_t>(options.seconds * kSamplesPerSecondBound) + 1000)) {
        return s.fail_with("record", "cannot start the state monitor");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    while (!interrupted() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Recording recording = stop_recording();
    const std::vector<JointSample>& samples = recording.samples;
    if (samples.empty()) {
        return s.fail_with("record", "no state received from the controller");
    }
    if (!options.csv.empty() && !write_joint_csv(options.csv, samples)) {
        return s.fail_with("record", "cannot write " + options.csv);
    }
    if (!options.svg.empty() && !write_joint_svg(options.svg, samples)) {
        return s.fail_with("record", "cannot write " + options.svg);
    }
    const double duration = samples.back().time_s - samples.front().time_s;
    const std::vector<size_t> gaps = gap_starts(samples);
    double longest_gap = 0;
    for (size_t i : gaps) {
        longest_gap = std::max(longest_gap, samples[i].time_s - samples[i - 1].time_s);
    }
    // Dropped states arrived after the kept ones: that end is not a silence.
    const double silent_end = recording.dropped > 0 ? 0 : trailing_gap(samples, recording.stopped_s);
    if (s.json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", recording.dropped == 0);
        cJSON_AddNumberToObject(doc.root(), "samples", static_cast<double>(samples.size()));
        cJSON_AddNumberToObject(doc.root(), "duration_s", duration);
        cJSON_AddNumberToObject(doc.root(), "gaps", static_cast<double>(gaps.size()));
        cJSON_AddNumberToObject(doc.root(), "longest_gap_s", longest_gap);
        cJSON_AddNumberToObject(doc.root(), "trailing_gap_s", silent_end);
        cJSON_AddNumberToObject(doc.root(), "dropped", static_cast<double>(recording.dropped));
        if (!options.csv.empty()) {
            cJSON_AddStringToObject(doc.root(), "csv", options.csv.c_str());
        }
        if (!options.svg.empty()) {
            cJSON_AddStringToObject(doc.root(), "svg", options.svg.c_str());
        }
        doc.print();
    } else {
        std::printf("recorded %zu samples over %.3f s\n", samples.size(), duration);
        if (!gaps.empty()) {
            std::printf("%zu gaps in the state stream, the longest %.3f s (marked in gap_s, lines broken)\n",
                        gaps.size(), longest_gap);
        }
        if (silent_end > 0) {
            std::printf("no state for the last %.3f s of the recording\n", silent_end);
        }
        if (!options.csv.empty()) {
            std::printf("csv: %s\n", options.csv.c_str());
        }
        if (!options.svg.empty()) {
            std::printf("svg: %s\n", options.svg.c_str());
        }
    }
    if (recording.dropped > 0) {
        // The files hold only the start of what was asked for.
        std::fprintf(stderr,
                     "zelto-cli: record: %zu later states were dropped: the stream is faster than %.0f states "
                     "per second, so the samples end at %.3f s\n",
                     recording.dropped, kSamplesPerSecondBound, samples.back().time_s);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

void add_record_command(CLI::App& app, Session& s) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand("record", "Record the joint positions of both arms to CSV and/or SVG");
    cmd->add_option("--seconds", options->seconds, "How long to record")
        ->required()
        ->check(CLI::Range(0.001, kMaxSeconds));
    cmd->add_option("--csv", options->csv, "Write the samples to this CSV file");
    cmd->add_option("--svg", options->svg, "Write a plot of joint positions over time to this SVG file");
    cmd->callback([&s, options] {
        if (options->csv.empty() && options->svg.empty()) {
            throw CLI::ValidationError("record needs an output: --csv FILE, --svg FILE or both");
        }
        s.reads_state = true;
        s.action = [&s, options] { return run_record(s, *options); };
    });
}

}  // namespace zelto::cli
