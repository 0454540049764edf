/**
 * @file zelto/client/targets.hpp
 * @brief The motion targets a Controller sends, told to whoever watches
 *        them (an addition beside zelto_api.hpp).
 *
 * Every follow target and move target that a zelto::client::Controller
 * sends is told, with the time its call began, to the observers registered
 * on that controller's TargetObservers (a Recording is one).  Telling
 * allocates nothing and costs one atomic load when nobody watches.
 */
#ifndef ZELTO_CLIENT_TARGETS_HPP
#define ZELTO_CLIENT_TARGETS_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "zelto/client/types.hpp"

namespace zelto::client {

/** Which call sent a target. */
enum class TargetKind {
    joint_follow, /**< Controller::joint_follow */
    pose_follow,  /**< Controller::pose_follow */
    move_joint,   /**< Controller::move_joint */
    move_pose,    /**< Controller::move_pose */
    move_linear   /**< Controller::move_linear */
};

/** "joint_follow", "pose_follow", "move_joint", "move_pose" or "move_linear". */
constexpr const char* target_kind_name(TargetKind kind) noexcept {
    switch (kind) {
        case TargetKind::joint_follow:
            return "joint_follow";
        case TargetKind::pose_follow:
            return "pose_follow";
        case TargetKind::move_joint:
            return "move_joint";
        case TargetKind::move_pose:
            return "move_pose";
        case TargetKind::move_linear:
            return "move_linear";
    }
    return "?";
}

/** One target sent through a Controller. */
struct SentTarget {
    std::chrono::steady_clock::time_point sent; /**< when the call that sent it began */
    Arm arm = Arm::left;                        /**< the arm it was sent to */
    TargetKind kind = TargetKind::joint_follow; /**< the call that sent it */
    Joints joints{};                            /**< joint targets: the seven positions */
    Pose pose;                                  /**< pose targets: the tool pose */
    bool has_euler = true;                      /**< false for a pose move that left the angles out */
    /** True for joint targets (joint_follow, move_joint), false for pose targets. */
    bool is_joint() const noexcept { return kind == TargetKind::joint_follow || kind == TargetKind::move_joint; }
};

/** Watches the targets of a controller; see TargetObservers. */
class TargetObserver {
public:
    /** Destroyed through a pointer to this class. */
    virtual ~TargetObserver() = default;
    /**
     * Called on the thread that sent @p target, right after a follow's send
     * or when a move's call returns (done, timed out or interrupted: a move
     * not sent or refused is no target); must be short and not throw.
     */
    virtual void on_target(const SentTarget& target) noexcept = 0;
};

/** The observers of one controller's targets; at most kCapacity at a time. */
class TargetObservers {
public:
    /** Observers at a time. */
    static constexpr size_t kCapacity = 8;

    /** Registers @p observer; false when kCapacity are registered already. */
    bool add(TargetObserver* observer) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (TargetObserver*& slot : observers_) {
            if (slot == nullptr) {
                slot = observer;
                count_.fetch_add(1);
                return true;
            }
        }
        return false;
    }

    /** [blocking, until a call of it under way has returned] Unregisters @p observer. */
    void remove(TargetObserver* observer) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (TargetObserver*& slot : observers_) {
            if (slot == observer) {
                slot = nullptr;
                count_.fetch_sub(1);
            }
        }
    }

    /** Tells every observer of @p target. */
    void tell(const SentTarget& target) {
        if (count_.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (TargetObserver* observer : observers_) {
            if (observer != nullptr) observer->on_target(target);
        }
    }

    /** True while anyone watches (a sender can skip building the record). */
    bool watched() const noexcept { return count_.load(std::memory_order_acquire) > 0; }

private:
    std::mutex mutex_;
    std::array<TargetObserver*, kCapacity> observers_{};
    std::atomic<size_t> count_{0};
};

}  // namespace zelto::client

#endif
