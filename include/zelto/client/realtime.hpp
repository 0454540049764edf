/**
 * @file zelto/client/realtime.hpp
 * @brief Real-time set-up of a control loop's thread (an addition beside
 *        zelto_api.hpp).
 *
 * RealtimeScope applies what RealtimeOptions ask to the calling thread:
 * the SCHED_FIFO policy at a priority, a CPU affinity, and memory locked
 * (mlockall) and pre-faulted.  Each is applied only when the system permits
 * it; the RealtimeReport says, for each, what was asked, whether it was
 * granted and, when not, why (the error and the limit to raise).  Nothing
 * asked is dropped without a word: a refusal is in the report, and with
 * RealtimeOptions::require the scope throws RealtimeRefused instead.
 *
 * Scheduling and affinity are the thread's and are put back when the scope
 * ends (a scope ended after its thread puts back nothing: no other thread
 * is touched).  The memory lock is the whole process's and stays (munlockall()
 * undoes it); heap pre-faulting also tells malloc to keep freed memory
 * rather than return it to the system, for the rest of the process.
 */
#ifndef ZELTO_CLIENT_REALTIME_HPP
#define ZELTO_CLIENT_REALTIME_HPP

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/client/error.hpp"

namespace zelto::client {

/** What a control loop's thread asks of the system; nothing by default. */
struct RealtimeOptions {
    /** Run the thread under SCHED_FIFO at this priority (1 to 99); unset: keep its policy. */
    std::optional<int> fifo_priority;
    /** Run the thread on these CPUs only; empty: keep its affinity. */
    std::vector<int> cpus;
    /** Lock the process's memory, now and to come (mlockall), so no page of it is paged out. */
    bool lock_memory = false;
    /** Bytes of the thread's stack to touch before the first tick, so deep calls do not fault. */
    size_t prefault_stack_bytes = 0;
    /** Bytes of heap to touch and keep (malloc stops returning freed memory to the system). */
    size_t prefault_heap_bytes = 0;
    /** Throw RealtimeRefused (before any tick) unless everything asked was granted. */
    bool require = false;

    /** True when anything is asked. */
    bool any() const noexcept {
        return fifo_priority || !cpus.empty() || lock_memory || prefault_stack_bytes > 0 || prefault_heap_bytes > 0;
    }
};

/** One setting of a RealtimeReport. */
struct RealtimeSetting {
    bool asked = false;   /**< the options asked for it */
    bool granted = false; /**< the system granted it */
    std::string detail;   /**< what was granted, or why it was not and what to raise */
    /** True when not asked, or granted. */
    bool ok() const noexcept { return !asked || granted; }
};

/** What a RealtimeScope asked and got. */
struct RealtimeReport {
    RealtimeSetting scheduling; /**< SCHED_FIFO at the priority */
    RealtimeSetting affinity;   /**< the CPU set */
    RealtimeSetting memory;     /**< locked and pre-faulted memory */

    /** True when everything asked was granted. */
    bool all_granted() const noexcept { return scheduling.ok() && affinity.ok() && memory.ok(); }
    /** One line per setting asked: "scheduling: granted: SCHED_FIFO priority 80", "memory: refused: ...". */
    std::string summary() const {
        std::string out;
        const std::pair<const char*, const RealtimeSetting*> settings[] = {
            {"scheduling", &scheduling}, {"affinity", &affinity}, {"memory", &memory}};
        for (const auto& [name, setting] : settings) {
            if (!setting->asked) continue;
            if (!out.empty()) out += "\n";
            out += std::string(name) + (setting->granted ? ": granted: " : ": refused: ") + setting->detail;
        }
        return out.empty() ? "nothing asked" : out;
    }
};

/** Thrown when RealtimeOptions::require is set and the system refused something asked. */
class RealtimeRefused : public Error {
public:
    /** what() lists the refusals; report() has everything. */
    explicit RealtimeRefused(RealtimeReport report)
        : Error(ZELTO_FAILURE_NONE, "real-time set-up refused: " + refusals_of(report)), report_(std::move(report)) {}
    /** What was asked and granted. */
    const RealtimeReport& report() const noexcept { return report_; }

private:
    static std::string refusals_of(const RealtimeReport& report) {
        std::string out;
        const std::pair<const char*, const RealtimeSetting*> settings[] = {
            {"scheduling", &report.scheduling}, {"affinity", &report.affinity}, {"memory", &report.memory}};
        for (const auto& [name, setting] : settings) {
            if (setting->ok()) continue;
            if (!out.empty()) out += "; ";
            out += std::string(name) + ": " + setting->detail;
        }
        return out;
    }
    RealtimeReport report_;
};

namespace detail {

inline std::string limit_text(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(static_cast<unsigned long long>(limit));
}

inline std::string cpu_list(const cpu_set_t& set) {
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ",";
        out += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out.empty() ? "none" : out;
}

// Touches `bytes` of stack below the caller, one 16 KiB frame at a time, so
// the pages exist (and, with the memory locked, stay) before the loop runs.
[[gnu::noinline]] inline void touch_stack(size_t bytes) {
    constexpr size_t kFrame = 16 * 1024;
    volatile unsigned char frame[kFrame];
    for (size_t i = 0; i < kFrame; i += 4096) frame[i] = 0;
    if (bytes > kFrame) touch_stack(bytes - kFrame);
    frame[0] = frame[kFrame - 1];  // keeps the frame (and the call) from being folded away
}

}  // namespace detail

/**
 * Applies RealtimeOptions to the calling thread for as long as it lives
 * (see the file description); move-only.
 */
class RealtimeScope {
public:
    /** Applies nothing. */
    RealtimeScope() = default;

    /**
     * Applies @p options to the calling thread.
     * @throws InvalidArgument for a priority outside 1 to 99 (the system's
     *         SCHED_FIFO range), a CPU number outside 0 to CPU_SETSIZE - 1, or
     *         more than 1 GiB to pre-fault.
     * @throws RealtimeRefused when options.require is set and anything asked
     *         was refused; the scheduling and affinity granted are undone
     *         first, and the memory is not touched once either was refused
     *         (when only the memory is refused, a lock it did get stays).
     */
    explicit RealtimeScope(const RealtimeOptions& options) {
        validate(options);
        thread_ = pthread_self();
        tid_ = gettid();
        if (options.fifo_priority) apply_scheduling(*options.fifo_priority);
        if (!options.cpus.empty()) apply_affinity(options.cpus);
        if (options.lock_memory || options.prefault_stack_bytes > 0 || options.prefault_heap_bytes > 0) {
            // The memory lock and malloc's setting are the process's and cannot
            // be put back: a required set-up already refused leaves them alone.
            if (options.require && !report_.all_granted()) {
                report_.memory.asked = true;
                report_.memory.detail = "not tried: the scheduling or affinity required was refused";
            } else {
                apply_memory(options);
            }
        }
        if (options.require && !report_.all_granted()) {
            restore();
            throw RealtimeRefused(report_);
        }
    }

    /** Puts the thread's scheduling and affinity back (restore()). */
    ~RealtimeScope() { restore(); }
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;
    /** The moved-from scope restores nothing. */
    RealtimeScope(RealtimeScope&& other) noexcept { take(other); }
    /** Restores this scope's thread first, then takes over @p other's. */
    RealtimeScope& operator=(RealtimeScope&& other) noexcept {
        if (this != &other) {
            restore();
            take(other);
        }
        return *this;
    }

    /** What was asked and granted. */
    const RealtimeReport& report() const noexcept { return report_; }

    /** Puts the thread's scheduling and affinity back as they were; idempotent. */
    void restore() noexcept {
        if (!restore_scheduling_ && !restore_affinity_) return;
        // Once the thread has ended, a new thread may have its pthread_t:
        // leave it alone.  The kernel's id tells whether the thread still runs.
        const bool alive = pthread_equal(pthread_self(), thread_) || tgkill(getpid(), tid_, 0) == 0;
        if (alive && restore_scheduling_) pthread_setschedparam(thread_, old_policy_, &old_param_);
        if (alive && restore_affinity_) pthread_setaffinity_np(thread_, sizeof old_cpus_, &old_cpus_);
        restore_scheduling_ = restore_affinity_ = false;
    }

private:
    static void validate(const RealtimeOptions& options) {
        if (options.fifo_priority) {
            const int low = sched_get_priority_min(SCHED_FIFO), high = sched_get_priority_max(SCHED_FIFO);
            if (*options.fifo_priority < low || *options.fifo_priority > high) {
                throw InvalidArgument(
                    ZELTO_FAILURE_BAD_ARGUMENT,
                    "the SCHED_FIFO priority must lie in " + std::to_string(low) + " to " + std::to_string(high));
            }
        }
        for (int cpu : options.cpus) {
            if (cpu < 0 || cpu >= CPU_SETSIZE) {
                throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT, "CPU " + std::to_string(cpu) + " is outside 0 to " +
                                                                      std::to_string(CPU_SETSIZE - 1));
            }
        }
        constexpr size_t kMaxPrefault = size_t(1) << 30;
        if (options.prefault_stack_bytes > kMaxPrefault || options.prefault_heap_bytes > kMaxPrefault) {
            throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT, "at most 1 GiB can be pre-faulted");
        }
    }

    void apply_scheduling(int priority) {
        RealtimeSetting& s = report_.scheduling;
        s.asked = true;
        const std::string what = "SCHED_FIFO priority " + std::to_string(priority);
        if (pthread_getschedparam(thread_, &old_policy_, &old_param_) != 0) {
            s.detail = what + ": the thread's policy cannot be read";
            return;
        }
        sched_param param{};
        param.sched_priority = priority;
        const int error = pthread_setschedparam(thread_, SCHED_FIFO, &param);
        if (error == 0) {
            s.granted = true;
            s.detail = what;
            restore_scheduling_ = true;
            return;
        }
        s.detail = what + ": " + std::strerror(error);
        rlimit limit{};
        if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0) {
            if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(priority)) {
                s.detail += " (RLIMIT_RTPRIO is " + detail::limit_text(limit.rlim_cur) +
                            " and the process lacks CAP_SYS_NICE: raise rtprio to at least " +
                            std::to_string(priority) + ")";
            } else {
                s.detail += " (RLIMIT_RTPRIO allows it: the process's cgroup may have no real-time runtime)";
            }
        }
    }

    void apply_affinity(const std::vector<int>& cpus) {
        RealtimeSetting& s = report_.affinity;
        s.asked = true;
        cpu_set_t wanted;
        CPU_ZERO(&wanted);
        for (int cpu : cpus) CPU_SET(cpu, &wanted);
        const std::string what = "CPUs " + detail::cpu_list(wanted);
        if (pthread_getaffinity_np(thread_, sizeof old_cpus_, &old_cpus_) != 0) {
            s.detail = what + ": the thread's affinity cannot be read";
            return;
        }
        const int error = pthread_setaffinity_np(thread_, sizeof wanted, &wanted);
        if (error == 0) {
            s.granted = true;
            s.detail = what;
            restore_affinity_ = true;
            return;
        }
        s.detail = what + ": " + std::strerror(error);
        if (error == EINVAL) s.detail += " (this thread may run on CPUs " + detail::cpu_list(old_cpus_) + " only)";
    }

    void apply_memory(const RealtimeOptions& options) {
        RealtimeSetting& s = report_.memory;
        s.asked = true;
        std::string locked;
        bool ok = true;
        if (options.lock_memory) {
            if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
                locked = "locked";
            } else {
                const int error = errno;
                ok = false;
                locked = std::string("not locked: mlockall: ") + std::strerror(error);
                rlimit limit{};
                if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
                    locked += " (RLIMIT_MEMLOCK is " + detail::limit_text(limit.rlim_cur) +
                              " bytes and the process lacks CAP_IPC_LOCK: raise memlock)";
                }
            }
        }
        // Pre-faulting needs no privilege, so it happens whatever the lock did.
        std::string faulted;
        if (options.prefault_stack_bytes > 0) {
            detail::touch_stack(options.prefault_stack_bytes);
            faulted = std::to_string(options.prefault_stack_bytes) + " bytes of stack";
        }
        if (options.prefault_heap_bytes > 0) {
            // Freed memory stays with the process, and large blocks come from
            // the touched heap rather than from new mappings.
            mallopt(M_TRIM_THRESHOLD, -1);
            mallopt(M_MMAP_MAX, 0);
            if (void* block = std::malloc(options.prefault_heap_bytes)) {
                volatile unsigned char* bytes = static_cast<unsigned char*>(block);
                for (size_t i = 0; i < options.prefault_heap_bytes; i += 4096) bytes[i] = 0;
                std::free(block);
                faulted += std::string(faulted.empty() ? "" : " and ") + std::to_string(options.prefault_heap_bytes) +
                           " bytes of heap";
            } else {
                ok = false;
                faulted += std::string(faulted.empty() ? "" : "; ") + "the heap block could not be allocated";
            }
        }
        s.granted = ok;
        s.detail = locked;
        if (!faulted.empty()) s.detail += std::string(locked.empty() ? "" : ", ") + "pre-faulted " + faulted;
    }

    void take(RealtimeScope& other) noexcept {
        report_ = std::move(other.report_);
        thread_ = other.thread_;
        tid_ = other.tid_;
        old_policy_ = other.old_policy_;
        old_param_ = other.old_param_;
        old_cpus_ = other.old_cpus_;
        restore_scheduling_ = std::exchange(other.restore_scheduling_, false);
        restore_affinity_ = std::exchange(other.restore_affinity_, false);
    }

    RealtimeReport report_;
    pthread_t thread_{};
    pid_t tid_ = 0;
    int old_policy_ = SCHED_OTHER;
    sched_param old_param_{};
    cpu_set_t old_cpus_{};
    bool restore_scheduling_ = false;
    bool restore_affinity_ = false;
};

}  // namespace zelto::client

#endif
