// Recording in the program: the one gap rule (shared with zelto-cli record),
// columns named by field, targets held beside the states they precede, the
// tracking errors, and a live recording of states and targets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "client_support.h"
#include "decimal_comma.h"
#include "fake_controller.h"
#include "zelto/client.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::client::Arm;
using zelto::client::Controller;
using zelto::client::RecordingData;
using zelto::client::SentTarget;
using zelto::client::TargetKind;
using zelto::testing::eventually;
using zelto::testing::FakeController;
using zelto::testing::Response;
using zelto::testing::state_json;
namespace zc = zelto::client;
namespace gap_rule = zelto::client::gap_rule;

const std::string kAddress = zelto::testing::test_address();

// Splits on newlines; getline drops each one, so a final newline adds no empty last line and a CSV
// of n rows gives n + 1 entries, the header at index 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps empty cells, so a cell's index is its column's index: "a,,b" gives "a", "", "b", and a
// trailing comma gives a last empty cell. There is no quoting, which is enough for plain numbers
// and names.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t end; (end = line.find(',', start)) != std::string::npos; start = end + 1) {
        cells.push_back(line.substr(start, end - start));
    }
    cells.push_back(line.substr(start));
    return cells;
}

// Rows of one column per arm's first joint: the row's time on the left, minus it on the right.
RecordingData rows_at(const std::vector<double>& times) {
    RecordingData data;
    data.columns = {"left_j1", "right_j1"};
    for (double t : times) {
        data.times.push_back(t);
        // Values lie in one flat vector, row after row, so each time must be followed by exactly
        // one value per entry in columns, in that order.
        data.values.push_back(t);
        data.values.push_back(-t);
    }
    // Stopping at the last row leaves no silence at the end; a test that wants a trailing gap
    // moves stopped_s later.
    data.stopped_s = times.empty() ? 0 : times.back();
    return data;
}

// Gives the index of the first row after each pause, which is what gap.before holds. A threshold
// of 0 selects the default rule of medians and milliseconds.
std::vector<size_t> gap_rows(const std::vector<double>& times, std::chrono::microseconds threshold = 0us) {
    std::vector<size_t> rows;
    for (const zc::RecordingGap& gap : zc::find_gaps(times, threshold)) rows.push_back(gap.before);
    return rows;
}

TEST(GapRule, MarksPausesAboveThreeMediansAndFiftyMilliseconds) {
    struct Case {
        const char* what;
        std::vector<double> times;
        std::chrono::microseconds threshold;
        std::vector<size_t> gaps;
    };
    // In the first case the median is 10 ms, so the limit is the 50 ms floor and the 170 ms before
    // row 4 exceeds it. In the third, three medians make 90 ms, which 80 ms stays under. An
    // explicit threshold replaces both parts: at 20 ms the 30 ms steps before rows 2 and 4 count,
    // though they are under the floor.
    const Case cases[] = {
        {"170 ms after 10 ms periods", {0.0, 0.01, 0.02, 0.03, 0.2, 0.21, 0.22}, 0us, {4}},
        {"40 ms is four medians but jitter under 50 ms", {0.0, 0.01, 0.02, 0.03, 0.07, 0.08}, 0us, {}},
        {"80 ms at a 30 ms period is under three periods", {0.0, 0.03, 0.06, 0.09, 0.17, 0.2}, 0us, {}},
        // States that came in bursts have a median interval of 0: a long
        // pause between the bursts is still a gap (zelto-cli used to see none).
        {"a pause between bursts", {0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0}, 0us, {4}},
        {"two states: nothing to compare with", {0.0, 5.0}, 0us, {}},
        {"an explicit threshold above the pause", {0.0, 0.01, 0.02, 0.2}, 200ms, {}},
        {"an explicit threshold below the jitter", {0.0, 0.01, 0.04, 0.05, 0.08}, 20ms, {2, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(gap_rows(c.times, c.threshold), c.gaps) << c.what;
    // The live views ask about the age of the latest state with the same rule.
    EXPECT_FALSE(gap_rule::is_gap(10.0, std::nullopt));
    // With a median of 0 only the 50 ms floor is left, and the comparison is strict: 51 ms is a
    // gap, exactly 50 ms is not. With no median at all, even 10 s is no gap.
    EXPECT_TRUE(gap_rule::is_gap(0.051, 0.0));
    EXPECT_FALSE(gap_rule::is_gap(0.05, 0.0));
    // Three medians of 0.1 s put the limit at 0.3 s, above the floor.
    EXPECT_TRUE(gap_rule::is_gap(0.31, 0.1));
}

TEST(RecordingCsv, MarksTheGapOnTheRowAfterItAndInventsNoRow) {
    RecordingData data = rows_at({0.0, 0.01, 0.02, 0.03, 0.2, 0.21, 0.22});
    const std::vector<std::string> lines = lines_of(data.csv());
    // One header and one line per recorded row: the silence from 0.03 s to 0.2 s must not be
    // filled in.
    ASSERT_EQ(lines.size(), 1u + data.rows());
    EXPECT_EQ(lines[0], "time_s,left_j1,right_j1,gap_s");
    EXPECT_EQ(lines[4], "0.030000,0.030000,-0.030000,0.000000");
    // 0.2 - 0.03 = 0.17 s, written on the row that ends the pause; rows without a gap before them
    // carry 0.
    EXPECT_EQ(lines[5], "0.200000,0.200000,-0.200000,0.170000");
    EXPECT_EQ(data.trailing_gap_s(), 0.0);
    data.stopped_s = 1.0;  // silent for the last 0.78 s
    EXPECT_NEAR(data.trailing_gap_s(), 0.78, 1e-9);
    data.dropped = 1;  // the states after the last row were dropped, not missing
    EXPECT_EQ(data.trailing_gap_s(), 0.0);
}

TEST(RecordingCsv, WritesNumbersWithAFullStopWhateverTheLocale) {
    const RecordingData data = rows_at({0.0, 0.25});
    const zelto::testing::DecimalComma comma;
    // Without such a locale the numbers would come out right even from locale-dependent
    // formatting, so a pass would prove nothing.
    if (comma.active() == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(lines_of(data.csv())[2], "0.250000,0.250000,-0.250000,0.000000");
}

// Two joint targets and a pose target for the left arm, at 0.015 s, 0.025 s and 0.005 s.
RecordingData with_targets() {
    RecordingData data;
    data.columns = {"left_j1", "left_j2", "left_j3",     "left_j4",     "left_j5",
                    "left_j6", "left_j7", "left_tool_x", "left_tool_y", "left_tool_z"};
    // Ten values per row, matching the ten columns above: seven joints, then the tool position.
    const double rows[][10] = {
        {0, 0, 0, 0, 0, 0, 0, 1, 0, 0},          // 0.00: before every target
        {0.1, 0, 0, 0, 0, 0, 0, 1, 0, 0},        // 0.01: after the pose target only
        {0.2, 0, 0, 0, 0, 0, 0.3, 1.3, 0.4, 0},  // 0.02: first joint target held
        {1.0, 0, 0, 0, 0, 0, 0, 1, 0, 0},        // 0.03: second joint target held
    };
    for (int r = 0; r < 4; ++r) {
        data.times.push_back(0.01 * r);
        data.values.insert(data.values.end(), rows[r], rows[r] + 10);
    }
    SentTarget pose;
    pose.arm = Arm::left;
    pose.kind = TargetKind::pose_follow;
    // Position first, then rotation; the CSV test finds these six numbers in left_target_x to
    // left_target_rz.
    pose.pose = {{1, 0, 0}, {0.1, 0.2, 0.3}};
    SentTarget first;
    first.arm = Arm::left;
    first.kind = TargetKind::joint_follow;
    first.joints = {0.5, 0, 0, 0, 0, 0, 0};
    // The copy takes over the arm, so only the kind and the joints change.
    SentTarget second = first;
    second.kind = TargetKind::move_joint;
    second.joints = {1.0, 0, 0, 0, 0, 0, 0};
    // Paired by index with target_times below. Each time falls between two rows, so no row shares
    // its time with a target and it is clear which target each row holds.
    data.targets = {pose, first, second};
    data.target_times = {0.005, 0.015, 0.025};
    data.stopped_s = 0.03;
    return data;
}

TEST(RecordingCsv, HoldsTheLatestTargetBesideEachLaterRow) {
    const std::vector<std::string> lines = lines_of(with_targets().csv());
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::string> header = cells_of(lines[0]);
    // The time, ten recorded columns, seven target joints with their send time, six pose numbers
    // with theirs, and the gap: 27 cells. The right arm was sent no target and gets no columns.
    ASSERT_EQ(header.size(), 1u + 10 + 8 + 7 + 1);
    EXPECT_EQ(header[11], "left_target_j1");
    EXPECT_EQ(header[18], "left_target_joints_sent_s");
    EXPECT_EQ(header[19], "left_target_x");
    EXPECT_EQ(header[24], "left_target_rz");
    EXPECT_EQ(header[25], "left_target_pose_sent_s");
    EXPECT_EQ(header.back(), "gap_s");
    const std::vector<std::string> before = cells_of(lines[1]);
    EXPECT_EQ(before[11], "");  // no target yet: empty, not made up
    EXPECT_EQ(before[19], "");
    const std::vector<std::string> pose_only = cells_of(lines[2]);
    EXPECT_EQ(pose_only[11], "");
    EXPECT_EQ(pose_only[19], "1.000000");
    EXPECT_EQ(pose_only[24], "0.300000");
    EXPECT_EQ(pose_only[25], "0.005000");
    EXPECT_EQ(cells_of(lines[3])[11], "0.500000");
    EXPECT_EQ(cells_of(lines[3])[18], "0.015000");
    EXPECT_EQ(cells_of(lines[4])[11], "1.000000");  // the move's target replaced the follow target
    EXPECT_EQ(cells_of(lines[4])[18], "0.025000");
}

TEST(RecordingTracking, ComparesEachRowWithTheTargetHeldThen) {
    const RecordingData data = with_targets();
    const zc::JointTracking joints = data.joint_tracking(Arm::left);
    EXPECT_EQ(joints.rows, 2u);              // rows 2 and 3
    // Row 3 matches its target of 1.0 exactly, so joint 1's maximum comes from row 2 and its mean
    // square is 0.09 / 2. Joint 7 is 0.3 off its target of 0 in row 2.
    EXPECT_NEAR(joints.max[0], 0.3, 1e-12);  // |0.2 - 0.5|
    EXPECT_NEAR(joints.rms[0], std::sqrt((0.09 + 0.0) / 2), 1e-12);
    EXPECT_NEAR(joints.max[6], 0.3, 1e-12);
    EXPECT_NEAR(joints.rms[6], std::sqrt(0.09 / 2), 1e-12);
    EXPECT_EQ(joints.max[1], 0.0);
    EXPECT_NEAR(joints.worst(), 0.3, 1e-12);

    // The pose target was sent at 0.005 s, so row 0 has nothing to compare with. Rows 1 and 3 sit
    // on the target at (1, 0, 0), which leaves row 2 alone to supply the 0.25 in the mean square.
    const zc::ToolTracking tool = data.tool_tracking(Arm::left);
    EXPECT_EQ(tool.rows, 3u);                    // rows 1 to 3
    EXPECT_NEAR(tool.max_distance, 0.5, 1e-12);  // (0.3, 0.4, 0) off in row 2
    EXPECT_NEAR(tool.rms_distance, std::sqrt(0.25 / 3), 1e-12);
    EXPECT_NEAR(tool.max[1], 0.4, 1e-12);

    // No positions recorded: an error; no targets for the arm: nothing compared.
    RecordingData right = data;
    // Renaming one column leaves the left arm with six of its seven joints, and an incomplete set
    // is refused rather than compared in part.
    right.columns[0] = "right_j1";
    EXPECT_THROW(right.joint_tracking(Arm::left), zc::InvalidArgument);
    RecordingData none = rows_at({0.0, 0.01});
    // This data holds only right_j1, yet nothing is thrown: without targets the result is zero
    // rows. Its worst() is NaN, so that "nothing compared" cannot be mistaken for perfect
    // tracking.
    EXPECT_EQ(none.joint_tracking(Arm::right).rows, 0u);
    EXPECT_TRUE(std::isnan(none.joint_tracking(Arm::right).worst()));
}

class RecordingFromController : public ::testing::Test {
protected:
    // Runs after the test body's Controller is gone but before fc_ is destroyed, so the library is
    // shut down while its peer still exists.
    void TearDown() override { zelto_cleanup(); }
    FakeController fc_{kAddress};
};

TEST_F(RecordingFromController, RecordsArrivingStatesUntilStopped) {
    Controller robot(kAddress);
    ASSERT_TRUE(fc_.wait_for_hello());
    zc::RecordOptions options;
    options.gap = 50ms;  // the pause below; send jitter stays far under it
    zc::Recording recording(robot, options);
    // Shared by both loops, so timestamps run on from 10 to 11 across the pause.
    uint64_t t = 1;
    for (; t <= 10; ++t) {
        fc_.send_state(state_json(t, 0.1 * static_cast<double>(t)));
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(100ms);  // the controller falls silent
    for (; t <= 15; ++t) {
        fc_.send_state(state_json(t));
        std::this_thread::sleep_for(2ms);
    }
    // States arrive on their own time; stopping before all 15 are in would cut off the last ones.
    ASSERT_TRUE(eventually([&] { return recording.rows() == 15; }));
    recording.stop();
    fc_.send_state(state_json(99));
    // Seeing timestamp 99 in the controller proves the state arrived, so the 15 samples below show
    // that the stopped recording ignored it and not that it was late.
    ASSERT_TRUE(eventually([&] { return robot.state().timestamp == 99; }));
    EXPECT_FALSE(recording.recording());
    EXPECT_EQ(recording.samples().size(), 15u);
    EXPECT_NEAR(recording.samples()[2].left[0], 0.3, 1e-9);
    const auto gaps = recording.gaps();
    ASSERT_EQ(gaps.size(), 1u);
    // Rows 0 to 9 came before the pause, so row 10 is the first after it.
    EXPECT_EQ(gaps[0].before, 10u);
    // Only a lower bound: a sleep may overrun on a busy machine.
    EXPECT_GE(gaps[0].end_s - gaps[0].start_s, 0.1);
}

TEST_F(RecordingFromController, KeepsTheFieldsAskedAndTheTargetsSentOnOneClock) {
    Controller robot(kAddress);
    ASSERT_TRUE(fc_.wait_for_hello());
    zc::RecordOptions options;
    // The first name picks one arm; the second has no arm prefix and so covers both, seven columns
    // each. That makes 3 + 14 columns, in the order asked.
    options.fields = {"left.tool_position", "velocities"};
    zc::Recording recording(robot, options);
    EXPECT_EQ(recording.field_columns().front(), "left_tool_x");
    EXPECT_EQ(recording.field_columns()[3], "left_velocity_j1");
    EXPECT_EQ(recording.field_columns().back(), "right_velocity_j7");
    EXPECT_EQ(recording.field_columns().size(), 3u + 14);

    fc_.send_state(state_json(1, 0.0, 0.25, 0.4));
    // The first row must be in before any target is sent, or the order of times checked below
    // would not be certain.
    ASSERT_TRUE(eventually([&] { return recording.rows() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    robot.pose_follow(Arm::left, {{0.5, 0.1, 0.2}, {0, 0, 0}});
    robot.joint_follow(Arm::right, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7});
    const auto after = std::chrono::steady_clock::now();
    fc_.send_state(state_json(2, 0.0, 0.25, 0.45));
    ASSERT_TRUE(eventually([&] { return recording.rows() == 2; }));
    recording.stop();
    robot.joint_follow(Arm::left, {});  // after the end: not kept

    const RecordingData data = recording.data();
    ASSERT_EQ(data.targets.size(), 2u);
    EXPECT_EQ(data.targets[0].kind, TargetKind::pose_follow);
    EXPECT_EQ(data.targets[1].arm, Arm::right);
    // Send times and receipt times are seconds on the same clock.
    EXPECT_GT(data.target_times[0], data.times[0]);
    EXPECT_LT(data.target_times[1], data.times[1]);
    EXPECT_GE(data.targets[0].sent, before);
    EXPECT_LE(data.targets[1].sent, after);
    // column() is dereferenced unchecked, so the name must be one of the recorded columns.
    EXPECT_NEAR(data.value(1, *data.column("left_tool_x")), 0.45, 1e-9);
    EXPECT_NEAR(data.value(1, *data.column("right_velocity_j1")), 0.0, 1e-9);
    EXPECT_NEAR(data.value(1, *data.column("left_velocity_j7")), 0.25, 1e-9);
    // One row after the target: (0.45, 0, 0) against (0.5, 0.1, 0.2).
    EXPECT_NEAR(data.tool_tracking(Arm::left).max_distance, std::sqrt(0.05 * 0.05 + 0.1 * 0.1 + 0.2 * 0.2), 1e-9);
    EXPECT_THROW(data.joint_tracking(Arm::right), zc::InvalidArgument);  // its positions are not recorded
}

TEST_F(RecordingFromController, KeepsOnlyTheMovesThatWentOutAndWereNotRefused) {
    fc_.on("left_movej", Response::line(R"({"service":"left_movej","success":false,"error":"Arm is not enabled"})"));
    fc_.on("right_movej", Response::success("right_movej"));
    Controller robot(kAddress);
    ASSERT_TRUE(fc_.wait_for_hello());
    zc::Recording recording(robot);
    zc::MoveOptions no_wait;
    // Not blocking skips the wait for the motion, not for the reply: the refusal of the left arm
    // is still thrown from the call.
    no_wait.block = false;
    const zc::Joints good = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    zc::Joints bad = good;
    bad[0] = std::nan("");
    EXPECT_THROW(robot.move_joint(Arm::right, bad, no_wait), zc::InvalidArgument);  // never sent
    EXPECT_THROW(robot.move_joint(Arm::left, good, no_wait), zc::Refused);
    robot.move_joint(Arm::right, good, no_wait);
    // No wait is needed here, as the accepted move must already be recorded when move_joint
    // returns.
    recording.stop();
    const RecordingData data = recording.data();
    ASSERT_EQ(data.targets.size(), 1u);
    EXPECT_EQ(data.targets[0].arm, Arm::right);
    EXPECT_EQ(data.targets[0].joints, good);
}

TEST_F(RecordingFromController, RefusesAFieldTheStateDoesNotCarry) {
    Controller robot(kAddress);
    // An unknown name, an arm with no field after the dot, and an arm that does not exist.
    for (const char* field : {"hand", "left.", "middle.positions"}) {
        zc::RecordOptions options;
        options.fields = {field};
        EXPECT_THROW(zc::Recording(robot, options), zc::InvalidArgument) << field;
    }
    zc::RecordOptions twice;
    // The first name already includes the left arm, so left_j1 to left_j7 would appear twice and a
    // lookup by column name would be ambiguous.
    twice.fields = {"positions", "left.positions"};
    EXPECT_THROW(zc::Recording(robot, twice), zc::InvalidArgument);
}

}  // namespace
