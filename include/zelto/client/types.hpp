/**
 * @file zelto/client/types.hpp
 * @brief Value types of the C++ client layer (an addition beside zelto_api.hpp).
 *
 * Plain values that the client layer takes and returns in place of the flat
 * interface's pointers, records and allocated texts.  Lengths and angles are
 * in the controller's units (metres, radians).
 */
#ifndef ZELTO_CLIENT_TYPES_HPP
#define ZELTO_CLIENT_TYPES_HPP

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zelto_api.h"

namespace zelto::client {

/** The arm an operation addresses. */
enum class Arm { left, right };

/** The flat interface's selector of @p arm. */
constexpr zelto_arm_t to_flat(Arm arm) noexcept { return arm == Arm::left ? ZELTO_ARM_LEFT : ZELTO_ARM_RIGHT; }

/** "left" or "right". */
constexpr const char* arm_name(Arm arm) noexcept { return arm == Arm::left ? "left" : "right"; }

/** Seven joint values of one arm, joint 1 first. */
using Joints = std::array<double, ZELTO_JOINTS_PER_ARM>;

/** Cartesian position. */
struct Position {
    double x = 0; /**< x coordinate */
    double y = 0; /**< y coordinate */
    double z = 0; /**< z coordinate */
};

/** Rotation angles about x, y and z. */
struct Euler {
    double x = 0; /**< about x */
    double y = 0; /**< about y */
    double z = 0; /**< about z */
};

/** A tool or frame pose: a position and Euler angles. */
struct Pose {
    Position position; /**< where */
    Euler euler;       /**< how it is turned */
};

/** Upper and lower limits of the seven joints of an arm. */
struct JointLimits {
    Joints upper{}; /**< upper limit per joint */
    Joints lower{}; /**< lower limit per joint */
};

/** What the controller says it is; a text its reply leaves out is std::nullopt. */
struct ControllerInfo {
    std::optional<std::string> robot_model;      /**< robot model */
    std::optional<std::string> software_version; /**< controller software version */
};

/** The active tool frame of an arm. */
struct ToolFrame {
    std::optional<std::string> name; /**< its name; std::nullopt when the reply names none */
    Pose pose;                       /**< its pose */
};

/** Speed, acceleration (fractions of the controller's maxima) and blocking of a move. */
struct MoveOptions {
    double speed = 0.5;        /**< fraction of the maximum speed */
    double acceleration = 0.5; /**< fraction of the maximum acceleration */
    bool block = true;         /**< wait until the controller reports the move done */
};

/**
 * A whole-robot state snapshot, as the flat interface stores it, and when
 * its datagram was received on this host.
 */
struct State : zelto_full_state_t {
    /** When the datagram was received (the monotonic clock); the clock's epoch while there is no state yet. */
    std::chrono::steady_clock::time_point received_at{};

    /** How long ago it was received; nanoseconds::max() while there is no state yet. */
    std::chrono::nanoseconds age() const noexcept {
        if (received_at == std::chrono::steady_clock::time_point{}) return std::chrono::nanoseconds::max();
        return std::chrono::steady_clock::now() - received_at;
    }

    /** The state of a flat record received at @p received_ns (CLOCK_MONOTONIC, 0 for none). */
    static State from_flat(const zelto_full_state_t& state, int64_t received_ns) noexcept {
        State out;
        static_cast<zelto_full_state_t&>(out) = state;
        out.received_at = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(received_ns)));
        return out;
    }
};

/** The part of @p state that belongs to @p arm. */
inline const zelto_arm_state_t& arm_state(const State& state, Arm arm) noexcept {
    return arm == Arm::left ? state.left : state.right;
}

/** @name Conversions to and from the flat records */
/**@{*/
/** The flat record of @p p. */
inline zelto_position_t to_flat(const Position& p) noexcept { return {p.x, p.y, p.z}; }
/** The flat record of @p e. */
inline zelto_euler_t to_flat(const Euler& e) noexcept { return {e.x, e.y, e.z}; }
/** The Position of the flat record @p p. */
inline Position from_flat(const zelto_position_t& p) noexcept { return {p.x, p.y, p.z}; }
/** The Euler angles of the flat record @p e. */
inline Euler from_flat(const zelto_euler_t& e) noexcept { return {e.x, e.y, e.z}; }
/**@}*/

}  // namespace zelto::client

#endif
