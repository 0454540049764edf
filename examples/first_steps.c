/* First steps with the flat C interface: connect, enable an arm, move it,
 * read the state, stream follow targets for a second, stop.
 *
 *   first_steps [controller address]   (default 127.0.0.2, where zelto-sim serves)
 *
 * Exits with status 1 at the first step that fails. */
#include <stdio.h>
#include <time.h>
#include <zelto_api.h>

/* Sleeps until an absolute time on the monotonic clock, so that the follow
 * loop keeps its rate however long each send takes. */
static void sleep_until(struct timespec* deadline, long period_ns) {
    deadline->tv_nsec += period_ns;
    while (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_nsec -= 1000000000L;
        deadline->tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, NULL);
}

/* Waits, at most two seconds, for the first state datagram: until then the
 * connection's state is all zeros. */
static int wait_for_state(zelto_handle_t* robot, zelto_full_state_t* state) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (int i = 0; i < 200; ++i) {
        if (zelto_get_current_state(robot, state) && state->timestamp != 0) return 1;
        sleep_until(&deadline, 10000000L);
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";

    /* [connect] */
    zelto_handle_t* robot = zelto_init(address);
    if (robot == NULL) {
        fprintf(stderr, "cannot connect to %s\n", address);
        return 1;
    }
    /* [connect] */
    int status = 1;

    /* [move] */
    const double start[ZELTO_JOINTS_PER_ARM] = {0.0, 0.5, 0.0, 1.2, 0.0, 0.3, 0.0}; /* radians */
    if (!zelto_enable_arm(robot, ZELTO_ARM_LEFT, true)) {
        fprintf(stderr, "enable failed: %s\n", zelto_get_last_error(robot));
        goto done;
    }
    /* speed and acce are fractions of the arm's maxima; block: return once there */
    if (!zelto_move_joint(robot, ZELTO_ARM_LEFT, start, 0.5, 0.5, true)) {
        fprintf(stderr, "move failed: %s\n", zelto_get_last_error(robot));
        goto done;
    }
    /* [move] */

    /* [state] */
    zelto_full_state_t state;
    if (!wait_for_state(robot, &state)) {
        fprintf(stderr, "no state from %s within 2 s\n", address);
        goto done;
    }
    printf("left joint 2 at %.3f rad, tool at x %.3f y %.3f z %.3f m\n", state.left.positions[1],
           state.left.position.x, state.left.position.y, state.left.position.z);
    const double error = state.left.positions[1] - start[1];
    if (error > 0.01 || error < -0.01) {
        fprintf(stderr, "the arm did not reach the start pose\n");
        goto done;
    }
    /* [state] */

    /* [follow] */
    /* Follow targets are sent without waiting for a reply: stream them at a
     * steady rate (here 100 Hz for 1 s: joint 1 turns 0.1 rad out and back). */
    double target[ZELTO_JOINTS_PER_ARM];
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (int tick = 0; tick <= 100; ++tick) {
        for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) target[j] = start[j];
        target[0] = 0.1 * (tick <= 50 ? tick : 100 - tick) / 50.0;
        if (!zelto_joint_follow(robot, ZELTO_ARM_LEFT, target)) {
            fprintf(stderr, "follow target not sent: %s\n", zelto_get_last_error(robot));
            goto done;
        }
        sleep_until(&deadline, 10000000L);
    }
    /* [follow] */

    /* [stop] */
    /* The emergency stop halts the arm at once; releasing it and disabling
     * the arm leave the controller as we found it. */
    if (!zelto_emergency_stop(robot, ZELTO_ARM_LEFT, true) || !zelto_emergency_stop(robot, ZELTO_ARM_LEFT, false) ||
        !zelto_enable_arm(robot, ZELTO_ARM_LEFT, false)) {
        fprintf(stderr, "stop failed: %s\n", zelto_get_last_error(robot));
        goto done;
    }
    printf("stopped\n");
    status = 0;
done:
    zelto_disconnect(robot);
    zelto_cleanup();
    /* [stop] */
    return status;
}
