// Recording state in the program: rows as states arrive, gaps marked with no
// invented rows, the columns of zelto-cli record.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "client_support.h"
#include "fake_controller.h"
#include "zelto/client.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::client::Controller;
using zelto::client::JointSample;
using zelto::client::Recording;
using zelto::testing::eventually;
using zelto::testing::FakeController;
using zelto::testing::state_json;

const std::string kAddress = zelto::testing::test_address();

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RecordingCsv, MarksPausesAboveThreeMediansAndFiftyMillisecondsAsGaps) {
    std::vector<JointSample> samples;
    for (double t : {0.0, 0.01, 0.02, 0.03, 0.2, 0.21, 0.22, 0.26}) {
        JointSample s;
        s.time_s = t;
        s.left[0] = t;
        s.right[6] = -1;
        samples.push_back(s);
    }
    const std::vector<std::string> lines = lines_of(Recording::to_csv(samples, 0us));
    ASSERT_EQ(lines.size(), 1u + samples.size());  // no invented rows
    EXPECT_EQ(lines[0],
              "time_s,left_j1,left_j2,left_j3,left_j4,left_j5,left_j6,left_j7,"
              "right_j1,right_j2,right_j3,right_j4,right_j5,right_j6,right_j7,gap_s");
    EXPECT_EQ(lines[4].substr(0, 17), "0.030000,0.030000");
    EXPECT_EQ(lines[4].substr(lines[4].size() - 19), ",-1.000000,0.000000");
    EXPECT_EQ(lines[5].substr(0, 9), "0.200000,");
    EXPECT_EQ(lines[5].substr(lines[5].size() - 9), ",0.170000");  // the 170 ms pause before it
    // 40 ms is four medians but under 50 ms: jitter, no gap.
    EXPECT_EQ(lines[8].substr(lines[8].size() - 9), ",0.000000");
    // An explicit threshold above the pause: no gap.
    EXPECT_TRUE(Recording::find_gaps(samples, 200ms).empty());
    EXPECT_EQ(Recording::find_gaps(samples, 20ms).size(), 2u);
}

TEST(RecordingFromController, RecordsArrivingStatesUntilStopped) {
    FakeController fc(kAddress);
    {
        Controller robot(kAddress);
        ASSERT_TRUE(fc.wait_for_hello());
        zelto::client::RecordOptions options;
        options.gap = 50ms;  // the pause below; send jitter stays far under it
        Recording recording(robot, options);
        uint64_t t = 1;
        for (; t <= 10; ++t) {
            fc.send_state(state_json(t, 0.1 * static_cast<double>(t)));
            std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(100ms);  // the controller falls silent
        for (; t <= 15; ++t) {
            fc.send_state(state_json(t));
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(eventually([&] { return recording.samples().size() == 15; }));
        recording.stop();
        fc.send_state(state_json(99));
        ASSERT_TRUE(eventually([&] { return robot.state().timestamp == 99; }));
        EXPECT_EQ(recording.samples().size(), 15u);
        EXPECT_NEAR(recording.samples()[2].left[0], 0.3, 1e-9);
        const auto gaps = recording.gaps();
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_EQ(gaps[0].before, 10u);
        EXPECT_GE(gaps[0].end_s - gaps[0].start_s, 0.1);
    }
    zelto_cleanup();
}

}  // namespace
