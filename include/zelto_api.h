/**
 * @file zelto_api.h
 * @brief Flat C interface of the dual-arm controller client library.
 *
 * An application opens a connection with zelto_init(), receives a handle and
 * calls the operations below on it.  Commands travel as one line of JSON over
 * TCP port 8080; replies are matched to the waiting call by service name.
 * Robot state arrives as JSON datagrams on UDP port 8888 and the latest state
 * of every connection is kept by the library.
 *
 * Conventions used throughout:
 * - Every operation returns a flag (true on success), a pointer (NULL on
 *   failure) or an int status.  The reason for a failure on a handle is read
 *   back with zelto_get_last_error().  A successful call does not clear it.
 * - Texts and arrays that a function hands out are owned by the caller and
 *   released with free() (text arrays with zelto_free_string_array()).
 * - Blocking tags: "[blocking, up to N ms]" is the longest a call waits for
 *   the controller's reply; "[non-blocking]" calls never wait on the network.
 * - Any thread may call any function at any time, except zelto_cleanup(),
 *   which must not run while other calls into the library are in progress.
 *   Calls on different handles never wait for each other; on one handle,
 *   calls awaiting different services run concurrently (an emergency stop
 *   completes while a blocking move waits), calls of the same service run
 *   one after the other.
 * - A required pointer argument that is NULL makes a call return false or
 *   NULL without sending anything.
 *
 * Last-error texts written by the command channel: "TCP socket not
 * connected", "Request too long", "Failed to send TCP request: <reason>",
 * "TCP command timeout".  Forward kinematics writes "Joint angle out of
 * limit"; motion calls write "Motion value is not a finite number".
 */
#ifndef ZELTO_API_H
#define ZELTO_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/**
 * Marks an exported function: default visibility while the library itself is
 * built, nothing for applications.
 */
#if defined(ZELTO_API_BUILDING)
#define ZELTO_API __attribute__((visibility("default")))
#else
#define ZELTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name System-wide limits and ports */
/**@{*/
#define ZELTO_MAX_CONNECTIONS 5     /**< connections open at once */
#define ZELTO_JOINTS_PER_ARM 7      /**< joints per arm */
#define ZELTO_COMMAND_PORT 8080     /**< controller's TCP command port */
#define ZELTO_STATE_PORT 8888       /**< UDP state port on both sides */
#define ZELTO_JOINT_NAME_CAPACITY 32 /**< bytes per joint name, zero included */
#define ZELTO_FRAME_ID_CAPACITY 64  /**< bytes per frame id, zero included */
#define ZELTO_API_VERSION "1.0.5"   /**< text of zelto_get_api_version() */
/**@}*/

/**
 * One connection.  Only zelto_init() creates a handle; applications keep and
 * pass the pointer, which stays valid until zelto_disconnect() or
 * zelto_cleanup().
 */
typedef struct zelto_handle_t {
    /** 1 to 5 while registered; all bits set once the connection was lost. */
    uint64_t id;
} zelto_handle_t;

/**
 * Arm selector: 0 is the left arm, every other value the right arm.  C++
 * gives it the underlying type int, so that every int value is a valid
 * selector there as it is in C.
 */
#ifdef __cplusplus
typedef enum zelto_arm_t : int {
#else
typedef enum zelto_arm_t {
#endif
    ZELTO_ARM_LEFT = 0,  /**< left arm ("left_" services) */
    ZELTO_ARM_RIGHT = 1  /**< right arm ("right_" services) */
} zelto_arm_t;

/** Cartesian position, in the controller's units. */
typedef struct zelto_position_t {
    double x; /**< x coordinate */
    double y; /**< y coordinate */
    double z; /**< z coordinate */
} zelto_position_t;

/** Three rotation angles, carried under the keys "x", "y", "z". */
typedef struct zelto_euler_t {
    double x; /**< rotation about x */
    double y; /**< rotation about y */
    double z; /**< rotation about z */
} zelto_euler_t;

/** Quaternion; w is the scalar part. */
typedef struct zelto_orientation_t {
    double x; /**< vector part x */
    double y; /**< vector part y */
    double z; /**< vector part z */
    double w; /**< scalar part */
} zelto_orientation_t;

/** Time stamp and frame of one arm's state, as sent by the controller. */
typedef struct zelto_header_t {
    int32_t sec;      /**< seconds part of the stamp */
    uint32_t nanosec; /**< nanoseconds part of the stamp */
    char frame_id[ZELTO_FRAME_ID_CAPACITY]; /**< zero-terminated, at most 63 characters */
} zelto_header_t;

/** State of one arm. */
typedef struct zelto_arm_state_t {
    char names[ZELTO_JOINTS_PER_ARM][ZELTO_JOINT_NAME_CAPACITY]; /**< joint names, zero-terminated */
    double positions[ZELTO_JOINTS_PER_ARM];    /**< joint positions, joint 1 first */
    double velocities[ZELTO_JOINTS_PER_ARM];   /**< joint velocities */
    double efforts[ZELTO_JOINTS_PER_ARM];      /**< joint efforts */
    double temperatures[ZELTO_JOINTS_PER_ARM]; /**< joint temperatures */
    zelto_header_t header;                     /**< stamp and frame of this arm's data */
    zelto_position_t position;                 /**< tool position */
    zelto_euler_t euler;                       /**< tool orientation as Euler angles */
    zelto_orientation_t orientation;           /**< tool orientation as a quaternion */
} zelto_arm_state_t;

/** State of the whole robot; a new connection's state is all zeros. */
typedef struct zelto_full_state_t {
    zelto_arm_state_t left;  /**< left arm */
    zelto_arm_state_t right; /**< right arm */
    uint64_t timestamp;      /**< the message's "timestamp" */
    uint8_t reserved[16];    /**< never written by the library */
} zelto_full_state_t;

/**
 * Receives every stored state while monitoring is on.  Runs on the library's
 * state thread with no library lock held; the state is valid only until the
 * callback returns.  It may call back into the library, including
 * zelto_stop_state_monitor().  No datagram is read while it runs.
 */
typedef void (*zelto_state_callback_t)(const zelto_full_state_t* state);

/** Accepted and kept by zelto_start_state_monitor(); never called. */
typedef void (*zelto_error_callback_t)(int code, const char* message);

/** One finger's position command of the morv hand. */
typedef struct zelto_morv_series_cmd_t {
    uint8_t cmd[6];  /**< the finger's values; the first five are sent */
    uint32_t finger; /**< the finger addressed, 0 to 4 */
} zelto_morv_series_cmd_t;

/** Parallel position, velocity or effort command of the morv hand. */
typedef struct zelto_morv_parallel_cmd_t {
    uint8_t values[5]; /**< one value per motor */
    int32_t cmd;       /**< command value, sent as "cmd" */
} zelto_morv_parallel_cmd_t;

/** Series velocity or effort command of the morv hand. */
typedef struct zelto_morv_finger_cmd_t {
    uint8_t values[6]; /**< sent as "finger_velocity" or "finger_effort" */
    int32_t cmd;       /**< command value, sent as "cmd" */
} zelto_morv_finger_cmd_t;

/** The library's record of one connection; opaque to applications. */
struct HandleRecord;

/* ------------------------------------------------------------------------ */
/** @name Connections */
/**@{*/

/**
 * Opens a connection to the controller at @p address (IPv4 text) and
 * announces the client on the state channel.
 * [blocking, up to 3000 ms for the connect] Never waits behind other calls.
 * @return the handle, owned by the library; NULL when @p address is NULL, five
 *         connections are open, or the connect fails (which prints
 *         "connect error: <reason>").
 */
ZELTO_API zelto_handle_t* zelto_init(const char* address);

/**
 * Closes one connection; its state socket stays open for a later
 * zelto_init() to the same address.  Calls still waiting on the handle
 * return false at once.
 * [non-blocking] @return true, always (also for an unknown pointer).
 */
ZELTO_API bool zelto_disconnect(zelto_handle_t* handle);

/**
 * Stops both receive threads and closes every connection and state socket.
 * Must not run while other calls into the library are in progress.
 * [blocking, about 100 ms at most for the threads to stop]
 */
ZELTO_API void zelto_cleanup(void);

/**
 * Starts the receive threads if they are not running (zelto_init() does this).
 * [non-blocking] @return 1 when the threads run, -1 when one failed to start.
 */
ZELTO_API int zelto_threads_created(void);

/**
 * Allocates a connection record and connects its command socket to
 * @p address : @p port.  Used by zelto_init(); the record is not registered.
 * [blocking, up to 3000 ms] @return the record, or NULL.
 */
ZELTO_API struct HandleRecord* zelto_handle_init(const char* address, int port);

/** [non-blocking] @return "1.0.5"; owned by the library, never released. */
ZELTO_API const char* zelto_get_api_version(void);

/**
 * [non-blocking] Never waits behind a reply wait or a connect.
 * @return the handle's last failure text (empty until the first failure), or
 *         "API not initialized" for NULL, an unregistered handle or a lost
 *         connection.  The text is a per-thread copy, valid until the calling
 *         thread's next call of this function.
 */
ZELTO_API const char* zelto_get_last_error(zelto_handle_t* handle);

/** [non-blocking] Accepts a log level; the value has no effect. */
ZELTO_API void zelto_set_log_level(int level);

/**
 * [non-blocking] Releases a text array handed out by the library: every
 * non-NULL entry among the first @p count, then the array.  NULL does nothing.
 */
ZELTO_API void zelto_free_string_array(char** list, int count);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name State channel and monitor */
/**@{*/

/**
 * Opens (or reuses) the state socket for @p address, bound to local
 * @p port, and sends the hello datagram "API_CLIENT_CONNECT".
 * Called by zelto_init().  [non-blocking]
 * @return 0 when registered or already registered, -1 on failure.
 */
ZELTO_API int zelto_init_udp_socket(const char* address, int port, struct HandleRecord* record);

/**
 * Delivers every stored state to @p state_cb until zelto_stop_state_monitor().
 * [blocking, 100 ms] @return false (nothing changed) when either callback is NULL.
 */
ZELTO_API bool zelto_start_state_monitor(zelto_state_callback_t state_cb, zelto_error_callback_t error_cb);

/** [non-blocking] Stops callback delivery and forgets both callbacks. */
ZELTO_API void zelto_stop_state_monitor(void);

/**
 * Copies the latest state of the connection into @p state (all zeros before
 * the first datagram).  Works on a lost connection too.
 * [non-blocking] Never waits behind a reply wait or a connect.
 * @return false for an unregistered handle or NULL @p state.
 */
ZELTO_API bool zelto_get_current_state(zelto_handle_t* handle, zelto_full_state_t* state);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Message codec (pure functions, any thread) */
/**@{*/

/** @return a new JSON object {"x","y","z"}; the caller attaches or deletes it. NULL for NULL input. */
ZELTO_API cJSON* zelto_position_to_json(const zelto_position_t* position);
/** @return a new JSON object {"x","y","z"}; the caller attaches or deletes it. NULL for NULL input. */
ZELTO_API cJSON* zelto_euler_to_json(const zelto_euler_t* euler);
/** @return a new JSON object {"x","y","z","w"}; the caller attaches or deletes it. NULL for NULL input. */
ZELTO_API cJSON* zelto_orientation_to_json(const zelto_orientation_t* orientation);

/** Stores the members that are numbers; others keep their value. @return false when @p item is not an object. */
ZELTO_API bool zelto_json_to_position(const cJSON* item, zelto_position_t* position);
/** Stores the members that are numbers; others keep their value. @return false when @p item is not an object. */
ZELTO_API bool zelto_json_to_euler(const cJSON* item, zelto_euler_t* euler);
/** Stores the members that are numbers; others keep their value. @return false when @p item is not an object. */
ZELTO_API bool zelto_json_to_orientation(const cJSON* item, zelto_orientation_t* orientation);

/**
 * Generic reply reader: *success is "success" when it is a boolean, else
 * false; *message a copy of "message" (release with free()) or NULL.
 * @return false, writing nothing, when @p reply is not JSON.
 */
ZELTO_API bool zelto_parse_response(const char* reply, bool* success, char** message);

/**
 * Decodes a state message into @p state; members missing or of the wrong
 * type leave their fields untouched.  Integer fields take numbers truncated
 * toward zero; beyond a field's range they saturate ("timestamp" below zero
 * gives 0, "nanosec" keeps the low 32 bits of its value saturated to 64
 * bits).  Texts are cut to their field, the rest of which is zero-filled.
 * @return false when the text is NULL or not JSON, or @p state is NULL.
 */
ZELTO_API bool zelto_parse_state_json(const char* json, zelto_full_state_t* state);

/** Decodes one arm object. @return false when @p item is not an object or @p arm is NULL. */
ZELTO_API bool zelto_parse_arm_state(const cJSON* item, zelto_arm_state_t* arm);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Arm control and controller information */
/**@{*/

/** Enables (@p enable true) or disables an arm. [blocking, up to 1000 ms] @return true when the reply's "success" is true. */
ZELTO_API bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable);
/** Engages (@p stop true) or releases the emergency stop of an arm. [blocking, up to 1000 ms] Never waits behind a move in progress. @return true when "success" is true. */
ZELTO_API bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop);
/** Zeroes an arm. [blocking, up to 1000 ms] @return true when any reply with the service name arrived. */
ZELTO_API bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm);
/** Clears the controller's errors. [blocking, up to 1000 ms] @return true when any reply arrived. */
ZELTO_API bool zelto_clear_errors(zelto_handle_t* handle);
/**
 * Reads the robot model and controller software version.  On success each
 * output receives a copy (release with free()) or NULL; on failure both keep
 * their contents.  [blocking, up to 1000 ms]
 */
ZELTO_API bool zelto_get_controller_info(zelto_handle_t* handle, char** robot_model, char** software_version);

/** @return {"service":"<arm>_enable_arm","data":true|false} by the flag; release with free(). */
ZELTO_API char* zelto_create_enable_arm_request(zelto_arm_t arm, bool enable);
/** @return {"service":"<arm>_emergency_stop","data":true|false} by the flag; release with free(). */
ZELTO_API char* zelto_create_emergency_stop_request(zelto_arm_t arm, bool stop);
/** @return {"service":"get_controller_info"}; release with free(). */
ZELTO_API char* zelto_create_get_controller_info_request(void);
/**
 * Reads a controller information reply.  Every text output is a copy
 * (release with free()) or NULL.  @return false, writing nothing, when the
 * text is not JSON.
 */
ZELTO_API bool zelto_parse_controller_info_response(const char* reply, bool* success, char** robot_model,
                                                    char** software_version, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Motion */
/**@{*/

/**
 * Moves an arm to seven joint positions.  Non-finite values are refused
 * before sending ("Motion value is not a finite number").
 * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms]
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const double* joints, double speed,
                                double acce, bool block);
/** Moves to a Cartesian pose; @p euler may be NULL. [blocking, up to 100000 ms when @p block is set, else up to 1000 ms] */
ZELTO_API bool zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                               const zelto_euler_t* euler, double speed, double acce, bool block);
/** Moves along a line to a Cartesian pose; @p euler may be NULL. [blocking, up to 100000 ms when @p block is set, else up to 1000 ms] */
ZELTO_API bool zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                                 const zelto_euler_t* euler, double speed, double acce, bool block);
/** Streams a joint target. [non-blocking: sends only] @return true when the request was sent. */
ZELTO_API bool zelto_joint_follow(zelto_handle_t* handle, zelto_arm_t arm, const double* joints);
/** Streams a pose target. [non-blocking: sends only] @return true when the request was sent. */
ZELTO_API bool zelto_pose_follow(zelto_handle_t* handle, zelto_arm_t arm, zelto_position_t position,
                                 zelto_euler_t euler);

/** @return the "<arm>_movej" request; release with free(). */
ZELTO_API char* zelto_create_movej_request(zelto_arm_t arm, const double* joints, double speed, double acce,
                                           bool block);
/** @return the "<arm>_movejp" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_movep_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block);
/** @return the "<arm>_movel" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_movel_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block);
/** @return the "<arm>_joint_follow" request; release with free(). */
ZELTO_API char* zelto_create_joint_follow_request(zelto_arm_t arm, const double* joints);
/** @return the "<arm>_pose_follow" request; release with free(). */
ZELTO_API char* zelto_create_pose_follow_request(zelto_arm_t arm, zelto_position_t position, zelto_euler_t euler);
/** Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_joint_follow_response(const char* reply, bool* success, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Hands */
/**@{*/

/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_pava_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_pava_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_pava_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_tesk_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_tesk_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_tesk_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_series_position(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_series_cmd_t* command);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_parallel_position(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command);
/**
 * Commands all five fingers (sixteen values, low 8 bits of each sent) with
 * five requests, stopping at the first refusal.
 * [blocking, up to 5 x 200 ms] @return true when all five succeeded.
 */
ZELTO_API bool zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm, const int32_t* values16);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_series_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_finger_cmd_t* command);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_series_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                            const zelto_morv_finger_cmd_t* command);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_parallel_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command);
/** [blocking, up to 200 ms] @return true when "success" is true. */
ZELTO_API bool zelto_morv_set_parallel_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_parallel_cmd_t* command);

/** @return the pava position request; release with free(). */
ZELTO_API char* zelto_create_pava_set_position_request(zelto_arm_t arm, const uint8_t* values6);
/** @return the pava velocity request; release with free(). */
ZELTO_API char* zelto_create_pava_set_velocity_request(zelto_arm_t arm, const uint8_t* values6);
/** @return the pava effort request; release with free(). */
ZELTO_API char* zelto_create_pava_set_effort_request(zelto_arm_t arm, const uint8_t* values6);
/** @return the tesk position request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_position_request(zelto_arm_t arm, const uint8_t* values10);
/** @return the tesk velocity request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_velocity_request(zelto_arm_t arm, const uint8_t* values10);
/** @return the tesk effort request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_effort_request(zelto_arm_t arm, const uint8_t* values10);
/** @return the morv series position request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_position_request(zelto_arm_t arm, const zelto_morv_series_cmd_t* command);
/** @return the morv parallel position request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_position_request(zelto_arm_t arm,
                                                               const zelto_morv_parallel_cmd_t* command);
/** @return the morv parallel velocity request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_velocity_request(zelto_arm_t arm,
                                                               const zelto_morv_parallel_cmd_t* command);
/** @return the morv parallel effort request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_effort_request(zelto_arm_t arm,
                                                             const zelto_morv_parallel_cmd_t* command);
/** @return the morv series velocity request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_velocity_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command);
/** @return the morv series effort request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_effort_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command);
/** Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_pava_response(const char* reply, bool* success, char** error);
/** Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_tesk_response(const char* reply, bool* success, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Kinematics and joint limits */
/**@{*/

/**
 * Forward kinematics.  Reads the arm's current limits first and refuses
 * joints outside them ("Joint angle out of limit").
 * [blocking, up to 2 x 1000 ms] @return true when "success" is true.
 */
ZELTO_API bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                        zelto_position_t* position, zelto_euler_t* euler);
/**
 * Inverse kinematics seeded at @p reference_joints; @p euler may be NULL.
 * The solution is written even when it is outside the limits (then false).
 * [blocking, up to 2 x 1000 ms]
 */
ZELTO_API bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler,
                                        double* result_joints);
/** [blocking, up to 1000 ms] @return true when the controller accepted the limits. */
ZELTO_API bool zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper,
                                     const double* lower);
/** Reads the arm's current limits. [blocking, up to 1000 ms] */
ZELTO_API bool zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);
/** Reads the arm's default limits. [blocking, up to 1000 ms] */
ZELTO_API bool zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);

/** @return the "<arm>_fk" request; release with free(). */
ZELTO_API char* zelto_create_fk_request(zelto_arm_t arm, const double* joints);
/** @return the "<arm>_ik" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_ik_request(zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler);
/** @return the "<arm>_set_joint_limit" request; release with free(). */
ZELTO_API char* zelto_create_set_joint_limit_request(zelto_arm_t arm, const double* upper, const double* lower);
/** @return "success" (false also when not well formed); *well_formed tells which. */
ZELTO_API bool zelto_parse_fk_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                       bool* well_formed);
/** @return "success" (false also when not well formed); *well_formed tells which. */
ZELTO_API bool zelto_parse_ik_response(const char* reply, double* joints, bool* well_formed);
/** @return true when well formed, whatever "success"; @p error is never written. */
ZELTO_API bool zelto_parse_get_joint_limit_response(const char* reply, bool* success, double* upper, double* lower,
                                                    char** error);
/** @return true when every joint lies within [lower, upper]; NaN is never out of limit. */
ZELTO_API bool is_joint_in_limit(const double* joints, const double* upper, const double* lower);
/**@}*/

/* ------------------------------------------------------------------------ */
/**
 * @name Tool and work frames
 * Each arm keeps named tool frames and named work frames on the controller,
 * each a position and three Euler angles.  Every operation here is
 * [blocking, up to 1000 ms], returns true only when the reply arrived, could
 * be read and its "success" is true, and leaves only the command channel's
 * last-error texts (a refused or unreadable reply keeps the text unchanged).
 * Frame names are sent unchanged (escaped as JSON); a NULL name sends the
 * request without "name".
 */
/**@{*/

/**
 * Defines or replaces the tool frame @p name with the given pose; both pose
 * pointers must be valid.  [blocking, up to 1000 ms]
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler);
/**
 * Reads the pose of the tool frame @p name.  On success the reply's numeric
 * members are written; a member the reply leaves out keeps its value.  When
 * either output is NULL, nothing is written.  [blocking, up to 1000 ms]
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler);
/**
 * Reads the active tool frame.  @p name receives a copy of the reply's
 * "name" (release with free()) or NULL on every readable reply, also on a
 * refused one, so release it whatever the result.  The pose is written only
 * on success and when all three outputs are given.  [blocking, up to 1000 ms]
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, char** name,
                                            zelto_position_t* position, zelto_euler_t* euler);
/** Makes the tool frame @p name the active one. [blocking, up to 1000 ms] @return true when "success" is true. */
ZELTO_API bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** Deletes the tool frame @p name. [blocking, up to 1000 ms] @return true when "success" is true. */
ZELTO_API bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/**
 * Lists the arm's tool frame names in the controller's order; an entry
 * without a name reads "unknown".  On success *list is an array of *count
 * texts owned by the caller (release with zelto_free_string_array()); a reply
 * without "frames" gives NULL and 0.  On failure both keep their values.
 * [blocking, up to 1000 ms] @return true when "success" is true.
 */
ZELTO_API bool zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count);
/** Defines or replaces the work frame @p name, as zelto_set_tool_frame() does. [blocking, up to 1000 ms] */
ZELTO_API bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler);
/** Reads the pose of the work frame @p name, as zelto_get_tool_frame() does. [blocking, up to 1000 ms] */
ZELTO_API bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler);
/** Makes the work frame @p name the active one. [blocking, up to 1000 ms] @return true when "success" is true. */
ZELTO_API bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** Deletes the work frame @p name. [blocking, up to 1000 ms] @return true when "success" is true. */
ZELTO_API bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** Lists the arm's work frame names, as zelto_get_all_tool_frames() does. [blocking, up to 1000 ms] */
ZELTO_API bool zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count);

/** @return the "<arm>_set_tool_frame" request (service, name, position, euler); release with free(). */
ZELTO_API char* zelto_create_set_tool_frame_request(zelto_arm_t arm, const char* name,
                                                   const zelto_position_t* position, const zelto_euler_t* euler);
/** @return the "<arm>_get_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_get_tool_frame_request(zelto_arm_t arm, const char* name);
/** @return the "<arm>_get_current_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_get_current_tool_frame_request(zelto_arm_t arm);
/** @return the "<arm>_change_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_change_tool_frame_request(zelto_arm_t arm, const char* name);
/** @return the "<arm>_delete_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_delete_tool_frame_request(zelto_arm_t arm, const char* name);
/** @return the "<arm>_get_all_tool_frame" request (singular service name); release with free(). */
ZELTO_API char* zelto_create_get_all_tool_frames_request(zelto_arm_t arm);
/** @return the "<arm>_change_work_frame" request; release with free(). */
ZELTO_API char* zelto_create_change_work_frame_request(zelto_arm_t arm, const char* name);
/** @return the "<arm>_delete_work_frame" request; release with free(). */
ZELTO_API char* zelto_create_delete_work_frame_request(zelto_arm_t arm, const char* name);
/** @return the "<arm>_get_all_work_frame" request (singular service name); release with free(). */
ZELTO_API char* zelto_create_get_all_work_frames_request(zelto_arm_t arm);

/**
 * Reads a frame pose reply.  *readable (required) tells whether the text is
 * JSON with a boolean "success"; the pose is decoded only when "success" is
 * true and both outputs are given.  @return "success" (false when unreadable).
 */
ZELTO_API bool zelto_parse_tool_frame_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                               bool* readable);
/**
 * Reads an active tool frame reply.  On a readable reply *name (when given)
 * receives a copy of "name" (release with free()) or NULL, whatever
 * "success"; the pose is decoded only on success with all outputs given.
 * @return "success" (false when unreadable).
 */
ZELTO_API bool zelto_parse_current_tool_frame_response(const char* reply, zelto_position_t* position,
                                                       zelto_euler_t* euler, bool* readable, char** name);
/**
 * Reads a frame list reply.  On success with both outputs given, *list gets
 * *count allocated names ("unknown" for entries without one; release with
 * zelto_free_string_array()), or NULL and 0 without a "frames" array.
 * @return "success" (false when unreadable).
 */
ZELTO_API bool zelto_parse_frame_list_response(const char* reply, char*** list, int* count, bool* readable);
/**@}*/

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_API_H */
