// Real-time set-up of a loop's thread: granted (this suite runs as root)
// and refused (a child process without the privilege), each reported, and
// insisted on with require.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zelto/client/realtime.hpp"

namespace {

using zelto::client::RealtimeOptions;
using zelto::client::RealtimeRefused;
using zelto::client::RealtimeReport;
using zelto::client::RealtimeScope;

// The -1 stays if the query fails, and it matches no policy, so a failed query cannot pass for
// SCHED_FIFO.
int policy_of_this_thread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

cpu_set_t cpus_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof set, &set);
    return set;
}

// Asks for scheduling, affinity, memory lock and stack, but leaves require alone. The CPU is the
// one the caller runs on at that moment, so pinning to it can be granted; the stack size, 256 *
// 1024 = 262144 bytes, reappears in the texts checked below.
RealtimeOptions everything() {
    RealtimeOptions options;
    options.fifo_priority = 10;
    options.cpus = {sched_getcpu()};
    options.lock_memory = true;
    options.prefault_stack_bytes = 256 * 1024;
    return options;
}

// Whether this process may use SCHED_FIFO at all (root, CAP_SYS_NICE or an rtprio limit).
bool fifo_permitted() {
    // Finds out by trying priority 1, the lowest for SCHED_FIFO, then goes to SCHED_OTHER, whose
    // priority must be 0. The thread ends there whatever policy it had before, so a test reads the
    // policy it will compare with after this call.
    sched_param param{};
    param.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return false;
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    return true;
}

TEST(Realtime, GrantedSettingsHoldWhileTheScopeLivesAndAreUndoneAfter) {
    if (!fifo_permitted()) GTEST_SKIP() << "this process may not use SCHED_FIFO (the refused path is tested below)";
    const int policy_before = policy_of_this_thread();
    const cpu_set_t cpus_before = cpus_of_this_thread();
    const RealtimeOptions options = everything();
    {
        RealtimeScope scope(options);
        const RealtimeReport& report = scope.report();
        EXPECT_TRUE(report.all_granted()) << report.summary();
        EXPECT_EQ(report.scheduling.detail, "SCHED_FIFO priority 10");
        EXPECT_EQ(report.affinity.detail, "CPUs " + std::to_string(options.cpus[0]));
        EXPECT_EQ(report.memory.detail, "locked, pre-faulted 262144 bytes of stack");
        EXPECT_EQ(policy_of_this_thread(), SCHED_FIFO);
        const cpu_set_t pinned = cpus_of_this_thread();
        EXPECT_EQ(CPU_COUNT(&pinned), 1);
    }
    EXPECT_EQ(policy_of_this_thread(), policy_before);
    const cpu_set_t after = cpus_of_this_thread();
    EXPECT_TRUE(CPU_EQUAL(&after, &cpus_before));
    // mlockall works on the whole process, so the test lifts any lock itself and later tests start
    // without one.
    munlockall();
}

// Runs `body` in a child process, with no privilege left (no capability,
// RLIMIT_RTPRIO and RLIMIT_MEMLOCK 0) unless `keep_privilege`, and returns
// what it wrote.
template <typename Body>
std::string in_child(Body body, bool keep_privilege) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    // Failed expectations in a child would not reach the parent's results, so the body only
    // returns text, and the caller checks it.
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        const rlimit none{0, 0};
        std::string text;
        // Order matters: the group ids go before the user ids, since a process that has given up
        // root may no longer change its groups freely. Moving all three user ids away from 0 also
        // clears the capabilities.
        if (keep_privilege) {
            text = body();
        } else if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_MEMLOCK, &none) != 0 ||
                   setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            text = "could not drop the privilege";
        } else {
            text = body();
        }
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        // _exit skips the exit handlers and the stdio buffers copied from the parent, whose
        // pending output could otherwise appear twice.
        _exit(0);
    }
    // The parent's own copy of the write end must go, or the read loop would never see end of
    // file.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaped after the pipe is drained: waiting first could hang on a child blocked in write with
    // a full pipe.
    waitpid(child, &status, 0);
    return text;
}

// What a scope made with `options` throws, if anything.
std::optional<RealtimeRefused> refusal_of(const RealtimeOptions& options) {
    // A scope that is granted is destroyed at the end of the try block, before nullopt is
    // returned. Exceptions of other kinds pass through.
    try {
        RealtimeScope scope(options);
    } catch (const RealtimeRefused& refused) {
        return refused;
    }
    return std::nullopt;
}

template <typename Body>
std::string without_privilege(Body body) {
    return in_child(body, false);
}

TEST(Realtime, RefusedSettingsAreReportedWithTheLimitToRaise) {
    const std::string text = without_privilege([] {
        RealtimeOptions options = everything();
        options.cpus = {CPU_SETSIZE - 1};  // no machine here has it: refused to root as well
        // require is not set, so construction succeeds although scheduling, affinity and the
        // memory lock are refused, and the report says why.
        RealtimeScope scope(options);
        const RealtimeReport& r = scope.report();
        std::string out = r.summary();
        out += "\nall granted: " + std::string(r.all_granted() ? "yes" : "no");
        out += "\npolicy: " + std::string(policy_of_this_thread() == SCHED_FIFO ? "fifo" : "other");
        return out;
    });
    EXPECT_NE(text.find("scheduling: refused: SCHED_FIFO priority 10: Operation not permitted (RLIMIT_RTPRIO is 0 "
                        "and the process lacks CAP_SYS_NICE: raise rtprio to at least 10)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("affinity: refused: CPUs 1023: Invalid argument (this thread may run on CPUs "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("memory: refused: not locked: mlockall: "), std::string::npos) << text;
    EXPECT_NE(text.find("(RLIMIT_MEMLOCK is 0 bytes and the process lacks CAP_IPC_LOCK: raise memlock), "
                        "pre-faulted 262144 bytes of stack"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("all granted: no\npolicy: other"), std::string::npos) << text;
}

TEST(Realtime, RequiredSettingsThrowWhenRefusedAndLeaveTheThreadAsItWas) {
    const std::string text = without_privilege([] {
        RealtimeOptions options;
        options.fifo_priority = 20;
        options.cpus = {0};  // granted: no privilege needed to narrow one's own affinity
        options.require = true;
        const cpu_set_t before = cpus_of_this_thread();
        // The scope's constructor throws here, and an object that was never completed gets no
        // destructor call, so the affinity already granted must be put back before the exception
        // leaves.
        const std::optional<RealtimeRefused> refused = refusal_of(options);
        std::string out = refused ? refused->what() : "no exception";
        if (refused) out += "\naffinity granted: " + std::string(refused->report().affinity.granted ? "yes" : "no");
        const cpu_set_t after = cpus_of_this_thread();
        out += "\naffinity put back: " + std::string(CPU_EQUAL(&before, &after) ? "yes" : "no");
        return out;
    });
    EXPECT_EQ(text.rfind("real-time set-up refused: scheduling: SCHED_FIFO priority 20: Operation not permitted", 0),
              0u)
        << text;
    // The colon matters: the lines added by the child read "affinity granted" and "affinity put
    // back", which this search does not match.
    EXPECT_EQ(text.find("affinity:"), std::string::npos) << "only refusals are named: " << text;
    EXPECT_NE(text.find("\naffinity granted: yes\naffinity put back: yes"), std::string::npos) << text;
}

// Bytes the process has locked (VmLck of /proc/self/status).
long locked_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    // -1 means the file or its line could not be read, which keeps that case apart from 0 kiB
    // locked.
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmLck: %ld", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

TEST(Realtime, RequiredSettingsRefusedLeaveNoMemoryLocked) {
    // The lock alone would be granted (to root), the affinity is not: the
    // refused set-up must not leave the whole process locked.  In a child,
    // so a lock left behind stays there.
    if (getuid() != 0) GTEST_SKIP() << "needs the privilege to lock memory";
    const std::string text = in_child(
        [] {
            RealtimeOptions options;
            options.cpus = {CPU_SETSIZE - 1};
            options.lock_memory = true;
            options.require = true;
            const std::optional<RealtimeRefused> refused = refusal_of(options);
            std::string out = refused ? refused->what() : "no exception";
            out += "\nlocked kiB: " + std::to_string(locked_kib());
            return out;
        },
        true);
    EXPECT_EQ(text.rfind("real-time set-up refused: affinity: CPUs 1023: Invalid argument", 0), 0u) << text;
    EXPECT_NE(text.find("memory: not tried"), std::string::npos) << text;
    // A positive count never starts with 0 and a failed read gives -1, so only 0 matches.
    EXPECT_NE(text.find("\nlocked kiB: 0"), std::string::npos) << text;
}

TEST(Realtime, AScopeOutlivingItsThreadLeavesOtherThreadsAlone) {
    if (!fifo_permitted()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
    RealtimeScope scope;
    // The scope is filled on a thread that has ended by the time join() returns, while the scope
    // lives on.
    std::thread([&scope] {
        RealtimeOptions options;
        options.fifo_priority = 10;
        scope = RealtimeScope(options);
    }).join();
    // A thread made now likely reuses the ended one's descriptor; it makes
    // itself real-time, and the scope put back late must not undo that.
    std::mutex mutex;
    std::condition_variable changed;
    // step 1 says the new thread has asked for SCHED_FIFO, step 2 that the scope has been
    // restored. The thread stays alive in between, so a restore that hit it by mistake would show
    // in policy.
    int step = 0, policy = -1;
    std::thread other([&] {
        sched_param param{};
        param.sched_priority = 5;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return step == 2; });
        policy = policy_of_this_thread();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step == 1; });
    }
    scope.restore();
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = 2;
    }
    changed.notify_all();
    other.join();
    EXPECT_EQ(policy, SCHED_FIFO);
}

TEST(Realtime, OptionsOutsideTheirRangeAreBadArguments) {
    // Linux takes 1 to 99 for SCHED_FIFO; these are the values just outside.
    for (int priority : {0, 100}) {
        RealtimeOptions options;
        options.fifo_priority = priority;
        // Braces, because RealtimeScope(options); would declare a new variable named options.
        EXPECT_THROW(RealtimeScope{options}, zelto::client::InvalidArgument) << priority;
    }
    RealtimeOptions options;
    options.cpus = {-1};
    EXPECT_THROW(RealtimeScope{options}, zelto::client::InvalidArgument);
    // CPU_SETSIZE is one past the last index a cpu_set_t holds. CPU_SETSIZE - 1, used above, is in
    // range and so ends as a refusal instead.
    options.cpus = {CPU_SETSIZE};
    EXPECT_THROW(RealtimeScope{options}, zelto::client::InvalidArgument);
}

}  // namespace
