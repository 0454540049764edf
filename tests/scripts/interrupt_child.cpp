// A dual-arm program that a test interrupts with a real signal while its arms
// move (interrupt_e2e.py).  It prints "moving" once its motion is under way,
// and on Interrupted prints what() and exits with StopOnSignal's status.
//
//   interrupt_child ADDRESS blocking|both|follow|settle|again
//
// "again" moves both arms, and after the first interrupt clears the guard,
// releases the stops and moves both arms once more, printing "moving" again.
#include <zelto/client.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace zc = zelto::client;
using namespace std::chrono_literals;

namespace {

const zc::Joints kFar = {-1.0, 0.8, 0.0, 0.9, 0.0, 0.4, 0.0};
const zc::Joints kHome = {0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0};
const zc::Joints kFarOtherWay = {1.0, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0};
const zc::MoveOptions kSlow{0.1, 0.5, true};
const zc::MoveOptions kSlowNoBlock{0.1, 0.5, false};

void moving() {
    std::printf("moving\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: interrupt_child ADDRESS blocking|both|follow|settle|again\n");
        return 2;
    }
    const std::string scenario = argv[2];
    try {
        zc::Controller robot(argv[1]);
        zc::StopOnSignal guard{robot};
        robot.wait_for_state(2s);
        if (scenario == "blocking") {  // the right arm non-blocking, then the left arm blocking
            robot.move_joint(zc::Arm::right, kFar, kSlowNoBlock);
            moving();
            robot.move_joint(zc::Arm::left, kFar, kSlow);
        } else if (scenario == "both") {
            moving();
            robot.move_joint_both(kFar, kFar, kSlow);
        } else if (scenario == "again") {
            moving();
            try {
                robot.move_joint_both(kFar, kFar, kSlow);
            } catch (const zc::Interrupted&) {
                guard.clear();
                robot.release_emergency_stop(zc::Arm::left);
                robot.release_emergency_stop(zc::Arm::right);
            }
            moving();
            robot.move_joint_both(kFarOtherWay, kFarOtherWay, kSlow);
        } else if (scenario == "follow") {  // both arms stream a swing of joint 1
            zc::LoopOptions options;
            options.duration = 30s;
            const zc::LoopReport report = zc::run_at_rate(
                robot, 200.0,
                [&](const zc::Tick& tick) {
                    zc::Joints target = kHome;
                    target[0] += 0.6 * std::sin(tick.time_s());
                    robot.joint_follow(zc::Arm::left, target);
                    robot.joint_follow(zc::Arm::right, target);
                    if (tick.index == 20) moving();
                },
                options);
            if (report.error) std::rethrow_exception(report.error);
        } else if (scenario == "settle") {
            robot.move_joint(zc::Arm::left, kFar, kSlowNoBlock);
            moving();
            robot.wait_until_settled(zc::Arm::left, kFar, {1e-3, 1e-3, 30000ms});
        } else {
            std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
            return 2;
        }
        std::printf("finished without an interrupt\n");
        return 0;
    } catch (const zc::Interrupted& interrupted) {
        std::fprintf(stderr, "%s\n", interrupted.what());
        return zc::StopOnSignal::exit_status();
    } catch (const zc::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.kind_name(), error.what());
        return 1;
    }
}
