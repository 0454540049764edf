/*
 * Builds an SVG document as one string, from top to bottom, out of a Plot. render_svg picks the x
 * ticks once for all panels, then gives each panel its own y ticks from the finite values of its
 * series and targets. The first and last ticks, not the data, set the scale, so the mapping to
 * drawing units and the grid agree. Long lines are thinned by a common stride, and each stretch
 * between breaks becomes its own polyline.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelto::cli {
namespace {

constexpr double kWidth = 1000;
constexpr double kPanelHeight = 300;
constexpr double kMarginLeft = 90;
constexpr double kMarginRight = 150;  // room for the legend
constexpr double kMarginTop = 70;
constexpr double kPanelGap = 75;
constexpr double kMarginBottom = 60;
// Lines with more samples than this are thinned; the stride in render_svg is derived from it.
constexpr size_t kMaxPointsPerLine = 2000;

const char* const kColours[] = {"#e6194b", "#3cb44b", "#4363d8", "#f58231", "#911eb4",
                                "#42a5a5", "#f032e6", "#808000", "#000075", "#9a6324"};

// Works character by character, so the ampersand of an inserted entity is never escaped again.
// Double quotes are covered because labels also go into a double-quoted attribute.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Label text for a tick with as many decimals as the step needs.
std::string tick_label(double value, double step) {
    // A step of 0.02 gives -log10 = 1.7, rounded up to 2 decimals. The 1e-9 keeps a step such as
    // 0.01 at 2 when rounding puts the logarithm just above it.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    decimals = std::min(decimals, 6);
    if (std::fabs(value) < step * 1e-6) {
        value = 0;  // avoid "-0.00"
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Ticks are evenly spaced, so the first pair gives the step; 1.0 stands in when there is no pair.
double tick_step(const std::vector<double>& ticks) { return ticks.size() > 1 ? ticks[1] - ticks[0] : 1.0; }

struct Range {
    double low;
    double high;
};

// Widens `start` to cover the finite values. Started from {INFINITY, -INFINITY}, it comes back
// with low above high when nothing was finite, which callers test for.
Range finite_range(const std::vector<double>& values, Range start) {
    for (double v : values) {
        if (std::isfinite(v)) {
            start.low = std::min(start.low, v);
            start.high = std::max(start.high, v);
        }
    }
    return start;
}

}  // namespace

std::vector<double> nice_ticks(double low, double high, int target) {
    // These bounds would make the logarithm or the division below meaningless, so a plain 0 to 1
    // axis is returned.
    if (!std::isfinite(low) || !std::isfinite(high) || target < 1) {
        return {0.0, 1.0};
    }
    if (high < low) {
        std::swap(low, high);
    }
    if (high - low < 1e-12) {
        // A flat line still gets an axis around its value.
        double pad = std::max(std::fabs(low) * 0.1, 0.5);
        low -= pad;
        high += pad;
    }
    // For 0.3 to 9.7 with target 6, rough is 1.57, magnitude 1 and fraction 1.57, so the step is
    // 2. The ends round outwards to 0 and 10, which gives six ticks: 0, 2, 4, 6, 8 and 10.
    const double rough = (high - low) / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double fraction = rough / magnitude;
    const double step = (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10) * magnitude;
    // The 1e-9 keeps a bound that already lies on a multiple of the step from gaining an extra
    // tick through rounding error.
    const double first = std::floor(low / step + 1e-9) * step;
    const double last = std::ceil(high / step - 1e-9) * step;
    std::vector<double> ticks;
    const int count = static_cast<int>(std::lround((last - first) / step));
    for (int i = 0; i <= count; ++i) {
        // Multiplying by the index avoids the rounding error that repeated addition of the step
        // would build up.
        ticks.push_back(first + i * step);
    }
    return ticks;
}

std::string render_svg(const Plot& plot) {
    // Counting at least one panel keeps panel_count - 1 from wrapping around and leaves room for
    // an empty plot. Two panels give a height of 70 + 600 + 75 + 60 = 805.
    const size_t panel_count = std::max<size_t>(plot.panels.size(), 1);
    const double height = kMarginTop + panel_count * kPanelHeight + (panel_count - 1) * kPanelGap + kMarginBottom;
    const double plot_width = kWidth - kMarginLeft - kMarginRight;
    const size_t n = plot.x.size();
    // Division rounded up: 2000 samples keep a stride of 1, 2001 get 2 and 5000 get 3.
    const size_t stride = std::max<size_t>(1, (n + kMaxPointsPerLine - 1) / kMaxPointsPerLine);

    Range xr = finite_range(plot.x, {INFINITY, -INFINITY});
    // True when no x value was finite, since the range is then still inverted.
    if (!(xr.low <= xr.high)) {
        xr = {0, 1};
    }
    const std::vector<double> x_ticks = nice_ticks(xr.low, xr.high, 8);
    const double x0 = x_ticks.front();
    const double x1 = x_ticks.back();
    // The plot area is 760 wide, so with ticks from 0 to 10 an x of 5 lands at 90 + 380 = 470.
    auto px = [&](double x) { return kMarginLeft + (x - x0) / (x1 - x0) * plot_width; };

    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" + number(height) +
           "\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text class=\"title\" x=\"" + number(kWidth / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"18\">" +
           escape(plot.title) + "</text>\n";

    for (size_t p = 0; p < plot.panels.size(); ++p) {
        const PlotPanel& panel = plot.panels[p];
        const double top = kMarginTop + p * (kPanelHeight + kPanelGap);
        const double bottom = top + kPanelHeight;
        Range yr{INFINITY, -INFINITY};
        for (const auto& series : panel.series) {
            // Values and targets share the axis, so a target outside the measured range still fits
            // in the panel.
            yr = finite_range(series.values, yr);
            yr = finite_range(series.target, yr);
        }
        if (!(yr.low <= yr.high)) {
            yr = {0, 1};
        }
        // A little room above and below, so a joint resting at the extreme
        // value is not drawn on the frame.
        const double y_pad = (yr.high - yr.low) * 0.04;
        const std::vector<double> y_ticks = nice_ticks(yr.low - y_pad, yr.high + y_pad, 6);
        const double y0 = y_ticks.front();
        const double y1 = y_ticks.back();
        // SVG's y grows downwards, so larger values are subtracted from the panel's bottom edge.
        auto py = [&](double y) { return bottom - (y - y0) / (y1 - y0) * kPanelHeight; };

        svg += "<g class=\"panel\">\n";
        svg += "<text x=\"" + number(kMarginLeft + plot_width / 2) + "\" y=\"" + number(top - 8) +
               "\" text-anchor=\"middle\" font-size=\"14\">" + escape(panel.title) + "</text>\n";
        // Grid and ticks.
        for (double t : y_ticks) {
            const std::string y = number(py(t));
            svg += "<line x1=\"" + number(kMarginLeft) + "\" y1=\"" + y + "\" x2=\"" +
                   number(kMarginLeft + plot_width) + "\" y2=\"" + y + "\" stroke=\"#e0e0e0\"/>\n";
            svg += "<line x1=\"" + number(kMarginLeft - 5) + "\" y1=\"" + y + "\" x2=\"" + number(kMarginLeft) +
                   "\" y2=\"" + y + "\" stroke=\"black\"/>\n";
            svg += "<text class=\"ytick\" x=\"" + number(kMarginLeft - 8) + "\" y=\"" + number(py(t) + 4) +
                   "\" text-anchor=\"end\">" + tick_label(t, tick_step(y_ticks)) + "</text>\n";
        }
        for (double t : x_ticks) {
            const std::string x = number(px(t));
            svg += "<line x1=\"" + x + "\" y1=\"" + number(top) + "\" x2=\"" + x + "\" y2=\"" + number(bottom) +
                   "\" stroke=\"#e0e0e0\"/>\n";
            svg += "<line x1=\"" + x + "\" y1=\"" + number(bottom) + "\" x2=\"" + x + "\" y2=\"" + number(bottom + 5) +
                   "\" stroke=\"black\"/>\n";
            svg += "<text class=\"xtick\" x=\"" + x + "\" y=\"" + number(bottom + 18) + "\" text-anchor=\"middle\">" +
                   tick_label(t, tick_step(x_ticks)) + "</text>\n";
        }
        svg += "<rect x=\"" + number(kMarginLeft) + "\" y=\"" + number(top) + "\" width=\"" + number(plot_width) +
               "\" height=\"" + number(kPanelHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
        // Axis labels.
        const double y_mid = top + kPanelHeight / 2;
        svg += "<text class=\"ylabel\" x=\"24\" y=\"" + number(y_mid) +
               "\" text-anchor=\"middle\" transform=\"rotate(-90 24 " + number(y_mid) + ")\">" + escape(panel.y_label) +
               "</text>\n";
        svg += "<text class=\"xlabel\" x=\"" + number(kMarginLeft + plot_width / 2) + "\" y=\"" + number(bottom + 38) +
               "\" text-anchor=\"middle\">" + escape(plot.x_label) + "</text>\n";
        // Lines: one polyline per series and stretch between gaps, each
        // thinned to every stride-th sample plus its last one; a target
        // beside its series, dashed.
        bool any_target = false;
        for (size_t s = 0; s < panel.series.size(); ++s) {
            const PlotSeries& series = panel.series[s];
            // The palette repeats: with ten colours, the eleventh series gets the first one again.
            const char* colour = kColours[s % (sizeof kColours / sizeof kColours[0])];
            auto draw = [&](const std::vector<double>& values, const char* cls, const char* dash) {
                // Limits the indices to those both vectors have, so a shorter series ends early
                // instead of being read past its end.
                const size_t count = std::min(n, values.size());
                // A sample with a non-finite coordinate yields an empty string and so adds no
                // point, which keeps text such as "nan" out of the points attribute.
                auto point = [&](size_t i) {
                    return std::isfinite(plot.x[i]) && std::isfinite(values[i])
                               ? number(px(plot.x[i])) + "," + number(py(values[i])) + " "
                               : std::string();
                };
                size_t begin = 0;
                // Runs once more than there are breaks, to draw the tail. Breaks {3, 7} with 10
                // samples give the stretches 0-2, 3-6 and 7-9.
                for (size_t b = 0; b <= plot.breaks.size() && begin < count; ++b) {
                    const size_t end = b < plot.breaks.size() ? std::min(plot.breaks[b], count) : count;
                    // A break at 0 or a repeated one makes an empty stretch. Skipping it also
                    // keeps end - 1 below from falling before begin.
                    if (end <= begin) {
                        continue;
                    }
                    std::string points;
                    for (size_t i = begin; i < end; i += stride) {
                        points += point(i);
                    }
                    // The stride can step over the end of a stretch. With samples 0 to 7 and a
                    // stride of 3, the loop takes 0, 3 and 6, and this adds 7.
                    if ((end - 1 - begin) % stride != 0) {
                        points += point(end - 1);
                    }
                    svg += std::string("<polyline class=\"") + cls + "\" data-label=\"" + escape(series.label) +
                           "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"" + dash + " points=\"" +
                           points + "\"/>\n";
                    begin = end;
                }
            };
            draw(series.values, "series", "");
            if (!series.target.empty()) {
                draw(series.target, "target", " stroke-dasharray=\"6 4\"");
                any_target = true;
            }
            // Legend entry.
            const double ly = top + 14 + s * 20;
            const double lx = kMarginLeft + plot_width + 16;
            svg += "<line x1=\"" + number(lx) + "\" y1=\"" + number(ly) + "\" x2=\"" + number(lx + 24) + "\" y2=\"" +
                   number(ly) + "\" stroke=\"" + colour + "\" stroke-width=\"3\"/>\n";
            svg += "<text class=\"legend\" x=\"" + number(lx + 30) + "\" y=\"" + number(ly + 4) + "\">" +
                   escape(series.label) + "</text>\n";
        }
        // One black dashed entry explains the dashes for the whole panel, in the row below the
        // last series.
        if (any_target) {
            const double ly = top + 14 + panel.series.size() * 20;
            const double lx = kMarginLeft + plot_width + 16;
            svg += "<line x1=\"" + number(lx) + "\" y1=\"" + number(ly) + "\" x2=\"" + number(lx + 24) + "\" y2=\"" +
                   number(ly) + "\" stroke=\"black\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n";
            svg += "<text class=\"legend-target\" x=\"" + number(lx + 30) + "\" y=\"" + number(ly + 4) +
                   "\">target</text>\n";
        }
        svg += "</g>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace zelto::cli
