/*
 * Turns the text of an arm description into an ArmParameters. Each line loses its remark, its
 * first word picks the kind of row, and the rest must be the exact count of numbers that kind
 * takes. Values gather in a local object that reaches the caller after the checks on the whole
 * text pass, so a failed load leaves the caller's parameters as they were. The file loader bounds
 * how much is read and puts the path in front of the parser's messages.
 */
#include "model_file.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace zelto::sim {
namespace {

// The loop ends at the end of the row or at something that is not a number, and eof() tells the
// two apart. With a count of 2, "1 2 zz" stops short of the end and is refused, and "1 2 3" fails
// on the size.
bool read_numbers(std::istringstream& in, std::size_t count, std::vector<double>& out) {
    out.clear();
    double v = 0;
    while (in >> v) {
        if (!std::isfinite(v)) return false;
        out.push_back(v);
    }
    return in.eof() && out.size() == count;
}

}  // namespace

bool parse_model(const std::string& text, ArmParameters& parameters, std::string& error) {
    ArmParameters parsed;
    std::size_t joint_rows = 0;
    std::istringstream lines(text);
    std::string line;
    int line_number = 0;
    while (std::getline(lines, line)) {
        ++line_number;
        // Cutting the remark first lets a row carry one at its end. A line with nothing left is
        // skipped below but has already been counted, so messages keep the line numbers of the
        // text.
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string keyword;
        if (!(in >> keyword)) continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_number) + ": " + why;
            return false;
        };
        std::vector<double> v;
        if (keyword == "joint") {
            if (!read_numbers(in, 8, v)) return fail("joint needs 8 numbers");
            // Must come before the row is stored: joint_rows is also the index into the fixed-size
            // arrays, and an extra row would write past their end.
            if (joint_rows == kJointCount) return fail("more than 7 joint rows");
            // Equal limits pass.
            if (v[4] > v[5]) return fail("lower limit above upper limit");
            if (v[6] <= 0 || v[7] <= 0) return fail("maximum velocity and acceleration must be positive");
            DhJoint& j = parsed.joints[joint_rows];
            j.a = v[0];
            j.alpha = v[1];
            j.d = v[2];
            j.theta = v[3];
            parsed.limits.lower[joint_rows] = v[4];
            parsed.limits.upper[joint_rows] = v[5];
            j.max_velocity = v[6];
            j.max_acceleration = v[7];
            ++joint_rows;
        } else if (keyword == "home") {
            if (!read_numbers(in, kJointCount, v)) return fail("home needs 7 numbers");
            for (std::size_t i = 0; i < kJointCount; ++i) parsed.home[i] = v[i];
        } else if (keyword == "linear_velocity" || keyword == "linear_acceleration" || keyword == "rotation_radius") {
            if (!read_numbers(in, 1, v) || v[0] <= 0) return fail(keyword + " needs one positive number");
            double& target = keyword == "linear_velocity"       ? parsed.linear_velocity
                             : keyword == "linear_acceleration" ? parsed.linear_acceleration
                                                                : parsed.rotation_radius;
            target = v[0];
        } else {
            return fail("unknown keyword '" + keyword + "'");
        }
    }
    if (joint_rows != kJointCount) {
        error = "expected 7 joint rows, found " + std::to_string(joint_rows);
        return false;
    }
    // Has to wait until every row is read, since the home row may stand before the joint rows.
    // Without a home row the all-zero default is tested.
    if (!parsed.limits.contains(parsed.home)) {
        error = "home position outside the joint limits";
        return false;
    }
    parameters = parsed;
    return true;
}

bool load_model_file(const std::string& path, ArmParameters& parameters, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    // A model is a few hundred bytes; anything near this is not one, and a
    // file that never ends (a device, a pipe) must not be read into memory.
    constexpr std::size_t kMaxModelBytes = 1 << 20;
    // One byte more than the limit tells a file of exactly 1048576 bytes, which passes, from a
    // longer one, which fills the buffer. A shorter file ends the read early, and gcount() gives
    // the bytes that arrived.
    std::string text(kMaxModelBytes + 1, '\0');
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxModelBytes) {
        error = path + ": larger than 1 MiB, not an arm model";
        return false;
    }
    if (!parse_model(text, parameters, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace zelto::sim
