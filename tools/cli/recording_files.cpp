#include "recording_files.h"

#include <cstdio>
#include <fstream>

#include "state_timing.h"
#include "svg_plot.h"

namespace zelto::cli {

namespace {

std::vector<double> arrival_times(const std::vector<JointSample>& samples) {
    std::vector<double> times;
    times.reserve(samples.size());
    for (const auto& s : samples) {
        times.push_back(s.time_s);
    }
    return times;
}

}  // namespace

std::vector<size_t> gap_starts(const std::vector<JointSample>& samples) {
    const std::vector<double> times = arrival_times(samples);
    const double typical = typical_interval(times);
    std::vector<size_t> starts;
    for (size_t i = 1; i < times.size(); ++i) {
        if (is_gap(times[i] - times[i - 1], typical)) {
            starts.push_back(i);
        }
    }
    return starts;
}

double trailing_gap(const std::vector<JointSample>& samples, double stopped_s) {
    if (samples.empty()) {
        return 0;
    }
    const double pause = stopped_s - samples.back().time_s;
    return is_gap(pause, typical_interval(arrival_times(samples))) ? pause : 0;
}

bool write_joint_csv(const std::string& path, const std::vector<JointSample>& samples) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fputs("time_s", file);
    for (const char* arm : {"left", "right"}) {
        for (int j = 1; j <= ZELTO_JOINTS_PER_ARM; ++j) {
            std::fprintf(file, ",%s_j%d", arm, j);
        }
    }
    std::fputs(",gap_s\n", file);
    const std::vector<size_t> gaps = gap_starts(samples);
    size_t next_gap = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const JointSample& s = samples[i];
        std::fprintf(file, "%.6f", s.time_s);
        for (double v : s.left) {
            std::fprintf(file, ",%.6f", v);
        }
        for (double v : s.right) {
            std::fprintf(file, ",%.6f", v);
        }
        double gap = 0;
        if (next_gap < gaps.size() && gaps[next_gap] == i) {
            gap = s.time_s - samples[i - 1].time_s;
            ++next_gap;
        }
        std::fprintf(file, ",%.6f\n", gap);
    }
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}

bool write_joint_svg(const std::string& path, const std::vector<JointSample>& samples) {
    Plot plot;
    plot.title = "Joint positions";
    plot.x_label = "time (s)";
    for (const auto& s : samples) {
        plot.x.push_back(s.time_s);
    }
    plot.breaks = gap_starts(samples);
    for (int arm = 0; arm < 2; ++arm) {
        PlotPanel panel;
        panel.title = arm == 0 ? "left arm" : "right arm";
        panel.y_label = "joint position (rad)";
        for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
            PlotSeries series;
            series.label = "joint " + std::to_string(j + 1);
            for (const auto& s : samples) {
                series.values.push_back(arm == 0 ? s.left[j] : s.right[j]);
            }
            panel.series.push_back(std::move(series));
        }
        plot.panels.push_back(std::move(panel));
    }
    std::ofstream file(path);
    file << render_svg(plot);
    file.close();
    return !file.fail();
}

}  // namespace zelto::cli
