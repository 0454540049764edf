// First steps with the C++ class zelto::ZeltoApi: connect, enable an arm,
// move it, read the state, stream follow targets for a second, stop.
//
//   first_steps_class [controller address]   (default 127.0.0.2, where zelto-sim serves)
//
// Exits with status 1 at the first step that fails, saying why.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "zelto_api.hpp"
#include "zelto_failure.h"

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";
    using Clock = std::chrono::steady_clock;

    // [connect]
    zelto::ZeltoApi api;  // keep one instance: destroying any instance closes every connection
    zelto_handle_t* robot = api.zelto_init(address);
    if (robot == nullptr) {
        std::fprintf(stderr, "cannot connect to %s\n", address);
        return 1;
    }
    // Why a call failed: the flat failure record works on the class's handles.
    auto fail = [&](const char* what) {
        zelto_failure_t failure{};
        zelto_get_failure(robot, &failure);
        std::fprintf(stderr, "%s failed: %s: %s\n", what, zelto_failure_kind_name(failure.kind), failure.reason);
        api.zelto_disconnect(robot);
        return 1;
    };
    // [connect]

    // [move]
    const std::vector<double> start{0.0, 0.5, 0.0, 1.2, 0.0, 0.3, 0.0};  // radians, exactly seven
    if (!api.zelto_enable_arm(robot, ZELTO_ARM_LEFT, true)) return fail("enable");
    // speed and acce are fractions of the arm's maxima; block: return once there
    if (!api.zelto_move_joint(robot, ZELTO_ARM_LEFT, start, 0.5, 0.5, true)) return fail("move");
    // [move]

    // [state]
    // Until the first state datagram arrives the state is all zeros.
    zelto_full_state_t state{};
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    while (api.zelto_get_current_state(robot, &state) && state.timestamp == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (state.timestamp == 0) return fail("waiting for the first state");
    std::printf("left joint 2 at %.3f rad, tool at x %.3f y %.3f z %.3f m\n", state.left.positions[1],
                state.left.position.x, state.left.position.y, state.left.position.z);
    if (std::fabs(state.left.positions[1] - start[1]) > 0.01) return fail("reaching the start pose");
    // [state]

    // [follow]
    // Follow targets are sent without waiting for a reply: stream them at a
    // steady rate (100 Hz for 1 s, joint 1 swinging by 0.1 rad), sleeping
    // until absolute deadlines so that the rate does not drift.
    const double pi = std::acos(-1.0);
    std::vector<double> target = start;
    auto deadline = Clock::now();
    for (int tick = 0; tick <= 100; ++tick) {
        target[0] = 0.1 * std::sin(2.0 * pi * tick / 100.0);
        if (!api.zelto_joint_follow(robot, ZELTO_ARM_LEFT, target)) return fail("follow target");
        deadline += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(deadline);
    }
    // [follow]

    // [stop]
    // The emergency stop halts the arm at once; releasing it and disabling
    // the arm leave the controller as we found it.
    if (!api.zelto_emergency_stop(robot, ZELTO_ARM_LEFT, true)) return fail("emergency stop");
    if (!api.zelto_emergency_stop(robot, ZELTO_ARM_LEFT, false)) return fail("release");
    if (!api.zelto_enable_arm(robot, ZELTO_ARM_LEFT, false)) return fail("disable");
    std::printf("stopped\n");
    api.zelto_disconnect(robot);
    return 0;  // api's destruction runs zelto_cleanup()
    // [stop]
}
