// Streams follow targets along a 2 cm circle at 200 Hz for 2 s while
// recording state, then prints how far the measured tool position strayed
// from the targets.
//
//   follow_circle [ADDRESS [BOUND_MM [CSV]]]   (default 127.0.0.2; exit 1 beyond BOUND_MM)
#include <zelto/client.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zc = zelto::client;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const std::string address = argc > 1 ? argv[1] : "127.0.0.2";
    const double bound_mm = argc > 2 ? std::atof(argv[2]) : 0.0;
    try {
        // [connect]
        zc::Controller robot(address);  // disconnects this connection when it goes
        // [guard]
        zc::StopOnSignal guard{robot};  // Ctrl-C: stop every arm this program moved, then interrupt its waits
        // [guard]
        robot.wait_for_state(2s);
        robot.release_emergency_stop(zc::Arm::left);
        robot.enable(zc::Arm::left);
        robot.move_joint(zc::Arm::left, {0, 0.5, 0, 1.2, 0, 0.6, 0});  // the start pose; blocks until there
        // [connect]

        const zc::State start = robot.wait_for_next_state(1s);
        const zc::Pose here{zc::from_flat(start.left.position), zc::from_flat(start.left.euler)};
        const double radius = 0.02 / 2;  // a 2 cm circle through the start position
        const zc::Position centre{here.position.x - radius, here.position.y, here.position.z};
        auto target_at = [&](double t) {
            const double angle = 2 * M_PI * t / 2.0;  // one turn in 2 s
            return zc::Pose{{centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle), centre.z},
                            here.euler};
        };

        // [loop]
        zc::Recording recording(robot);
        zc::Pose sent = here;
        double worst = 0;
        zc::LoopOptions options;
        options.duration = 2s;
        const zc::LoopReport report = zc::run_at_rate(
            robot, 200.0,
            [&](const zc::Tick& tick) {
                // How far the arm is from the target sent on the previous tick.
                const zelto_position_t at = robot.state().left.position;
                worst =
                    std::max(worst, std::hypot(at.x - sent.position.x, at.y - sent.position.y, at.z - sent.position.z));
                sent = target_at(tick.time_s());
                robot.pose_follow(zc::Arm::left, sent);
            },
            options);
        recording.stop();
        if (argc > 3) recording.write_csv(argv[3]);
        if (!report.ok()) {
            std::fprintf(stderr, "follow loop ended: %s\n", report.reason.c_str());
            return report.end == zc::LoopReport::End::interrupted ? zc::StopOnSignal::exit_status() : 1;
        }
        robot.wait_until_settled(zc::Arm::left, sent.position, {1e-3, 1e-2, 5000ms});
        // [loop]

        std::printf("%llu ticks, %llu overruns, %zu states recorded\n", static_cast<unsigned long long>(report.ticks),
                    static_cast<unsigned long long>(report.overruns), recording.samples().size());
        std::printf("largest distance between target and tool: %.3f mm\n", worst * 1000);
        return bound_mm > 0 && worst * 1000 > bound_mm ? 1 : 0;
    } catch (const zc::Interrupted& interrupted) {  // names each arm stopped and the call that releases it
        std::fprintf(stderr, "%s\n", interrupted.what());
        return zc::StopOnSignal::exit_status();  // 130 after Ctrl-C
    } catch (const zc::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.kind_name(), error.what());
        return 1;
    }
}
