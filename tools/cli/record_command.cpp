// "record": state fields of both arms from the state stream for a fixed
// time, written as CSV and/or an SVG plot, by the client layer's Recording
// (one set of columns and one gap rule with the programs that record); or
// the plot of a recording CSV written earlier, targets beside actual.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "recording_files.h"

namespace zelto::cli {
namespace {

// Longest time --seconds accepts. Together with the upper limit of --max-rate it bounds the
// capacity: 3600 s at 100000 states per second is 360000001 rows.
constexpr double kMaxSeconds = 3600;
// States per second made room for by default: generous for a 500 Hz
// stream, and a hard bound on memory.
constexpr double kDefaultMaxRate = 2000;

// Rows made room for at the start: a minute of a fast stream.
constexpr size_t kReservedRows = 60 * 1000;
// How often the recording loop looks for Ctrl-C and its end.
constexpr std::chrono::milliseconds kLookEvery{20};

// Filled while the command line is parsed and read later, when the action runs. An empty path
// means that the output or input was not asked for.
struct RecordOptions {
    double seconds = 0;
    std::string csv;
    std::string svg;
    std::string fields = "positions";
    std::string from;
    double max_rate = kDefaultMaxRate;
};

// Empty pieces are dropped, so "positions,,efforts," gives two fields. Spaces are kept as part of
// a name, and the names are not checked here.
std::vector<std::string> split_fields(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, ',');) {
        if (!field.empty()) fields.push_back(field);
    }
    return fields;
}

// Works from the file alone and never asks the session for a connection, so no controller is
// needed. The CSV is read completely before the SVG is opened, so a bad recording leaves an
// existing SVG untouched.
int plot_recording(Session& s, const RecordOptions& options) {
    RecordingTable table;
    std::string error;
    if (!read_recording_csv(options.from, table, error)) {
        return s.fail_with("record", error);
    }
    if (!write_recording_svg(options.svg, table)) {
        return s.fail_with("record", "cannot write " + options.svg);
    }
    if (s.json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", true);
        cJSON_AddNumberToObject(doc.root(), "samples", static_cast<double>(table.rows.size()));
        cJSON_AddStringToObject(doc.root(), "svg", options.svg.c_str());
        doc.print();
    } else {
        std::printf("plotted %zu samples of %s\nsvg: %s\n", table.rows.size(), options.from.c_str(),
                    options.svg.c_str());
    }
    return kExitOk;
}

// Records in the background while this thread waits, then writes the files, and only then reports.
// A failure to write is therefore reported instead of a success, never after one.
int run_record(Session& s, const RecordOptions& options) {
    // Must come before handle(): when plotting a file, the parse callback has not set reads_state
    // and no connection is wanted.
    if (!options.from.empty()) {
        return plot_recording(s, options);
    }
    zelto_handle_t* h = s.handle();
    // handle() has already reported a failed connection, so no second message is printed for it.
    if (h == nullptr || !s.resume_state_stream()) {
        return kExitFailed;
    }
    // From here on Ctrl-C only ends the waiting loop, and the states recorded so far are still
    // written and reported.
    install_interrupt_handler();
    zelto::client::RecordOptions recorder;
    // Room for exactly the rate asked over the time asked (both ends' rows),
    // so "faster than --max-rate" in the failure is what happened.
    recorder.capacity = static_cast<size_t>(std::ceil(options.seconds * options.max_rate)) + 1;
    // The reserve never exceeds the capacity. At 2000 states per second, 10 s gives a capacity of
    // 20001 and reserves all of it, while 60 s gives 120001 and reserves only the first 60000.
    recorder.reserve = std::min(recorder.capacity, kReservedRows);
    recorder.fields = split_fields(options.fields);
    // Held by pointer because it is constructed inside the try block but has to live on after it.
    std::unique_ptr<zelto::client::Recording> recording;
    try {
        recording = std::make_unique<zelto::client::Recording>(h, recorder);
    } catch (const zelto::client::Error& e) {
        return s.fail_with("record", e.what());
    }
    // The time starts once the recording exists, so setting it up does not shorten what was asked
    // for. The steady clock keeps changes of the system time from stretching or cutting it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    // The end is noticed only between sleeps, so the recording can run over by about one
    // kLookEvery.
    while (!interrupted() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kLookEvery);
    }
    // Stopped before the data is taken, so the files and the report describe the same finished
    // recording.
    recording->stop();
    const zelto::client::RecordingData data = recording->data();
    // Has to precede the use of times.front() and times.back() below, which need at least one row.
    if (data.rows() == 0) {
        return s.no_state("record");
    }
    // The CSV is written first and stays on disk if the plot then fails.
    if (!options.csv.empty() && !write_recording_csv(options.csv, data)) {
        return s.fail_with("record", "cannot write " + options.csv);
    }
    if (!options.svg.empty() && !write_recording_svg(options.svg, data.table())) {
        return s.fail_with("record", "cannot write " + options.svg);
    }
    // Measured between the first and the last kept row, not taken from --seconds. A single row
    // gives 0.
    const double duration = data.times.back() - data.times.front();
    const std::vector<zelto::client::RecordingGap> gaps = data.gaps();
    double longest_gap = 0;
    for (const auto& gap : gaps) {
        longest_gap = std::max(longest_gap, gap.end_s - gap.start_s);
    }
    // Dropped states arrived after the kept ones: that end is not a silence.
    const double silent_end = data.trailing_gap_s();
    const size_t dropped = data.dropped;
    const size_t samples = data.rows();
    if (s.json) {
        JsonDocument doc;
        // Agrees with the exit status: dropped states make the result not ok, although the files
        // were written and are listed below.
        cJSON_AddBoolToObject(doc.root(), "ok", dropped == 0);
        cJSON_AddNumberToObject(doc.root(), "samples", static_cast<double>(samples));
        cJSON_AddNumberToObject(doc.root(), "duration_s", duration);
        cJSON_AddNumberToObject(doc.root(), "gaps", static_cast<double>(gaps.size()));
        cJSON_AddNumberToObject(doc.root(), "longest_gap_s", longest_gap);
        cJSON_AddNumberToObject(doc.root(), "trailing_gap_s", silent_end);
        cJSON_AddNumberToObject(doc.root(), "dropped", static_cast<double>(dropped));
        if (!options.csv.empty()) {
            cJSON_AddStringToObject(doc.root(), "csv", options.csv.c_str());
        }
        if (!options.svg.empty()) {
            cJSON_AddStringToObject(doc.root(), "svg", options.svg.c_str());
        }
        doc.print();
    } else {
        std::printf("recorded %zu samples over %.3f s\n", samples, duration);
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
    // Goes to standard error in both output modes, so standard output still holds just the one
    // JSON document.
    if (dropped > 0) {
        // The files hold only the start of what was asked for.
        std::fprintf(stderr,
                     "zelto-cli: record: %zu later states were dropped: the stream is faster than %.0f states "
                     "per second (see --max-rate), so the samples end at %.3f s\n",
                     dropped, options.max_rate, data.times.back());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

// Parsing only fills the options and stores an action; nothing is recorded until that action is
// run. The shared pointer keeps the options alive after this function returns, since the parser
// writes into them and the stored action reads them. The session is captured by reference and must
// outlive both.
void add_record_command(CLI::App& app, Session& s) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand("record", "Record state fields of both arms to CSV and/or SVG");
    CLI::Option* seconds =
        cmd->add_option("--seconds", options->seconds, "How long to record")->check(CLI::Range(0.001, kMaxSeconds));
    cmd->add_option("--csv", options->csv, "Write the samples to this CSV file");
    cmd->add_option("--svg", options->svg, "Write a plot of the fields over time to this SVG file");
    cmd->add_option("--fields", options->fields,
                    "State fields to record, comma-separated: positions, velocities, efforts, temperatures, "
                    "tool_position, tool_euler, tool_orientation, each for both arms or as left.NAME / right.NAME")
        ->capture_default_str();
    cmd->add_option("--max-rate", options->max_rate,
                    "States per second to make room for; a faster stream's later states are dropped (and the "
                    "record fails)")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 100000.0));
    // The parser itself refuses --from together with --seconds, so the callback need not test for
    // that pair.
    CLI::Option* from = cmd->add_option("--from", options->from,
                                        "Plot this recording CSV (of zelto-cli record or a program's Recording, "
                                        "targets beside actual) to --svg instead of recording")
                            ->excludes(seconds);
    cmd->callback([&s, options, seconds, from] {
        if (from->count() > 0) {
            if (options->svg.empty() || !options->csv.empty()) {
                throw CLI::ValidationError("record --from FILE plots to --svg FILE (and writes no --csv)");
            }
            // reads_state stays false on this path, because run_record turns to the plot before it
            // would open a connection.
            s.action = [&s, options] { return run_record(s, *options); };
            return;
        }
        // Checked here and not marked as required on the option, because --from works without it.
        if (seconds->count() == 0) {
            throw CLI::ValidationError("record needs --seconds (or --from FILE to plot a recording)");
        }
        if (options->csv.empty() && options->svg.empty()) {
            throw CLI::ValidationError("record needs an output: --csv FILE, --svg FILE or both");
        }
        // Must be set before the action first calls handle(), which picks the kind of connection
        // by it. On a command-only connection resume_state_stream() returns false and the record
        // fails.
        s.reads_state = true;
        s.action = [&s, options] { return run_record(s, *options); };
    });
}

}  // namespace zelto::cli
