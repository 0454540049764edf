/* First steps with the flat C interface: connect, enable an arm, move it,
 * read the state, stream follow targets for a second, stop.
 *
 *   first_steps [controller address]   (default 127.0.0.2, where zelto-sim serves)
 *
 * Exits with status 1 at the first step that fails, saying why. */
#include <stdio.h>
#include <time.h>
#include <zelto_api.h>
#include <zelto_failure.h>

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

/* [why] */
/* Says why the latest call on the handle failed: the kind of failure and
 * the controller's reason for a refusal, else the library's. */
static void print_failure(zelto_handle_t* robot, const char* what) {
    zelto_failure_t failure;
    zelto_get_failure(robot, &failure);
    fprintf(stderr, "%s failed: %s: %s\n", what, zelto_failure_kind_name(failure.kind), failure.reason);
}
/* [why] */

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
        print_failure(robot, "enable");
        goto done;
    }
    /* speed and acce are fractions of the arm's maxima; block: return once there */
    if (!zelto_move_joint(robot, ZELTO_ARM_LEFT, start, 0.5, 0.5, true)) {
        print_failure(robot, "move");
        goto done;
    }
    /* [move] */

    /* [state] */
    zelto_full_state_t state;
    if (!wait_for_state(robot, &state)) {
        fprintf(stderr, "no state from %s within 2 s\n", address);
        goto done;
    }
    printf("left joint 2 at %.3f rad, tool at x %.3f y %.3f z %.3f m\n", state.left.positions[1], state.left.position.x,
           state.left.position.y, state.left.position.z);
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
            print_failure(robot, "follow target");
            goto done;
        }
        /* The calls only send; a target the controller refuses is counted. */
        zelto_follow_refusals_t refused;
        if (zelto_get_follow_refusals(robot, ZELTO_ARM_LEFT, &refused) && refused.count > 0) {
            fprintf(stderr, "the controller refused %llu follow targets: %s\n", (unsigned long long)refused.count,
                    refused.reason);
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
        print_failure(robot, "stop");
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
