/**
 * @file zelto_api.hpp
 * @brief C++ interface of the dual-arm controller client library.
 *
 * zelto::ZeltoApi offers the operations of zelto_api.h as member functions
 * that keep the flat names.  Each method either forwards its arguments
 * unchanged to the flat function of the same name or accepts vectors and
 * strings in place of fixed arrays, records and texts.  Only
 * libzelto_api_object contains the class.
 *
 * Rules shared by every method:
 * - The class holds no state.  Every instance acts on the same process-wide
 *   connections, so a handle obtained through one instance works with any
 *   other and with the flat functions.
 * - Destroying any instance runs zelto_cleanup(): every connection of the
 *   process is closed and the receive threads stop, whichever instance opened
 *   them.  This includes temporaries and copies, and moved-from instances.
 * - Vector inputs must have exactly the stated size.  A vector of any other
 *   size (longer as well as shorter) makes the method return false at once:
 *   nothing is sent, no output is touched and the handle's last-error text
 *   stays as it was.
 * - Vector outputs are written only when the method returns true: they are
 *   then cleared and hold exactly the stated number of values.  A value that
 *   the controller's reply leaves out reads 0.  On false they keep their
 *   previous contents unless a method says otherwise.
 * - Texts and arrays that a flat function allocates are copied into the
 *   caller's strings and vectors and released by the method; the caller owns
 *   nothing it must free.  Pointer forms pass pointers through and take no
 *   ownership.
 * - Every method's comment starts with its blocking tag, the same as that of
 *   the flat function it forwards to (see zelto_api.h for what the tags mean).
 * - Threads: any thread may call any method at any time, on one instance or
 *   on several, except zelto_cleanup() and the destructor, which must not run
 *   while other calls into the library are in progress (nor from the state
 *   callback).  Calls on different handles never wait for each other; on one
 *   handle an emergency stop is sent and completes while a blocking move
 *   waits.  The class adds no locking of its own.
 * - Failure reasons are read with zelto_get_last_error(); the texts are the
 *   flat layer's ("Request too long", "Failed to send TCP request:
 *   <reason>", "TCP command timeout"; a lost handle reads "API not
 *   initialized"; for
 *   forward kinematics "Joint angle out of limit", for motion "Motion value is
 *   not a finite number").  A negative reply from the controller leaves the
 *   text unchanged.
 * - No method throws on its own; only a failing string or vector allocation
 *   raises std::bad_alloc.
 */
#ifndef ZELTO_API_HPP
#define ZELTO_API_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "zelto_api.h"

/** Exports the class while the library is built; nothing for applications. */
#if defined(ZELTO_API_BUILDING)
#define ZELTO_CLASS_API __attribute__((visibility("default")))
#else
#define ZELTO_CLASS_API
#endif

namespace zelto {

/**
 * Access to the controller connections of this process through vectors and
 * strings.  See the file description for the rules every method follows.
 *
 * Instances may be copied and moved freely, but every instance shares the
 * process-wide connections, and destroying any one of them closes them all.
 * Keep one instance alive for as long as connections are in use.
 */
class ZELTO_CLASS_API ZeltoApi {
public:
    /** [non-blocking] Does nothing; connections are opened with zelto_init(). */
    ZeltoApi();
    /**
     * [blocking, only until the receive threads have stopped: at once, or
     * when a state callback under way returns]
     * Runs zelto_cleanup(): closes every connection of the process and stops
     * the receive threads; every handle obtained earlier becomes invalid.
     * Must not run while other calls into the library are in progress, nor
     * from the state callback.
     */
    ~ZeltoApi();
    /** [non-blocking] Copies share the same process-wide connections. */
    ZeltoApi(const ZeltoApi&) = default;
    /** [non-blocking] Copies share the same process-wide connections. */
    ZeltoApi& operator=(const ZeltoApi&) = default;
    /** [non-blocking] The moved-from instance still closes every connection when destroyed. */
    ZeltoApi(ZeltoApi&&) = default;
    /** [non-blocking] The moved-from instance still closes every connection when destroyed. */
    ZeltoApi& operator=(ZeltoApi&&) = default;

    /** @name Connections */
    /**@{*/

    /**
     * [blocking, up to 3000 ms for the connect]
     * Opens a connection to the controller at @p address (IPv4 text).
     * @return the handle, owned by the library and valid until
     *         zelto_disconnect() or zelto_cleanup(); NULL when @p address is
     *         NULL, five connections are open or the connect fails.
     */
    zelto_handle_t* zelto_init(const char* address);
    /**
     * [blocking, only until the receive threads have stopped: at once, or
     * when a state callback under way returns]
     * Closes every connection and stops the receive threads, as the
     * destructor does.  Must not run concurrently with other calls.
     */
    void zelto_cleanup();
    /**
     * [blocking, only until calls still running on the handle have returned;
     * they are woken at once]
     * Closes one connection; calls still waiting on it return false at
     * once.
     * @return true, always.
     */
    bool zelto_disconnect(zelto_handle_t* handle);
    /** [non-blocking] @return a copy of the version text, "1.0.5". */
    std::string zelto_get_api_version();
    /**
     * [non-blocking]
     * Never waits behind a reply wait or a connect.
     * @return a copy of the handle's last failure text (empty until the first
     *         failure), or "API not initialized" for NULL, an unknown handle
     *         or a lost connection.
     */
    std::string zelto_get_last_error(zelto_handle_t* handle);
    /** [non-blocking] Accepts a log level; the value has no effect. */
    void zelto_set_log_level(int level);
    /**
     * [non-blocking]
     * Releases a text array handed out by the flat functions:
     * every non-NULL entry among the first @p count, then the array.
     */
    void zelto_free_string_array(char** list, int count);
    /**@}*/

    /** @name State monitor */
    /**@{*/

    /**
     * [blocking, 100 ms]
     * Delivers every stored state to @p state_cb, on the library's state
     * thread, until zelto_stop_state_monitor().  @p error_cb is kept but
     * never called.
     * @return false, changing nothing, when either callback is NULL.
     */
    bool zelto_start_state_monitor(zelto_state_callback_t state_cb, zelto_error_callback_t error_cb);
    /** [non-blocking] Stops callback delivery. */
    void zelto_stop_state_monitor();
    /**
     * [non-blocking]
     * Copies the latest state of the connection into @p state (all zeros
     * before the first datagram).
     * @return false for an unknown handle or NULL @p state.
     */
    bool zelto_get_current_state(zelto_handle_t* handle, zelto_full_state_t* state);
    /**@}*/

    /** @name Arm control and controller information */
    /**@{*/

    /**
     * [blocking, up to 1000 ms]
     * Reads the robot model and the controller software version.
     * @return true when the controller answered with "success" true; then
     *         @p robot_model and @p software_version hold the texts (empty
     *         for a text the reply leaves out).  On false both keep their
     *         contents.
     */
    bool zelto_get_controller_info(zelto_handle_t* handle, std::string& robot_model, std::string& software_version);
    /**
     * [blocking, up to 1000 ms]
     * Zeroes an arm.
     * @return true when any reply carrying the service name arrived.
     */
    bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm);
    /**
     * [blocking, up to 1000 ms]
     * Enables (@p enable true) or disables an arm.
     * @return true when the reply's "success" is true.
     */
    bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable);
    /**
     * [blocking, up to 1000 ms]
     * Engages (@p stop true) or releases the emergency stop of an arm.
     * Never waits behind a move in progress.
     * @return true when the reply's "success" is true.
     */
    bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop);
    /**
     * [blocking, up to 1000 ms]
     * Clears the controller's errors.
     * @return true when any reply carrying the service name arrived.
     */
    bool zelto_clear_errors(zelto_handle_t* handle);
    /**@}*/

    /** @name Motion */
    /**@{*/

    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Moves an arm to seven joint positions (@p joints points to 7 values).
     * Non-finite values are refused ("Motion value is not a finite number").
     * @return true when the reply's "success" is true.
     */
    bool zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const double* joints, double speed, double acce,
                          bool block);
    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Vector form of zelto_move_joint(): @p joints must hold exactly 7 values.
     * @return false at once, sending nothing, for any other size.
     */
    bool zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints, double speed,
                          double acce, bool block);
    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Moves to a Cartesian pose; @p euler may be NULL (then left out).
     * @return true when the reply's "success" is true.
     */
    bool zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                         const zelto_euler_t* euler, double speed, double acce, bool block);
    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Vector form of zelto_move_pose(): @p position is x, y, z and @p euler
     * x, y, z, exactly 3 values each.
     * @return false at once, sending nothing, for any other size.
     */
    bool zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& position,
                         const std::vector<double>& euler, double speed, double acce, bool block);
    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Moves along a line to a Cartesian pose; @p euler may be NULL.
     * @return true when the reply's "success" is true.
     */
    bool zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                           const zelto_euler_t* euler, double speed, double acce, bool block);
    /**
     * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
     * Vector form of zelto_move_linear(): exactly 3 values each.
     * @return false at once, sending nothing, for any other size.
     */
    bool zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& position,
                           const std::vector<double>& euler, double speed, double acce, bool block);
    /**
     * [non-blocking: sends only]
     * Streams a joint target; @p joints must hold exactly 7 values.
     * @return true when the request was sent; false at once for any other size.
     */
    bool zelto_joint_follow(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints);
    /**
     * [non-blocking: sends only]
     * Streams a pose target.
     * @return true when the request was sent.
     */
    bool zelto_pose_follow(zelto_handle_t* handle, zelto_arm_t arm, zelto_position_t position, zelto_euler_t euler);
    /**@}*/

    /** @name Hands */
    /**@{*/

    /**
     * [blocking, up to 200 ms]
     * Pava hand position command; exactly 6 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_pava_set_position(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Pava hand velocity command; exactly 6 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_pava_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Pava hand effort command; exactly 6 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_pava_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Tesk hand position command; exactly 10 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_tesk_set_position(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Tesk hand velocity command; exactly 10 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_tesk_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Tesk hand effort command; exactly 10 values.
     * @return true when the reply's "success" is true; false at once for any other size.
     */
    bool zelto_tesk_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values);
    /**
     * [blocking, up to 200 ms]
     * Morv hand position command for one finger.
     * @return true when the reply's "success" is true.
     */
    bool zelto_morv_set_series_position(zelto_handle_t* handle, zelto_arm_t arm,
                                        const zelto_morv_series_cmd_t* command);
    /**
     * [blocking, up to 5 x 200 ms]
     * Commands all five morv fingers with exactly 16 values (low 8 bits of
     * each sent), one request per finger, stopping at the first refusal.
     * @return true when all five succeeded; false at once for any other size.
     */
    bool zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<int32_t>& values);
    /**@}*/

    /** @name Kinematics and joint limits */
    /**@{*/

    /**
     * [blocking, up to 2 x 1000 ms]
     * Forward kinematics of 7 joint values; joints outside the arm's current
     * limits are refused ("Joint angle out of limit").
     * @return true when "success" is true; the reply's numbers have then been
     *         written to @p position and @p euler.
     */
    bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                  zelto_position_t* position, zelto_euler_t* euler);
    /**
     * [blocking, up to 2 x 1000 ms]
     * Vector form of zelto_forward_kinematics(): @p joints exactly 7 values;
     * on true @p position and @p euler hold exactly 3 values each.
     */
    bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints,
                                  std::vector<double>& position, std::vector<double>& euler);
    /**
     * [blocking, up to 2 x 1000 ms]
     * Inverse kinematics seeded at 7 @p reference_joints; @p euler may be
     * NULL.  @p result_joints receives 7 values, also when the solution lies
     * outside the limits (then false).
     */
    bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                  const zelto_position_t* position, const zelto_euler_t* euler, double* result_joints);
    /**
     * [blocking, up to 2 x 1000 ms]
     * Vector form of zelto_inverse_kinematics(): reference joints exactly 7,
     * position and euler exactly 3 values; on true @p result_joints holds
     * exactly 7 values, on false it keeps its contents.
     */
    bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& reference_joints,
                                  const std::vector<double>& position, const std::vector<double>& euler,
                                  std::vector<double>& result_joints);
    /**
     * [blocking, up to 1000 ms]
     * Sets the arm's joint limits (7 values each).
     * @return true when the controller accepted them.
     */
    bool zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper, const double* lower);
    /**
     * [blocking, up to 1000 ms]
     * Reads the arm's current limits into two arrays of 7 values.
     * @return true when "success" is true.
     */
    bool zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);
    /**
     * [blocking, up to 1000 ms]
     * Reads the arm's default limits into two arrays of 7 values.
     * @return true when "success" is true.
     */
    bool zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);
    /**@}*/

    /** @name Tool frames (each waits up to 1000 ms for its reply) */
    /**@{*/

    /** [blocking, up to 1000 ms] Defines or replaces the tool frame @p name.  @return true when "success" is true. */
    bool zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                              const zelto_position_t* position, const zelto_euler_t* euler);
    /**
     * [blocking, up to 1000 ms]
     * String and vector form of zelto_set_tool_frame(): @p position and
     * @p euler exactly 3 values each.
     * @return false at once, sending nothing, for any other size.
     */
    bool zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                              const std::vector<double>& position, const std::vector<double>& euler);
    /** [blocking, up to 1000 ms] Reads the tool frame @p name.  @return true when "success" is true. */
    bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name, zelto_position_t* position,
                              zelto_euler_t* euler);
    /**
     * [blocking, up to 1000 ms]
     * String and vector form of zelto_get_tool_frame(): on true @p position
     * and @p euler hold exactly 3 values each; on false both are untouched.
     */
    bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                              std::vector<double>& position, std::vector<double>& euler);
    /**
     * [blocking, up to 1000 ms]
     * Reads the active tool frame.  @p name receives its name on true (empty
     * when the reply carries none) and is emptied on false.  @p position and
     * @p euler hold what the reply gave; on false they are untouched.
     * @return true when "success" is true.
     */
    bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, std::string& name,
                                      zelto_position_t& position, zelto_euler_t& euler);
    /**
     * [blocking, up to 1000 ms]
     * Vector form of the reading of the active tool frame: on true @p position
     * and @p euler hold exactly 3 values each; on false @p name and both
     * vectors are emptied.
     */
    bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, std::string& name,
                                      std::vector<double>& position, std::vector<double>& euler);
    /** [blocking, up to 1000 ms] Makes the tool frame @p name the active one.  @return true when "success" is true. */
    bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
    /** [blocking, up to 1000 ms] String form of zelto_change_tool_frame(). */
    bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name);
    /** [blocking, up to 1000 ms] Deletes the tool frame @p name.  @return true when "success" is true. */
    bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
    /** [blocking, up to 1000 ms] String form of zelto_delete_tool_frame(). */
    bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name);
    /**
     * [blocking, up to 1000 ms]
     * Lists the names of the arm's tool frames in the controller's order
     * ("unknown" for an entry without a name).
     * @return true when "success" is true; @p names then holds exactly the
     *         list (empty when the reply has none).  On false it is untouched.
     */
    bool zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, std::vector<std::string>& names);
    /**@}*/

    /** @name Work frames (each waits up to 1000 ms for its reply) */
    /**@{*/

    /** [blocking, up to 1000 ms] Defines or replaces the work frame @p name.  @return true when "success" is true. */
    bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                              const zelto_position_t* position, const zelto_euler_t* euler);
    /**
     * [blocking, up to 1000 ms]
     * String and vector form of zelto_set_work_frame(): exactly 3 values each.
     * @return false at once, sending nothing, for any other size.
     */
    bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                              const std::vector<double>& position, const std::vector<double>& euler);
    /** [blocking, up to 1000 ms] Reads the work frame @p name.  @return true when "success" is true. */
    bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name, zelto_position_t* position,
                              zelto_euler_t* euler);
    /**
     * [blocking, up to 1000 ms]
     * String and vector form of zelto_get_work_frame(): on true exactly 3
     * values each; on false both are untouched.
     */
    bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                              std::vector<double>& position, std::vector<double>& euler);
    /** [blocking, up to 1000 ms] Makes the work frame @p name the active one.  @return true when "success" is true. */
    bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
    /** [blocking, up to 1000 ms] String form of zelto_change_work_frame(). */
    bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name);
    /** [blocking, up to 1000 ms] Deletes the work frame @p name.  @return true when "success" is true. */
    bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
    /** [blocking, up to 1000 ms] String form of zelto_delete_work_frame(). */
    bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name);
    /**
     * [blocking, up to 1000 ms]
     * Lists the names of the arm's work frames, as zelto_get_all_tool_frames()
     * does for tool frames.
     */
    bool zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, std::vector<std::string>& names);
    /**@}*/
};

}  // namespace zelto

#endif /* ZELTO_API_HPP */
