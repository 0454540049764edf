/**
 * @file zelto/client/recorder.hpp
 * @brief Recording state fields and the targets sent, side by side (an
 *        addition beside zelto_api.hpp).
 *
 * A Recording listens to one connection's states (zelto_state_listener.h)
 * and keeps, for each, the time it was received and the state fields asked
 * for by name (RecordOptions::fields).  Made from a Controller it also keeps
 * every follow and move target that controller sends (targets.hpp), with its
 * send time, on the same clock, so target and actual sit side by side;
 * joint_tracking() and tool_tracking() give the error between them.  A move
 * counts once it went out and was not refused, and is kept when its call
 * returns (a blocking move ending after stop() is not kept).
 *
 * The CSV text (RecordingData::csv()) has the columns time_s, the fields'
 * columns in the order asked (field_columns() names them), the target
 * columns of each arm that was sent targets, and gap_s.  Each row is one
 * received state; its target cells hold the latest target of that kind sent
 * at or before the row's time (empty before the first).  gap_s is 0, or, on
 * the first row after a stretch without states longer than the gap
 * threshold (gap_rule), the length of that stretch; no row is invented.
 * Numbers have six decimals and a full stop, whatever the locale.  zelto-cli record writes the same columns with
 * the same rule.
 *
 * Recording a state allocates nothing while the rows fit in
 * RecordOptions::reserve.
 */
#ifndef ZELTO_CLIENT_RECORDER_HPP
#define ZELTO_CLIENT_RECORDER_HPP

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/client/controller.hpp"
#include "zelto/client/error.hpp"
#include "zelto/client/targets.hpp"
#include "zelto_state_listener.h"

namespace zelto::client {

/**
 * What counts as a gap in a stream of arrival times: the one rule of the
 * Recording, zelto-cli record and the CLI's live views.
 */
namespace gap_rule {

/** A pause longer than this many typical intervals (and than kMinimumSeconds) is a gap. */
constexpr double kPeriods = 3.0;
/** A fast stream's scheduling jitter of a few milliseconds is no gap. */
constexpr double kMinimumSeconds = 0.05;

/** The median interval between consecutive @p times (seconds, in order); std::nullopt for fewer than two. */
inline std::optional<double> typical_interval(const std::vector<double>& times) {
    if (times.size() < 2) return std::nullopt;
    std::vector<double> intervals;
    intervals.reserve(times.size() - 1);
    for (size_t i = 1; i < times.size(); ++i) intervals.push_back(times[i] - times[i - 1]);
    const auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::nth_element(intervals.begin(), middle, intervals.end());
    return *middle;
}

/**
 * Whether @p interval is a gap in a stream whose typical interval is
 * @p typical: longer than kPeriods typical intervals and than
 * kMinimumSeconds.  A typical interval of 0 (states that came in bursts)
 * still makes a long pause a gap; an unknown one (fewer than two states)
 * never does.
 */
inline bool is_gap(double interval, std::optional<double> typical) {
    return typical.has_value() && interval > std::max(kPeriods * *typical, kMinimumSeconds);
}

/** The interval above which a pause in @p times is a gap: @p threshold when above zero, else the rule above. */
inline double threshold_s(const std::vector<double>& times, std::chrono::microseconds threshold) {
    if (threshold > std::chrono::microseconds::zero()) return std::chrono::duration<double>(threshold).count();
    const std::optional<double> typical = typical_interval(times);
    return typical ? std::max(kPeriods * *typical, kMinimumSeconds) : std::numeric_limits<double>::infinity();
}

}  // namespace gap_rule

/** A stretch without states: between rows before - 1 and before. */
struct RecordingGap {
    size_t before = 0;  /**< index of the first row after the gap */
    double start_s = 0; /**< time of the row before it */
    double end_s = 0;   /**< time of the row after it */
};

/** The gaps in @p times (seconds, in order) above @p threshold (zero: the gap rule). */
inline std::vector<RecordingGap> find_gaps(const std::vector<double>& times, std::chrono::microseconds threshold) {
    std::vector<RecordingGap> gaps;
    const double limit = gap_rule::threshold_s(times, threshold);
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > limit) gaps.push_back({i, times[i - 1], times[i]});
    }
    return gaps;
}

/** What a Recording keeps and what counts as a gap. */
struct RecordOptions {
    /** Rows beyond this are dropped (and counted), which bounds memory; targets likewise. */
    size_t capacity = 1000000;
    /** Rows (and targets) room is made for at the start: recording allocates nothing until they are used up. */
    size_t reserve = 16384;
    /**
     * An interval longer than this is a gap.  Zero: the gap rule (three
     * median intervals of the recording and 50 ms).
     */
    std::chrono::microseconds gap{0};
    /**
     * State fields to keep, each for both arms ("positions") or one
     * ("left.tool_position"): positions, velocities, efforts, temperatures,
     * tool_position, tool_euler, tool_orientation.
     */
    std::vector<std::string> fields{"positions"};
    /** Keep the targets the controller sends (a Recording made from a Controller only). */
    bool targets = true;
};

/** Per-joint error between measured positions and the joint targets sent. */
struct JointTracking {
    std::array<double, ZELTO_JOINTS_PER_ARM> max{}; /**< largest |actual - target| per joint */
    std::array<double, ZELTO_JOINTS_PER_ARM> rms{}; /**< root mean square per joint */
    size_t rows = 0;                                /**< rows compared (those after the first target) */
    /** The largest of max (NaN without rows). */
    double worst() const noexcept { return rows == 0 ? std::nan("") : *std::max_element(max.begin(), max.end()); }
};

/** Error between the measured tool position and the pose targets sent. */
struct ToolTracking {
    std::array<double, 3> max{}; /**< largest |actual - target| in x, y, z */
    std::array<double, 3> rms{}; /**< root mean square in x, y, z */
    double max_distance = 0;     /**< largest distance */
    double rms_distance = 0;     /**< root mean square distance */
    size_t rows = 0;             /**< rows compared (those after the first target) */
};

/**
 * A copy of what a Recording holds, with everything computed from it: the
 * rows, the targets, the CSV table and the tracking errors.
 */
class RecordingData {
public:
    std::vector<std::string> columns; /**< the state fields' column names, in order */
    std::vector<double> times;        /**< each row's receipt time, seconds since the start */
    std::vector<double> values;       /**< row-major, columns.size() per row */
    std::vector<SentTarget> targets;  /**< in order of their send times */
    std::vector<double> target_times; /**< each target's send time, seconds since the start */
    double stopped_s = 0;             /**< when it stopped (or now, while it records) */
    size_t dropped = 0;               /**< rows dropped beyond the capacity */
    size_t dropped_targets = 0;       /**< targets dropped beyond the capacity */
    std::chrono::microseconds gap{0}; /**< the gap threshold (zero: the gap rule) */

    /** Rows recorded. */
    size_t rows() const noexcept { return times.size(); }
    /** The index of the field column @p name, or std::nullopt. */
    std::optional<size_t> column(const std::string& name) const {
        const auto at = std::find(columns.begin(), columns.end(), name);
        if (at == columns.end()) return std::nullopt;
        return static_cast<size_t>(at - columns.begin());
    }
    /** The value of field column @p col in row @p row. */
    double value(size_t row, size_t col) const { return values[row * columns.size() + col]; }

    /** The gaps between rows. */
    std::vector<RecordingGap> gaps() const { return find_gaps(times, gap); }
    /** The pause from the last row to the end when it is a gap (dropped rows came after: then 0), else 0. */
    double trailing_gap_s() const {
        if (times.empty() || dropped > 0) return 0;
        const double pause = stopped_s - times.back();
        return pause > gap_rule::threshold_s(times, gap) ? pause : 0;
    }

    /** The whole table of the CSV text: header and rows, NaN for an empty cell. */
    struct Table {
        std::vector<std::string> header;       /**< column names */
        std::vector<std::vector<double>> rows; /**< one per received state */
    };
    /** The CSV table: time_s, the fields, the targets sent, gap_s (see the file description). */
    Table table() const {
        Table out;
        out.header.push_back("time_s");
        out.header.insert(out.header.end(), columns.begin(), columns.end());
        bool joint_targets[2] = {false, false}, pose_targets[2] = {false, false};
        for (const SentTarget& t : targets) (t.is_joint() ? joint_targets : pose_targets)[index_of(t.arm)] = true;
        for (Arm arm : {Arm::left, Arm::right}) {
            const std::string prefix = std::string(arm_name(arm)) + "_target_";
            if (joint_targets[index_of(arm)]) {
                for (int j = 1; j <= ZELTO_JOINTS_PER_ARM; ++j) out.header.push_back(prefix + "j" + std::to_string(j));
                out.header.push_back(prefix + "joints_sent_s");
            }
            if (pose_targets[index_of(arm)]) {
                for (const char* axis : {"x", "y", "z", "rx", "ry", "rz"}) out.header.push_back(prefix + axis);
                out.header.push_back(prefix + "pose_sent_s");
            }
        }
        out.header.push_back("gap_s");
        const std::vector<RecordingGap> found = gaps();
        size_t next_gap = 0;
        HeldTargets held(*this);
        const double none = std::nan("");
        for (size_t r = 0; r < rows(); ++r) {
            std::vector<double> row;
            row.reserve(out.header.size());
            row.push_back(times[r]);
            for (size_t c = 0; c < columns.size(); ++c) row.push_back(value(r, c));
            held.advance_to(times[r]);
            for (Arm arm : {Arm::left, Arm::right}) {
                const int a = index_of(arm);
                if (joint_targets[a]) {
                    const SentTarget* t = held.joint[a];
                    for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) row.push_back(t ? t->joints[j] : none);
                    row.push_back(t ? held.joint_time[a] : none);
                }
                if (pose_targets[a]) {
                    const SentTarget* t = held.pose[a];
                    const bool angles = t && t->has_euler;
                    row.push_back(t ? t->pose.position.x : none);
                    row.push_back(t ? t->pose.position.y : none);
                    row.push_back(t ? t->pose.position.z : none);
                    row.push_back(angles ? t->pose.euler.x : none);
                    row.push_back(angles ? t->pose.euler.y : none);
                    row.push_back(angles ? t->pose.euler.z : none);
                    row.push_back(t ? held.pose_time[a] : none);
                }
            }
            double gap_s = 0;
            if (next_gap < found.size() && found[next_gap].before == r) {
                gap_s = found[next_gap].end_s - found[next_gap].start_s;
                ++next_gap;
            }
            row.push_back(gap_s);
            out.rows.push_back(std::move(row));
        }
        return out;
    }

    /** The CSV text of table(): six decimals (a full stop in any locale), an empty cell for NaN. */
    std::string csv() const { return csv_of(table()); }

    /** The CSV text of @p table. */
    static std::string csv_of(const Table& table) {
        std::string out;
        for (size_t c = 0; c < table.header.size(); ++c) out += (c ? "," : "") + table.header[c];
        out += "\n";
        // to_chars: a full stop whatever the program's locale.  The largest
        // double takes 309 digits before the point.
        char field[330];
        for (const std::vector<double>& row : table.rows) {
            for (size_t c = 0; c < row.size(); ++c) {
                if (c > 0) out += ",";
                if (std::isnan(row[c])) continue;
                const std::to_chars_result written =
                    std::to_chars(field, field + sizeof field, row[c], std::chars_format::fixed, 6);
                out.append(field, written.ptr);
            }
            out += "\n";
        }
        return out;
    }

    /**
     * Per-joint error of @p arm's joint positions against the joint targets
     * sent to it (joint_follow, move_joint), over the rows after its first.
     * @throws InvalidArgument unless the arm's positions were recorded.
     */
    JointTracking joint_tracking(Arm arm) const {
        const size_t first = first_column(arm, "positions", std::string(arm_name(arm)) + "_j1");
        JointTracking out;
        std::array<double, ZELTO_JOINTS_PER_ARM> squares{};
        HeldTargets held(*this);
        for (size_t r = 0; r < rows(); ++r) {
            held.advance_to(times[r]);
            const SentTarget* t = held.joint[index_of(arm)];
            if (t == nullptr) continue;
            ++out.rows;
            for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
                const double e = std::fabs(value(r, first + j) - t->joints[j]);
                out.max[j] = std::max(out.max[j], e);
                squares[j] += e * e;
            }
        }
        for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
            out.rms[j] = out.rows ? std::sqrt(squares[j] / out.rows) : std::nan("");
            if (out.rows == 0) out.max[j] = std::nan("");
        }
        return out;
    }

    /**
     * Error of @p arm's tool position against the pose targets sent to it
     * (pose_follow, move_pose, move_linear), over the rows after its first.
     * @throws InvalidArgument unless the arm's tool_position was recorded.
     */
    ToolTracking tool_tracking(Arm arm) const {
        const size_t first = first_column(arm, "tool_position", std::string(arm_name(arm)) + "_tool_x");
        ToolTracking out;
        std::array<double, 3> squares{};
        double distance_squares = 0;
        HeldTargets held(*this);
        for (size_t r = 0; r < rows(); ++r) {
            held.advance_to(times[r]);
            const SentTarget* t = held.pose[index_of(arm)];
            if (t == nullptr) continue;
            ++out.rows;
            const double target[3] = {t->pose.position.x, t->pose.position.y, t->pose.position.z};
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double e = value(r, first + k) - target[k];
                out.max[k] = std::max(out.max[k], std::fabs(e));
                squares[k] += e * e;
                d2 += e * e;
            }
            out.max_distance = std::max(out.max_distance, std::sqrt(d2));
            distance_squares += d2;
        }
        if (out.rows == 0) {
            const double none = std::nan("");
            out.max = out.rms = {none, none, none};
            out.max_distance = out.rms_distance = none;
            return out;
        }
        for (int k = 0; k < 3; ++k) out.rms[k] = std::sqrt(squares[k] / out.rows);
        out.rms_distance = std::sqrt(distance_squares / out.rows);
        return out;
    }

private:
    static int index_of(Arm arm) noexcept { return arm == Arm::left ? 0 : 1; }

    size_t first_column(Arm arm, const char* field, const std::string& name) const {
        const std::optional<size_t> at = column(name);
        if (!at) {
            throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT,
                                  std::string("the recording keeps no ") + arm_name(arm) + " " + field);
        }
        return *at;
    }

    // The latest joint and pose target of each arm sent at or before a time
    // that only grows.
    struct HeldTargets {
        explicit HeldTargets(const RecordingData& data) : data_(data) {}
        void advance_to(double time_s) {
            while (next_ < data_.targets.size() && data_.target_times[next_] <= time_s) {
                const SentTarget& t = data_.targets[next_];
                const int a = index_of(t.arm);
                if (t.is_joint()) {
                    joint[a] = &t;
                    joint_time[a] = data_.target_times[next_];
                } else {
                    pose[a] = &t;
                    pose_time[a] = data_.target_times[next_];
                }
                ++next_;
            }
        }
        const SentTarget* joint[2] = {nullptr, nullptr};
        const SentTarget* pose[2] = {nullptr, nullptr};
        double joint_time[2] = {0, 0};
        double pose_time[2] = {0, 0};

    private:
        const RecordingData& data_;
        size_t next_ = 0;
    };
};

/** One recorded state's joint positions (NaN for an arm whose positions are not recorded). */
struct JointSample {
    double time_s = 0; /**< seconds since the recording started, at receipt */
    Joints left{};     /**< left arm joint positions */
    Joints right{};    /**< right arm joint positions */
};

/**
 * Records one connection's state fields (and, made from a Controller, the
 * targets it sends) while it exists or until stop(); move-only.
 */
class Recording {
public:
    /**
     * [non-blocking] Starts recording @p robot's states and, with
     * options.targets, the targets it sends.
     * @throws InvalidArgument for an unknown field name; Error when the
     *         connection takes no more listeners or target observers.
     */
    explicit Recording(Controller& robot, RecordOptions options = {}) : Recording(robot.handle(), options) {
        if (data_->options.targets) {
            targets_ = robot.target_observers();
            if (!targets_->add(data_.get())) {
                stop();
                throw Error(ZELTO_FAILURE_NONE, "the controller has too many target observers");
            }
        }
    }

    /**
     * [non-blocking] Starts recording the states of @p handle (a flat
     * connection: no targets are seen).
     * @throws InvalidArgument for an unknown field name; ConnectionError for
     *         a closed handle; Error when it takes no more listeners.
     */
    explicit Recording(zelto_handle_t* handle, RecordOptions options = {}) : data_(std::make_shared<Data>()) {
        if (handle == nullptr) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        data_->options = options;
        data_->columns = parse_fields(options.fields, data_->extracts);
        const size_t room = std::min(options.capacity, options.reserve);
        data_->times.reserve(room);
        data_->values.reserve(room * data_->columns.size());
        if (options.targets) data_->targets.reserve(room);
        data_->start = std::chrono::steady_clock::now();
        handle_ = handle;
        listener_ = zelto_add_state_listener(handle, &Data::on_state, data_.get());
        if (listener_ == 0) throw Error(ZELTO_FAILURE_NONE, "the connection takes no more state listeners");
    }

    /** [blocking, as stop()] Stops recording. */
    ~Recording() { stop(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    /** The moved-from recording is stopped. */
    Recording(Recording&& other) noexcept
        : data_(std::move(other.data_)),
          targets_(std::move(other.targets_)),
          handle_(std::exchange(other.handle_, nullptr)),
          listener_(std::exchange(other.listener_, 0)) {}
    /** Stops this recording first, then takes over @p other's. */
    Recording& operator=(Recording&& other) noexcept {
        if (this != &other) {
            stop();
            data_ = std::move(other.data_);
            targets_ = std::move(other.targets_);
            handle_ = std::exchange(other.handle_, nullptr);
            listener_ = std::exchange(other.listener_, 0);
        }
        return *this;
    }

    /** [blocking, until a delivery under way has returned] Stops recording; idempotent. */
    void stop() noexcept {
        if (!data_) return;
        if (listener_ != 0) {
            {
                // The end is now: removing the listener can wait for a delivery,
                // and what arrives meanwhile is after the end.
                std::lock_guard<std::mutex> lock(data_->mutex);
                data_->stopped = true;
                data_->stopped_at = std::chrono::steady_clock::now();
            }
            {
                std::lock_guard<std::mutex> lock(data_->targets_mutex);
                data_->stopped_targets = true;
            }
            zelto_remove_state_listener(handle_, listener_);  // false once the connection is gone: nothing to end
            listener_ = 0;
        }
        if (targets_) {
            targets_->remove(data_.get());
            targets_.reset();
        }
    }
    /** True until stop() or the connection closing. */
    bool recording() const { return listener_ != 0 && zelto_get_current_state_stamped(handle_, nullptr, nullptr); }

    /** The field columns, in order (see the file description). */
    const std::vector<std::string>& field_columns() const noexcept { return data_->columns; }

    /** [non-blocking, a copy] Everything recorded so far. */
    RecordingData data() const {
        RecordingData out;
        out.columns = data_->columns;
        out.gap = data_->options.gap;
        std::lock_guard<std::mutex> lock(data_->mutex);
        out.times = data_->times;
        out.values = data_->values;
        out.dropped = data_->dropped;
        const auto end = data_->stopped ? data_->stopped_at : std::chrono::steady_clock::now();
        out.stopped_s = data_->seconds(end);
        std::vector<SentTarget> targets;
        {
            std::lock_guard<std::mutex> targets_lock(data_->targets_mutex);
            targets = data_->targets;
            out.dropped_targets = data_->dropped_targets;
        }
        // Senders on several threads append in the order they got the lock,
        // which may differ from their send times by a little.
        std::stable_sort(targets.begin(), targets.end(),
                         [](const SentTarget& a, const SentTarget& b) { return a.sent < b.sent; });
        out.target_times.reserve(targets.size());
        for (const SentTarget& t : targets) out.target_times.push_back(data_->seconds(t.sent));
        out.targets = std::move(targets);
        return out;
    }

    /** Rows recorded so far. */
    size_t rows() const {
        std::lock_guard<std::mutex> lock(data_->mutex);
        return data_->times.size();
    }
    /** States dropped beyond the capacity. */
    size_t dropped() const {
        std::lock_guard<std::mutex> lock(data_->mutex);
        return data_->dropped;
    }
    /** The joint positions of both arms so far (NaN for an arm whose positions are not recorded). */
    std::vector<JointSample> samples() const {
        const RecordingData d = data();
        const std::optional<size_t> left = d.column("left_j1"), right = d.column("right_j1");
        std::vector<JointSample> out(d.rows());
        for (size_t r = 0; r < d.rows(); ++r) {
            out[r].time_s = d.times[r];
            for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
                out[r].left[j] = left ? d.value(r, *left + j) : std::nan("");
                out[r].right[j] = right ? d.value(r, *right + j) : std::nan("");
            }
        }
        return out;
    }
    /** The gaps in the rows so far. */
    std::vector<RecordingGap> gaps() const { return data().gaps(); }
    /** The CSV text of the rows so far (see the file description). */
    std::string csv() const { return data().csv(); }
    /** Per-joint tracking error of @p arm (RecordingData::joint_tracking). */
    JointTracking joint_tracking(Arm arm) const { return data().joint_tracking(arm); }
    /** Tool tracking error of @p arm (RecordingData::tool_tracking). */
    ToolTracking tool_tracking(Arm arm) const { return data().tool_tracking(arm); }

    /** Writes csv() to @p path.  @throws Error when the file cannot be written. */
    void write_csv(const std::string& path) const {
        const std::string text = csv();
        std::FILE* file = std::fopen(path.c_str(), "w");
        bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (file != nullptr) ok = std::fclose(file) == 0 && ok;
        if (!ok) throw Error(ZELTO_FAILURE_NONE, "cannot write " + path);
    }

    /** The field names RecordOptions::fields takes. */
    static const std::vector<std::string>& field_names() {
        static const std::vector<std::string> names = {"positions",     "velocities", "efforts",         "temperatures",
                                                       "tool_position", "tool_euler", "tool_orientation"};
        return names;
    }

private:
    // Where a field's doubles sit in an arm's state.
    struct Extract {
        int arm;        // 0 left, 1 right
        size_t offset;  // into zelto_arm_state_t
        size_t count;
    };

    struct Data final : TargetObserver {
        std::mutex mutex;          // the rows, stopped
        std::mutex targets_mutex;  // the targets, stopped_targets
        RecordOptions options;
        std::vector<std::string> columns;
        std::vector<Extract> extracts;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point stopped_at;
        bool stopped = false;
        std::vector<double> times;
        std::vector<double> values;
        std::vector<SentTarget> targets;
        bool stopped_targets = false;
        size_t dropped = 0;
        size_t dropped_targets = 0;

        double seconds(std::chrono::steady_clock::time_point t) const {
            return std::chrono::duration<double>(t - start).count();
        }

        static void on_state(zelto_handle_t*, zelto_state_event_t event, const zelto_full_state_t* state,
                             int64_t received_ns, void* user) {
            if (event != ZELTO_STATE_EVENT_STATE || state == nullptr) return;
            static_cast<Data*>(user)->add(*state, received_ns);
        }

        void add(const zelto_full_state_t& state, int64_t received_ns) {
            // The listener's clock is CLOCK_MONOTONIC, the steady clock's.
            const std::chrono::steady_clock::time_point received{std::chrono::nanoseconds(received_ns)};
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;
            if (times.size() >= options.capacity) {
                ++dropped;
                return;
            }
            times.push_back(seconds(received));
            for (const Extract& e : extracts) {
                const zelto_arm_state_t& arm = e.arm == 0 ? state.left : state.right;
                const double* from = reinterpret_cast<const double*>(reinterpret_cast<const char*>(&arm) + e.offset);
                values.insert(values.end(), from, from + e.count);
            }
        }

        void on_target(const SentTarget& target) noexcept override {
            // A lock of their own: a control loop's thread never waits for
            // the state thread (which may be preempted while it holds `mutex`).
            std::lock_guard<std::mutex> lock(targets_mutex);
            if (stopped_targets) return;
            if (targets.size() >= options.capacity) {
                ++dropped_targets;
                return;
            }
            targets.push_back(target);
        }
    };

    static std::vector<std::string> parse_fields(const std::vector<std::string>& fields, std::vector<Extract>& out) {
        struct Known {
            const char* name;
            size_t offset;
            size_t count;
            std::vector<std::string> suffixes;
        };
        std::vector<std::string> joints;
        for (int j = 1; j <= ZELTO_JOINTS_PER_ARM; ++j) joints.push_back(std::to_string(j));
        auto per_joint = [&](const std::string& stem) {
            std::vector<std::string> s;
            for (const std::string& j : joints) s.push_back(stem + j);
            return s;
        };
        const Known known[] = {
            {"positions", offsetof(zelto_arm_state_t, positions), ZELTO_JOINTS_PER_ARM, per_joint("j")},
            {"velocities", offsetof(zelto_arm_state_t, velocities), ZELTO_JOINTS_PER_ARM, per_joint("velocity_j")},
            {"efforts", offsetof(zelto_arm_state_t, efforts), ZELTO_JOINTS_PER_ARM, per_joint("effort_j")},
            {"temperatures", offsetof(zelto_arm_state_t, temperatures), ZELTO_JOINTS_PER_ARM,
             per_joint("temperature_j")},
            {"tool_position", offsetof(zelto_arm_state_t, position), 3, {"tool_x", "tool_y", "tool_z"}},
            {"tool_euler", offsetof(zelto_arm_state_t, euler), 3, {"tool_rx", "tool_ry", "tool_rz"}},
            {"tool_orientation",
             offsetof(zelto_arm_state_t, orientation),
             4,
             {"tool_qx", "tool_qy", "tool_qz", "tool_qw"}},
        };
        std::vector<std::string> columns;
        for (const std::string& spec : fields) {
            std::string name = spec;
            std::vector<int> arms = {0, 1};
            for (int a = 0; a < 2; ++a) {
                const std::string prefix = std::string(a == 0 ? "left" : "right") + ".";
                if (spec.compare(0, prefix.size(), prefix) == 0) {
                    name = spec.substr(prefix.size());
                    arms = {a};
                }
            }
            const Known* field = nullptr;
            for (const Known& k : known) field = name == k.name ? &k : field;
            if (field == nullptr) {
                std::string list;
                for (const std::string& n : field_names()) list += (list.empty() ? "" : ", ") + n;
                throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT, "unknown state field \"" + spec +
                                                                      "\" (the state carries " + list +
                                                                      ", for both arms or as left.NAME / right.NAME)");
            }
            for (int a : arms) {
                const std::string arm = a == 0 ? "left_" : "right_";
                if (std::find(columns.begin(), columns.end(), arm + field->suffixes[0]) != columns.end()) {
                    throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT, "state field \"" + spec + "\" given twice");
                }
                out.push_back({a, field->offset, field->count});
                for (const std::string& s : field->suffixes) columns.push_back(arm + s);
            }
        }
        return columns;
    }

    std::shared_ptr<Data> data_;
    std::shared_ptr<TargetObservers> targets_;
    zelto_handle_t* handle_ = nullptr;
    int listener_ = 0;
};

}  // namespace zelto::client

#endif
