// Both arms trace a figure-eight with the tool (3 cm across, one lap in 4 s)
// from follow targets at 500 Hz, while a Recording keeps the targets and the
// measured tool positions on one clock; then prints each arm's tracking
// error.  The loop asks for real-time scheduling and locked memory, and
// prints what the system granted (it runs without them when refused).
// Ctrl-C or SIGTERM stops both arms (StopOnSignal) and exits 130 or 143.
//
//   figure_eight [ADDRESS [BOUND_MM [CSV]]]   (default 127.0.0.2; exit 1 when an arm strays beyond BOUND_MM)
#include <zelto/client.hpp>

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
    const zc::Arm arms[] = {zc::Arm::left, zc::Arm::right};
    try {
        zc::Controller robot(address);
        zc::StopOnSignal guard{robot};  // Ctrl-C: stop both arms, then interrupt the waits
        robot.wait_for_state(2s);
        const zc::Joints start = {0, 0.5, 0, 1.2, 0, 0.6, 0};
        zc::MoveOptions no_wait;
        no_wait.block = false;  // both arms move at once
        for (zc::Arm arm : arms) {
            robot.release_emergency_stop(arm);
            robot.enable(arm);
            robot.move_joint(arm, start, no_wait);
        }
        for (zc::Arm arm : arms) robot.wait_until_settled(arm, start, {1e-3, 1e-2, 10000ms});

        // [figure-eight]
        const zc::State here = robot.wait_for_next_state(1s);
        zc::Pose centre[2];
        for (int a = 0; a < 2; ++a) {
            const zelto_arm_state_t& s = zc::arm_state(here, arms[a]);
            centre[a] = {zc::from_flat(s.position), zc::from_flat(s.euler)};
        }
        constexpr double kWidth = 0.03, kLapSeconds = 4.0;
        auto target_at = [&](int a, double t) {
            const double w = 2 * M_PI * t / kLapSeconds;
            zc::Pose p = centre[a];
            p.position.x += kWidth / 2 * std::sin(w);
            p.position.y += kWidth / 4 * std::sin(2 * w);
            return p;
        };

        zc::RecordOptions record;
        record.fields = {"tool_position"};
        zc::Recording recording(robot, record);  // keeps every target robot sends, too
        zc::LoopOptions options;
        options.duration =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kLapSeconds));
        options.realtime.fifo_priority = 50;
        options.realtime.lock_memory = true;
        options.realtime.prefault_stack_bytes = 256 * 1024;
        const zc::LoopReport report = zc::run_at_rate(
            robot, 500.0,
            [&](const zc::Tick& tick) {
                for (int a = 0; a < 2; ++a) robot.pose_follow(arms[a], target_at(a, tick.time_s()));
            },
            options);
        // The last target is the centre again: stop there, then end the recording.
        for (int a = 0; a < 2; ++a) {
            robot.wait_until_settled(arms[a], target_at(a, kLapSeconds).position, {1e-3, 1e-2, 5000ms});
        }
        recording.stop();
        // [figure-eight]

        std::printf("real-time set-up:\n%s\n", report.realtime.summary().c_str());
        std::printf("%llu ticks, %llu overruns, worst lateness %.3f ms\n",
                    static_cast<unsigned long long>(report.ticks), static_cast<unsigned long long>(report.overruns),
                    std::chrono::duration<double, std::milli>(report.worst_lateness).count());
        if (argc > 3) recording.write_csv(argv[3]);
        if (!report.ok()) {
            std::fprintf(stderr, "follow loop ended: %s\n", report.reason.c_str());
            return report.end == zc::LoopReport::End::interrupted ? zc::StopOnSignal::exit_status() : 1;
        }
        const zc::RecordingData data = recording.data();
        bool within = true;
        for (zc::Arm arm : arms) {
            const zc::ToolTracking error = data.tool_tracking(arm);
            std::printf("%s arm: tracking error max %.3f mm, rms %.3f mm over %zu states\n", zc::arm_name(arm),
                        error.max_distance * 1000, error.rms_distance * 1000, error.rows);
            within = within && error.rows > 0 && !(error.max_distance * 1000 > bound_mm && bound_mm > 0);
        }
        return within ? 0 : 1;
    } catch (const zc::Interrupted& interrupted) {  // names each arm stopped and the call that releases it
        std::fprintf(stderr, "%s\n", interrupted.what());
        return zc::StopOnSignal::exit_status();  // 130 after Ctrl-C, 143 after SIGTERM
    } catch (const zc::Error& error) {
        std::fprintf(stderr, "%s: %s\n", error.kind_name(), error.what());
        return 1;
    }
}
