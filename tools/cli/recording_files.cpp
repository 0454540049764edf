/*
 * Moves recordings between memory, CSV files and SVG plots. The plot writer finds its columns by
 * name in a table's header, so a fresh recording and one read back from CSV take the same path.
 * One static list of panels ties the column names to titles, legends and target columns, and a
 * field that was not recorded simply has no panel. Failures come back as false, and a file that
 * was opened for writing is not removed when writing fails.
 */
#include "recording_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "svg_plot.h"

namespace zelto::cli {

namespace {

// A field's panel: its columns after "left_" / "right_", and the target
// columns drawn beside them, after "left_target_" / "right_target_".
struct FieldPlot {
    // Empty for the joint positions, whose panel is titled with the arm alone, as in "left arm".
    const char* title;  // after the arm's name
    const char* y_label;
    // Runs parallel to labels: entry k of one belongs to entry k of the other, so both need the
    // same length.
    std::vector<std::string> suffixes;
    std::vector<std::string> labels;  // legend texts of the columns
    // Entry k is the target of suffixes[k]. It may be empty but never longer than suffixes,
    // because it indexes the series made from them.
    std::vector<std::string> target_suffixes;
};

// Counts from 1, so "velocity_j" gives velocity_j1, velocity_j2 and so on, up to the number of
// joints per arm.
std::vector<std::string> numbered(const std::string& stem) {
    std::vector<std::string> out;
    for (int j = 1; j <= ZELTO_JOINTS_PER_ARM; ++j) out.push_back(stem + std::to_string(j));
    return out;
}

// Built on the first call and shared afterwards. The order of the entries is the order of the
// panels within each arm.
const std::vector<FieldPlot>& field_plots() {
    static const std::vector<FieldPlot> kPlots = {
        {"", "joint position (rad)", numbered("j"), numbered("joint "), numbered("j")},
        {": joint velocities", "joint velocity (rad/s)", numbered("velocity_j"), numbered("joint "), {}},
        {": joint efforts", "joint effort", numbered("effort_j"), numbered("joint "), {}},
        {": joint temperatures", "joint temperature", numbered("temperature_j"), numbered("joint "), {}},
        {": tool position", "tool position (m)", {"tool_x", "tool_y", "tool_z"}, {"x", "y", "z"}, {"x", "y", "z"}},
        {": tool angles",
         "tool angle (rad)",
         {"tool_rx", "tool_ry", "tool_rz"},
         {"rx", "ry", "rz"},
         {"rx", "ry", "rz"}},
        {": tool orientation",
         "quaternion",
         {"tool_qx", "tool_qy", "tool_qz", "tool_qw"},
         {"qx", "qy", "qz", "qw"},
         {}},
    };
    return kPlots;
}

// Exact match. The first of equal names wins, and -1 means that the table has no such column.
int column_of(const RecordingTable& table, const std::string& name) {
    for (size_t c = 0; c < table.header.size(); ++c) {
        if (table.header[c] == name) return static_cast<int>(c);
    }
    return -1;
}

// Gives one value per row whatever happens, so the result stays aligned with the time axis. Column
// -1 on a table of three rows gives three NaNs.
std::vector<double> column_values(const RecordingTable& table, int column) {
    std::vector<double> values;
    values.reserve(table.rows.size());
    for (const auto& row : table.rows) {
        values.push_back(column >= 0 && static_cast<size_t>(column) < row.size() ? row[column] : std::nan(""));
    }
    return values;
}

}  // namespace

bool write_recording_csv(const std::string& path, const zelto::client::RecordingData& data) {
    const std::string text = data.csv();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose stands first so that the file is closed even after a short write. It also flushes the
    // buffer, so a full disk may show only here.
    return std::fclose(file) == 0 && written;
}

// Use the table only when this returns true: after a bad line it still holds the header and the
// rows read before it.
bool read_recording_csv(const std::string& path, RecordingTable& table, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    table = {};
    std::string line;
    // Lines may end in CR LF, as many CSV writers end them.
    auto read_line = [&file, &line] {
        if (!std::getline(file, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    if (!read_line()) {
        error = path + " is empty";
        return false;
    }
    std::istringstream header(line);
    for (std::string name; std::getline(header, name, ',');) table.header.push_back(name);
    if (table.header.empty() || table.header.front() != "time_s") {
        error = path + " is not a recording: its first column is not time_s";
        return false;
    }
    for (size_t number = 2; read_line(); ++number) {
        std::vector<double> row;
        size_t start = 0;
        // Splits by searching for commas, which keeps an empty last cell: "1.5,," gives 1.5, NaN
        // and NaN. The getline used for the header would lose the last one.
        for (;;) {
            const size_t end = line.find(',', start);
            const std::string cell = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (cell.empty()) {
                row.push_back(std::nan(""));
            } else {
                char* rest = nullptr;
                row.push_back(std::strtod(cell.c_str(), &rest));
                // strtod stops at the first character it cannot use. For "1.5x" it returns 1.5
                // with rest at "x", so the cell is refused and not cut short.
                if (rest == nullptr || *rest != '\0') {
                    error = path + ":" + std::to_string(number) + ": \"" + cell + "\" is not a number";
                    return false;
                }
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (row.size() != table.header.size()) {
            error = path + ":" + std::to_string(number) + ": " + std::to_string(row.size()) +
                    " cells, the header has " + std::to_string(table.header.size());
            return false;
        }
        table.rows.push_back(std::move(row));
    }
    return true;
}

bool write_recording_svg(const std::string& path, const RecordingTable& table) {
    Plot plot;
    plot.title = "Recorded state";
    plot.x_label = "time (s)";
    plot.x = column_values(table, 0);
    // Without a gap_s column this is -1, the loop below ends at once and the lines are drawn
    // unbroken.
    const int gap = column_of(table, "gap_s");
    for (size_t r = 0; gap >= 0 && r < table.rows.size(); ++r) {
        // An empty gap cell was read as NaN, which is not greater than 0, so it makes no break.
        if (table.rows[r][gap] > 0) plot.breaks.push_back(r);
    }
    bool targets = false;
    for (const char* arm : {"left", "right"}) {
        for (const FieldPlot& field : field_plots()) {
            const std::string prefix = std::string(arm) + "_";
            // The first column alone decides whether the field was recorded for this arm. If a
            // later one is missing, its series is filled with NaN.
            if (column_of(table, prefix + field.suffixes.front()) < 0) continue;
            PlotPanel panel;
            panel.title = std::string(arm) + " arm" + field.title;
            panel.y_label = field.y_label;
            for (size_t k = 0; k < field.suffixes.size(); ++k) {
                PlotSeries series;
                series.label = field.labels[k];
                series.values = column_values(table, column_of(table, prefix + field.suffixes[k]));
                panel.series.push_back(std::move(series));
            }
            for (size_t k = 0; k < field.target_suffixes.size(); ++k) {
                const int column = column_of(table, prefix + "target_" + field.target_suffixes[k]);
                // Each target column is optional by itself, so a panel can have targets for some
                // of its series only.
                if (column < 0) continue;
                panel.series[k].target = column_values(table, column);
                targets = true;
            }
            plot.panels.push_back(std::move(panel));
        }
    }
    if (targets) plot.title = "Recorded state beside the targets sent";
    std::ofstream file(path);
    file << render_svg(plot);
    // Closing flushes the rest. A failed open, write or close all leave the stream in a failed
    // state, so the one check below covers them.
    file.close();
    return !file.fail();
}

}  // namespace zelto::cli
