/*
 * A tour of the flat interface against one controller (or the simulator):
 * information, enabling, limits, kinematics, blocking and non-blocking
 * moves, a streamed joint trajectory, an emergency stop from a second
 * thread, tool frames, a hand command and shutting down.  A failed step
 * prints why: the kind of failure and the controller's (or the library's)
 * reason, read with zelto_get_failure().
 *
 * Usage: demo [CONTROLLER_ADDRESS]   (default 127.0.0.2)
 * Every step prints OK or FAILED; the exit status is 0 only when all passed.
 *
 * Ctrl-C (SIGINT) or SIGTERM engages the emergency stop of both arms, makes
 * a call that waits return at once, and ends the demo with status 128 +
 * the signal.  The pattern: block the signals in main before anything else
 * starts a thread (every thread inherits the mask), and let one thread take
 * them with sigwait(), where any library call is allowed.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto_api.h"
#include "zelto_failure.h"
#include "zelto_interrupt.h"

#define JOINTS ZELTO_JOINTS_PER_ARM
#define PI 3.14159265358979323846

/* Set once by main under g_signal_lock, because the watcher reads it under that lock. Main and the
   mover thread read it without the lock, which works because main is the sole writer and sets it
   before the mover starts. */
static zelto_handle_t* g_handle;
static int g_step;
static int g_failures;

/* The signal watcher's state, under g_signal_lock. */
static pthread_mutex_t g_signal_lock = PTHREAD_MUTEX_INITIALIZER;
/* Filled and blocked by main before the watcher thread is created, and not changed afterwards, so
   the watcher reads it without the lock. */
static sigset_t g_signals; /* SIGINT and SIGTERM, blocked in every thread */
static int g_signal;       /* the signal taken, 0 before */
static bool g_closing;     /* main is disconnecting: the watcher leaves the handle alone */
/* Stays false for both arms if the signal came before there was a handle. end_if_signalled() reads
   it after joining the watcher, so the values are final by then. */
static bool g_stops[2];    /* the emergency stops it engaged: left, right */
static pthread_t g_watcher;
static bool g_mover_running; /* main only: a second thread is in a blocking move */
/* Holds a joinable thread only while g_mover_running is true. */
static pthread_t g_mover;

/* Takes a single signal and then ends. A later SIGINT or SIGTERM stays pending, since both remain
   blocked, so it cannot cut short the shutdown that the first one started. */
static void* watch_signals(void* unused) {
    int sig = 0;
    (void)unused;
    if (sigwait(&g_signals, &sig) != 0) return NULL;
    pthread_mutex_lock(&g_signal_lock);
    g_signal = sig;
    /* While main is still inside zelto_init() there is no handle yet. The signal is then only
       recorded, and the "connect" step ends the demo once that call is back. */
    if (g_handle != NULL && !g_closing) {
        /* Stops first (they go out at once), then the waiting calls return. */
        g_stops[0] = zelto_emergency_stop(g_handle, ZELTO_ARM_LEFT, true);
        g_stops[1] = zelto_emergency_stop(g_handle, ZELTO_ARM_RIGHT, true);
        zelto_interrupt_calls(g_handle);
    }
    /* The lock is held across the stop calls on purpose. Main has to take it to set g_closing, so
       it cannot go on to disconnect the handle while a stop is still being sent. */
    pthread_mutex_unlock(&g_signal_lock);
    return NULL;
}

/* Returns 0 until a signal was taken. Because the watcher keeps the lock while it engages the
   stops, a caller sees the signal number only after those calls have returned. */
static int signal_taken(void) {
    int sig;
    pthread_mutex_lock(&g_signal_lock);
    sig = g_signal;
    pthread_mutex_unlock(&g_signal_lock);
    return sig;
}

/* After a signal: wait for the watcher's stops, say so and end with 128 + the signal. */
static void end_if_signalled(void) {
    const int sig = signal_taken();
    if (sig == 0) return;
    pthread_join(g_watcher, NULL);
    /* The mover uses both the handle and a job on main's stack, so it has to be finished before
       the disconnect below. */
    if (g_mover_running) pthread_join(g_mover, NULL); /* its move returned with the interrupt */
    printf("demo interrupted by %s: emergency stop engaged on the left arm: %s, on the right arm: %s\n",
           sig == SIGINT ? "SIGINT" : "SIGTERM", g_stops[0] ? "yes" : "NO", g_stops[1] ? "yes" : "NO");
    fflush(stdout);
    if (g_handle != NULL) zelto_disconnect(g_handle);
    zelto_cleanup();
    /* SIGINT is 2 and SIGTERM is 15, so the status is 130 or 143. */
    exit(128 + sig);
}

/* Uses the monotonic clock, so setting the system time during a wait neither shortens nor
   stretches a timeout. The value is good only for differences, not as a time of day. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns. */
static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static double absolute(double v) { return v < 0 ? -v : v; }

/* Difference of two angles folded into (-pi, pi]. */
static double angle_difference(double a, double b) {
    double d = a - b;
    int guard;
    /* For a = 3.1 and b = -3.1, d starts at 6.2 and one turn less gives about -0.083, the short
       way round. The guard ends the loop for an infinite d, which subtracting would never bring
       down. */
    for (guard = 0; d > PI && guard < 64; ++guard) d -= 2 * PI;
    for (guard = 0; d <= -PI && guard < 64; ++guard) d += 2 * PI;
    return d;
}

/* Reports one check and passes its result through. The argument ok is evaluated before the body
   runs, so the library call being reported has already returned. Signals are looked at first, so a
   call that was cut short by the watcher ends the demo instead of being counted as a failed step. */
static bool step(const char* what, bool ok) {
    end_if_signalled();
    ++g_step;
    printf("[%2d] %-58s %s\n", g_step, what, ok ? "OK" : "FAILED");
    if (!ok) {
        zelto_failure_t failure;
        /* Read before any further library call is made, so that the reason printed belongs to the
           step that failed. */
        if (zelto_get_failure(g_handle, &failure)) {
            printf("     why: %s: %s\n", zelto_failure_kind_name(failure.kind),
                   failure.reason[0] != '\0' ? failure.reason : "(no reason given)");
        }
        ++g_failures;
    }
    /* Pushes each line out at once even when the output goes to a pipe or file, where stdio would
       otherwise hold it back. */
    fflush(stdout);
    return ok;
}

static void print_joints(const char* label, const double* joints) {
    int j;
    printf("     %-10s", label);
    for (j = 0; j < JOINTS; ++j) printf(" %8.4f", joints[j]);
    printf("\n");
}

static void print_pose(const char* label, const zelto_position_t* p, const zelto_euler_t* e) {
    printf("     %-10s position %.4f %.4f %.4f  euler %.4f %.4f %.4f\n", label, p->x, p->y, p->z, e->x, e->y, e->z);
}

static bool read_state(zelto_full_state_t* state) { return zelto_get_current_state(g_handle, state); }

/* The result points into the caller's state, so it is valid only as long as that state and shows
   the next reading once the state is read again. */
static const zelto_arm_state_t* arm_of(const zelto_full_state_t* state, zelto_arm_t arm) {
    return arm == ZELTO_ARM_LEFT ? &state->left : &state->right;
}

/* Returns the largest difference of a single joint, not a sum or a Euclidean length. A tolerance
   compared with it therefore holds for every joint separately: differences of 0.004 and 0.009 give
   0.009, which passes 0.01. */
static double joint_distance(const double* a, const double* b) {
    double worst = 0;
    int j;
    for (j = 0; j < JOINTS; ++j) {
        double d = absolute(a[j] - b[j]);
        if (d > worst) worst = d;
    }
    return worst;
}

/* After a call that should have been refused: the controller said no, and
   said why.  The last-error text stays as it was on a refusal. */
static bool refused_with_reason(void) {
    zelto_failure_t failure;
    if (!zelto_get_failure(g_handle, &failure)) return false;
    printf("     refused by the controller: %s\n", failure.reason);
    /* Both parts count: a failure of another kind, or a refusal with an empty reason, makes the
       step fail. */
    return failure.kind == ZELTO_FAILURE_REFUSED && failure.reason[0] != '\0';
}

/* Polls the state stream until the arm's joints are within tol of target. */
static bool wait_for_joints(zelto_arm_t arm, const double* target, double tol, double timeout_s, bool show) {
    double start = now_s();
    double next_print = start;
    zelto_full_state_t state;
    /* The signal check ends the wait early. The function then returns false, and the step() that
       receives this result ends the demo. */
    while (now_s() - start < timeout_s && signal_taken() == 0) {
        if (read_state(&state)) {
            const zelto_arm_state_t* a = arm_of(&state, arm);
            if (show && now_s() >= next_print) {
                char label[32];
                snprintf(label, sizeof label, "t=%.2fs", now_s() - start);
                print_joints(label, a->positions);
                /* Advances from the planned time, not from the current one, so printing keeps to a
                   0.25 s grid from the start. The first reading is printed immediately, because
                   next_print begins at start. */
                next_print += 0.25;
            }
            /* Arrival is judged after printing, so with show set the reading that ends the wait
               can still appear in the output. */
            if (joint_distance(a->positions, target) <= tol) return true;
        }
        sleep_ms(10);
    }
    return false;
}

/* Polls the state stream until the arm's tool position is within tol of target. */
static bool wait_for_tool(zelto_arm_t arm, const zelto_position_t* target, double tol, double timeout_s,
                          zelto_full_state_t* state) {
    double start = now_s();
    /* Gives the caller's state defined contents even if the time runs out before a single read
       succeeds. */
    memset(state, 0, sizeof *state);
    while (now_s() - start < timeout_s && signal_taken() == 0) {
        if (read_state(state)) {
            const zelto_position_t* p = &arm_of(state, arm)->position;
            /* Each axis is compared separately: with tol 0.005, a position that is 0.004 off in x,
               y and z passes. */
            if (absolute(p->x - target->x) <= tol && absolute(p->y - target->y) <= tol &&
                absolute(p->z - target->z) <= tol)
                return true;
        }
        sleep_ms(10);
    }
    return false;
}

/* A successful read alone is not taken as proof of data. The state must also carry a non-zero
   timestamp or a name for the left arm's first joint. */
static bool wait_for_first_state(double timeout_s) {
    double start = now_s();
    zelto_full_state_t state;
    while (now_s() - start < timeout_s && signal_taken() == 0) {
        if (read_state(&state) && (state.timestamp != 0 || state.left.names[0][0] != '\0')) return true;
        sleep_ms(10);
    }
    return false;
}

static bool limits_ordered(const double* upper, const double* lower) {
    int j;
    for (j = 0; j < JOINTS; ++j) {
        /* Written as a negated "less than" so that equal bounds and NaN are rejected as well as
           swapped ones. */
        if (!(lower[j] < upper[j])) return false;
    }
    return true;
}

/* Joint vector inside the limits: the wanted value, pulled in from either bound. */
static void clamp_into(double* joints, const double* upper, const double* lower) {
    int j;
    for (j = 0; j < JOINTS; ++j) {
        /* Keeps 5 % of the range free at both ends. With limits of -1.5 and 1.5 the margin is
           0.15, so a wanted 2.0 becomes 1.35 and a wanted 0.9 stays as it is. */
        double margin = (upper[j] - lower[j]) * 0.05;
        if (joints[j] > upper[j] - margin) joints[j] = upper[j] - margin;
        if (joints[j] < lower[j] + margin) joints[j] = lower[j] + margin;
    }
}

/* Hands one move to the second thread and its outcome back. Main fills in arm, joints and speed
   before creating the thread; the thread writes result and returned_at. No lock is needed because
   main reads those two only after joining. */
struct move_job {
    zelto_arm_t arm;
    double joints[JOINTS];
    double speed;
    bool result;
    double returned_at;
};

static void* blocking_move(void* argument) {
    struct move_job* job = (struct move_job*)argument;
    job->result = zelto_move_joint(g_handle, job->arm, job->joints, job->speed, job->speed, true);
    /* Taken in the moving thread itself, so the time main needs to get to its join does not count. */
    job->returned_at = now_s();
    return NULL;
}

/* The return value says whether the list could be read, and *listed whether the name is in it. On
   a failed call *listed is left untouched, so callers must test the return value first; otherwise
   a failed read could pass for a deleted frame. */
static bool list_contains(zelto_arm_t arm, const char* name, bool* listed) {
    char** names = NULL;
    int count = 0;
    int i;
    bool found = false;
    if (!zelto_get_all_tool_frames(g_handle, arm, &names, &count)) return false;
    printf("     tool frames:");
    for (i = 0; i < count; ++i) {
        printf(" %s", names[i] != NULL ? names[i] : "(null)");
        if (names[i] != NULL && strcmp(names[i], name) == 0) found = true;
    }
    printf("\n");
    /* The array and its strings go back to the library together, with the count it reported. No
       name may be used after this. */
    zelto_free_string_array(names, count);
    *listed = found;
    return true;
}

/* Only a failed signal setup or a failed connect ends the run early. Any later failure is counted
   by step() and the tour goes on, so later steps must cope with the results of earlier ones being
   absent. */
int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";
    const zelto_arm_t left = ZELTO_ARM_LEFT;
    const zelto_arm_t right = ZELTO_ARM_RIGHT;
    double upper[JOINTS], lower[JOINTS], default_upper[JOINTS], default_lower[JOINTS];
    double home[JOINTS] = {0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0};
    double right_target[JOINTS] = {-0.2, 0.4, 0.1, 1.0, -0.1, 0.3, 0.2};
    zelto_position_t fk_position;
    zelto_euler_t fk_euler;
    double ik_joints[JOINTS];
    zelto_full_state_t state;
    bool ok;
    int j;

    printf("zelto demo, library %s, controller %s\n", zelto_get_api_version(), address);
    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGINT);
    sigaddset(&g_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &g_signals, NULL) != 0 ||
        pthread_create(&g_watcher, NULL, watch_signals, NULL) != 0) {
        printf("demo: cannot watch for signals\n");
        return 1;
    }
    {
        /* The call is made without holding g_signal_lock, so the watcher can still record a signal
           while the connection is being made. Only storing the result needs the lock. */
        zelto_handle_t* handle = zelto_init(address);
        pthread_mutex_lock(&g_signal_lock);
        g_handle = handle;
        pthread_mutex_unlock(&g_signal_lock);
    }
    if (!step("connect", g_handle != NULL)) return 1;
    step("state stream delivers robot state", wait_for_first_state(3.0));

    {
        char* model = NULL;
        char* version = NULL;
        ok = zelto_get_controller_info(g_handle, &model, &version);
        step("controller information", ok && model != NULL && version != NULL);
        if (ok) printf("     robot model %s, controller software %s\n", model ? model : "-", version ? version : "-");
        /* Both strings belong to the caller. They start as NULL, which free() accepts, so this
           also holds when the call failed. */
        free(model);
        free(version);
    }

    step("enable left arm", zelto_enable_arm(g_handle, left, true));
    step("enable right arm", zelto_enable_arm(g_handle, right, true));

    ok = zelto_get_joint_limit(g_handle, left, upper, lower);
    step("read current joint limits (left)", ok && limits_ordered(upper, lower));
    if (ok) {
        print_joints("upper", upper);
        print_joints("lower", lower);
    } else {
        /* After a failed read the arrays cannot be relied on, yet clamp_into() needs numbers.
           These stand-by limits keep the targets within -1.35 and 1.35. */
        for (j = 0; j < JOINTS; ++j) {
            upper[j] = 1.5;
            lower[j] = -1.5;
        }
    }
    ok = zelto_get_default_joint_limit(g_handle, left, default_upper, default_lower);
    step("read default joint limits (left)", ok && limits_ordered(default_upper, default_lower));
    /* Must come before the kinematics and the moves: from here on home stays fixed, and the later
       left-arm targets are derived from it or from its pose. */
    clamp_into(home, upper, lower);
    clamp_into(right_target, upper, lower);

    /* Kinematics: fk of a joint vector, ik back from that pose, fk again. */
    ok = zelto_forward_kinematics(g_handle, left, home, &fk_position, &fk_euler);
    step("forward kinematics (left)", ok);
    if (ok) print_pose("fk", &fk_position, &fk_euler);
    {
        double reference[JOINTS];
        zelto_position_t back_position;
        zelto_euler_t back_euler;
        /* Lies 0.05 off home in each joint, so the inverse kinematics is not simply handed the
           joints that the pose was computed from. */
        for (j = 0; j < JOINTS; ++j) reference[j] = home[j] + 0.05;
        ok = ok && zelto_inverse_kinematics(g_handle, left, reference, &fk_position, &fk_euler, ik_joints);
        step("inverse kinematics of that pose (left)", ok);
        if (ok) print_joints("ik", ik_joints);
        ok = ok && zelto_forward_kinematics(g_handle, left, ik_joints, &back_position, &back_euler);
        /* The poses are compared and not the joints, because a seven-joint arm can reach one pose
           with different joint vectors. Angles go through angle_difference(), since values just
           either side of pi mean nearly the same turn. */
        ok = ok && absolute(back_position.x - fk_position.x) < 1e-3 &&
             absolute(back_position.y - fk_position.y) < 1e-3 && absolute(back_position.z - fk_position.z) < 1e-3 &&
             absolute(angle_difference(back_euler.x, fk_euler.x)) < 1e-3 &&
             absolute(angle_difference(back_euler.y, fk_euler.y)) < 1e-3 &&
             absolute(angle_difference(back_euler.z, fk_euler.z)) < 1e-3;
        step("fk of the ik solution reaches the pose within 1e-3", ok);
    }

    /* Moves. */
    ok = zelto_move_joint(g_handle, left, home, 1.0, 1.0, true);
    step("blocking joint move (left)", ok);
    /* The move has already returned, so the half second only allows for the state stream to catch
       up. */
    step("left arm is at the target when the move returns", ok && wait_for_joints(left, home, 0.01, 0.5, false));
    {
        double sent = now_s();
        double took;
        ok = zelto_move_joint(g_handle, right, right_target, 0.5, 0.5, false);
        /* Measured before step() prints, so that only the call itself is timed. */
        took = now_s() - sent;
        step("non-blocking joint move (right) returns at once", ok && took < 0.5);
        printf("     returned after %.3f s; right arm joints while it moves:\n", took);
        step("right arm arrives (seen in the state stream)",
             ok && wait_for_joints(right, right_target, 0.01, 15.0, true));
    }
    {
        /* The arm stands at home, whose pose is fk_position. Lowering z alone and keeping fk_euler
           gives a straight path down with the orientation unchanged. */
        zelto_position_t target = fk_position;
        target.z -= 0.05;
        ok = zelto_move_linear(g_handle, left, &target, &fk_euler, 0.1, 0.2, true);
        step("blocking linear move (left) 5 cm down", ok);
        ok = ok && wait_for_tool(left, &target, 5e-3, 1.0, &state);
        print_pose("tool", &state.left.position, &state.left.euler);
        step("tool position in the state matches the target within 5 mm", ok);
        step("blocking joint move (left) back to the start", zelto_move_joint(g_handle, left, home, 1.0, 1.0, true));
    }

    /* One second of joint-follow targets at 10 ms: joint 1 ramps by 0.2. */
    {
        double target[JOINTS];
        bool sent_all = true;
        int i;
        memcpy(target, home, sizeof target);
        printf("     streaming 100 joint targets at 10 ms:\n");
        for (i = 1; i <= 100 && signal_taken() == 0; ++i) {
            /* Taken before sending, so the time spent on sending and printing counts towards the
               10 ms. A cycle that overruns is not made up for; the next one simply starts later. */
            double t0 = now_s();
            /* Each target is 0.002 beyond the last: home + 0.002 at i = 1, home + 0.2 at i = 100. */
            target[0] = home[0] + 0.2 * i / 100.0;
            /* The call stands left of the && so that it is made for every target, even after an
               earlier one has failed. */
            sent_all = zelto_joint_follow(g_handle, left, target) && sent_all;
            if (i % 20 == 0 && read_state(&state)) {
                printf("     target %3d  j1 target %.4f  j1 actual %.4f  velocity %.4f\n", i, target[0],
                       state.left.positions[0], state.left.velocities[0]);
            }
            while (now_s() - t0 < 0.010) sleep_ms(1);
        }
        step("stream 100 joint-follow targets (left)", sent_all);
        step("left arm follows to the last target", wait_for_joints(left, target, 0.01, 2.0, false));
    }

    /* Emergency stop from this thread while a second thread waits on a blocking move. */
    {
        struct move_job job;
        double stopped_at;
        bool stop_ok;
        /* The job lives on main's stack, so the thread has to be joined before this block is left.
           That happens below, or in end_if_signalled() if a signal comes first. */
        job.arm = left;
        memcpy(job.joints, home, sizeof job.joints);
        /* A distant target at low speed, so that the move is still under way when the stop comes
           400 ms later. */
        job.joints[0] = home[0] - 1.0;
        job.joints[1] = home[1] + 0.5;
        clamp_into(job.joints, upper, lower);
        job.speed = 0.2;
        job.result = true;
        job.returned_at = 0;
        ok = pthread_create(&g_mover, NULL, blocking_move, &job) == 0;
        /* Set before the next step(), which may find a signal and must then know that there is a
           thread to join. */
        g_mover_running = ok;
        step("start a slow blocking move (left) on a second thread", ok);
        if (ok) {
            sleep_ms(400);
            stop_ok = zelto_emergency_stop(g_handle, left, true);
            /* Taken after the stop call returned. If the move ends while that call is still
               running, the difference printed below is slightly negative, and the limit of 1.0 s
               still holds. */
            stopped_at = now_s();
            step("emergency stop (left) while the move runs", stop_ok);
            pthread_join(g_mover, NULL);
            /* Cleared right after the join, because joining the same thread again in
               end_if_signalled() would be undefined. */
            g_mover_running = false;
            printf("     the blocking move returned %s, %.3f s after the stop\n", job.result ? "true" : "false",
                   job.returned_at - stopped_at);
            step("the blocking move ended with false", !job.result && job.returned_at - stopped_at < 1.0);
        }
        /* Passes when the call returns false, whatever the cause. The next step tells a real
           refusal from another failure, so no library call may come between the two. */
        step("a move is refused while stopped", !zelto_move_joint(g_handle, left, home, 1.0, 1.0, false));
        step("the refusal says why", refused_with_reason());
        step("release the emergency stop (left)", zelto_emergency_stop(g_handle, left, false));
        step("moves again after the release", zelto_move_joint(g_handle, left, home, 1.0, 1.0, true));
    }

    /* Tool frames: define, select, list, delete. */
    {
        const char* name = "demo_gripper";
        const zelto_position_t offset = {0.0, 0.0, 0.12};
        const zelto_euler_t turn = {0.0, 0.0, 0.5};
        zelto_position_t read_position;
        zelto_euler_t read_euler;
        char* original = NULL;
        char* current = NULL;
        bool listed = false;
        /* The name is kept so that the arm can be given its own tool frame back before the demo's
           frame is deleted. */
        ok = zelto_get_current_tool_frame(g_handle, left, &original, &read_position, &read_euler);
        step("read the current tool frame (left)", ok);
        if (ok) printf("     current tool frame: %s\n", original != NULL ? original : "(unnamed)");
        step("define tool frame demo_gripper", zelto_set_tool_frame(g_handle, left, name, &offset, &turn));
        ok = zelto_get_tool_frame(g_handle, left, name, &read_position, &read_euler);
        step("read it back",
             ok && absolute(read_position.z - offset.z) < 1e-9 && absolute(read_euler.z - turn.z) < 1e-9);
        step("select it", zelto_change_tool_frame(g_handle, left, name));
        ok = zelto_get_current_tool_frame(g_handle, left, &current, &read_position, &read_euler);
        step("it is the current tool frame", ok && current != NULL && strcmp(current, name) == 0);
        free(current);
        step("it is listed", list_contains(left, name, &listed) && listed);
        /* Comes before the deletion so that demo_gripper is no longer the selected frame by then.
           Without a name there is nothing to select, and the step is left out. */
        if (original != NULL && original[0] != '\0') {
            step("select the original tool frame again", zelto_change_tool_frame(g_handle, left, original));
        }
        free(original);
        step("delete it", zelto_delete_tool_frame(g_handle, left, name));
        step("it is no longer listed", list_contains(left, name, &listed) && !listed);
    }

    {
        const uint8_t hand[6] = {0, 128, 255, 10, 20, 30};
        step("pava hand position (left)", zelto_pava_set_position(g_handle, left, hand));
    }

    step("disable left arm", zelto_enable_arm(g_handle, left, false));
    step("disable right arm", zelto_enable_arm(g_handle, right, false));
    step("a disabled arm refuses motion", !zelto_move_joint(g_handle, right, right_target, 0.5, 0.5, false));
    step("the refusal says why", refused_with_reason());
    pthread_mutex_lock(&g_signal_lock);
    /* Once this is set under the lock, the watcher has either finished its stops or will not touch
       the handle at all, so the handle can be disconnected. */
    g_closing = true;
    pthread_mutex_unlock(&g_signal_lock);
    step("disconnect", zelto_disconnect(g_handle));
    zelto_cleanup();
    if (signal_taken() != 0) return 128 + signal_taken(); /* while closing: the arms were disabled */

    if (g_failures == 0) {
        printf("demo finished: all %d steps OK\n", g_step);
        return 0;
    }
    printf("demo finished: %d of %d steps FAILED\n", g_failures, g_step);
    return 1;
}
