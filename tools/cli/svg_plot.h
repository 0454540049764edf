// Line plots as standalone SVG: stacked panels over one shared x axis, each
// with its own y axis, ticks, grid and a legend of its series.
#ifndef ZELTO_TOOLS_CLI_SVG_PLOT_H
#define ZELTO_TOOLS_CLI_SVG_PLOT_H

#include <string>
#include <vector>

namespace zelto::cli {

struct PlotSeries {
    std::string label;
    std::vector<double> values;  // one per x value
    // What was commanded for the same quantity, one per x value (NaN where
    // none was yet): drawn dashed in the series' colour.  Empty: none.
    std::vector<double> target;
};

struct PlotPanel {
    std::string title;
    std::string y_label;
    std::vector<PlotSeries> series;
};

struct Plot {
    std::string title;
    std::string x_label;
    std::vector<double> x;
    std::vector<PlotPanel> panels;
    // Indices of x where every line starts afresh, in increasing order: the
    // first sample after a gap, so no line is drawn across the gap.
    std::vector<size_t> breaks;
};

// Tick positions for an axis over [low, high]: about @p target evenly spaced
// round values (steps of 1, 2 or 5 times a power of ten) covering the range.
std::vector<double> nice_ticks(double low, double high, int target);

std::string render_svg(const Plot& plot);

}  // namespace zelto::cli

#endif
