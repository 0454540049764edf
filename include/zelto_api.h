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
 * - Every comment starts with a blocking tag.  "[blocking, up to N ms]" is
 *   the longest the call waits for the controller's reply, counted from the
 *   send.  Before the send, a call waits for earlier calls of the same
 *   service on the same handle (and for a reply still owed to one of them
 *   that gave up) and, right after a reply of its service, until a copy of
 *   that reply could have arrived (at most 1 ms, 5 ms once the controller
 *   has sent copies), for at most N ms in all; a call whose turn does not come
 *   in that time fails with "TCP command timeout" and sends nothing.
 *   "[non-blocking: sends only]" calls send their request and return without
 *   a reply.  "[non-blocking]" calls never wait on the network and hold
 *   library locks only for a copy.  Writing a request never blocks while the
 *   socket accepts data; while the controller stops reading and the send
 *   buffer stays full, a send may take up to 3000 ms more, a wait for another
 *   call's send on the same connection included, before it fails ("Failed
 *   to send TCP request: <reason>").  A request cut part-way that way ends
 *   the connection, as if the controller had closed it, so no malformed
 *   line is ever sent.
 * - Threads: any thread may call any function at any time, except
 *   zelto_cleanup(), which must not run while other calls into the library
 *   are in progress.  Calls on different handles never wait for each other;
 *   on one handle, calls awaiting different services run concurrently (an
 *   emergency stop is sent and completes while a blocking move waits, however
 *   many other services wait), calls of the same service run one after the
 *   other, in the order they came.  zelto_get_last_error() and
 *   zelto_get_current_state() never wait behind a command.  The request
 *   builders and reply readers are pure functions.
 * - Every operation returns a flag (true on success), a pointer (NULL on
 *   failure) or an int status.  The reason for a failure on a handle is read
 *   back with zelto_get_last_error(); a successful call does not clear it,
 *   and a refused or unreadable reply leaves it unchanged.
 * - Ownership: the library owns every handle and the texts of
 *   zelto_get_api_version() and zelto_get_last_error().  Texts, arrays and
 *   JSON items that a function hands out are owned by the caller and released
 *   with free() (text arrays with zelto_free_string_array(), JSON items with
 *   cJSON_Delete()).  Records passed for results stay the caller's.
 * - A required pointer argument that is NULL makes a call return false or
 *   NULL without sending anything.
 *
 * The command channel's last-error texts, which every operation that sends
 * may leave: "Request too long" (a request line of 2048 bytes or more),
 * "Failed to send TCP request: <reason>" (the reason "Connection timed out"
 * when the 3000 ms send time-out ran out) and "TCP command timeout" (no reply
 * in time, or the call's turn behind calls of the same service did not come
 * in time).  A call on a connection that was lost (the controller closed it,
 * a receive failed or a send was cut part-way) fails at once, and one under
 * way when that happens returns false at once; the handle then reads
 * "API not initialized", except after a send cut part-way, which ended the
 * connection: then it keeps reading that send's "Failed to send TCP
 * request: <reason>".  A disconnected handle is no longer valid to pass.
 * "TCP socket not connected" is what a call stores when its connection goes
 * away under it, which a caller therefore cannot read back.  Forward
 * kinematics adds "Joint angle out of limit"; motion calls add
 * "Motion value is not a finite number".  A NULL or unregistered handle
 * leaves no text (reading it gives "API not initialized").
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
 * @ingroup constants
 */
#if defined(ZELTO_API_BUILDING)
#define ZELTO_API __attribute__((visibility("default")))
#else
#define ZELTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup constants System-wide limits and ports */
/**@{*/
#define ZELTO_MAX_CONNECTIONS 5      /**< connections open at once */
#define ZELTO_JOINTS_PER_ARM 7       /**< joints per arm */
#define ZELTO_COMMAND_PORT 8080      /**< controller's TCP command port */
#define ZELTO_STATE_PORT 8888        /**< UDP state port on both sides */
#define ZELTO_JOINT_NAME_CAPACITY 32 /**< bytes per joint name, zero included */
#define ZELTO_FRAME_ID_CAPACITY 64   /**< bytes per frame id, zero included */
#define ZELTO_API_VERSION "1.0.5"    /**< text of zelto_get_api_version() */
/**@}*/

/**
 * One connection.  Only zelto_init() creates a handle; applications keep and
 * pass the pointer, which stays valid until zelto_disconnect() or
 * zelto_cleanup().
 * @ingroup connections
 */
typedef struct zelto_handle_t {
    /**
     * 1 to 5 while registered; all bits set once the connection was lost.
     * The library's receive thread may change it at any time; a thread that
     * reads it while the connection is open reads it atomically
     * (e.g. __atomic_load_n(&handle->id, __ATOMIC_ACQUIRE)).
     */
    uint64_t id;
} zelto_handle_t;

/**
 * Arm selector: 0 is the left arm, every other value the right arm.  C++
 * gives it the underlying type int, so that every int value is a valid
 * selector there as it is in C.
 * @ingroup connections
 */
#ifdef __cplusplus
typedef enum zelto_arm_t : int {
#else
typedef enum zelto_arm_t {
#endif
    ZELTO_ARM_LEFT = 0, /**< left arm ("left_" services) */
    ZELTO_ARM_RIGHT = 1 /**< right arm ("right_" services) */
} zelto_arm_t;

/**
 * @defgroup geometry Positions and angles
 * The records that poses, tool and work frames and the tool pose in the state
 * are made of.
 * @{
 */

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

/** @} */

/** Time stamp and frame of one arm's state, as sent by the controller. @ingroup state */
typedef struct zelto_header_t {
    int32_t sec;                            /**< seconds part of the stamp */
    uint32_t nanosec;                       /**< nanoseconds part of the stamp */
    char frame_id[ZELTO_FRAME_ID_CAPACITY]; /**< zero-terminated, at most 63 characters */
} zelto_header_t;

/** State of one arm. @ingroup state */
typedef struct zelto_arm_state_t {
    char names[ZELTO_JOINTS_PER_ARM][ZELTO_JOINT_NAME_CAPACITY]; /**< joint names, zero-terminated */
    double positions[ZELTO_JOINTS_PER_ARM];                      /**< joint positions, joint 1 first */
    double velocities[ZELTO_JOINTS_PER_ARM];                     /**< joint velocities */
    double efforts[ZELTO_JOINTS_PER_ARM];                        /**< joint efforts */
    double temperatures[ZELTO_JOINTS_PER_ARM];                   /**< joint temperatures */
    zelto_header_t header;                                       /**< stamp and frame of this arm's data */
    zelto_position_t position;                                   /**< tool position */
    zelto_euler_t euler;                                         /**< tool orientation as Euler angles */
    zelto_orientation_t orientation;                             /**< tool orientation as a quaternion */
} zelto_arm_state_t;

/** State of the whole robot; a new connection's state is all zeros. @ingroup state */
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
 * @ingroup state
 */
typedef void (*zelto_state_callback_t)(const zelto_full_state_t* state);

/** Accepted and kept by zelto_start_state_monitor(); never called. @ingroup state */
typedef void (*zelto_error_callback_t)(int code, const char* message);

/** One finger's position command of the morv hand. @ingroup hands */
typedef struct zelto_morv_series_cmd_t {
    uint8_t cmd[6];  /**< the finger's values; the first five are sent */
    uint32_t finger; /**< the finger addressed, 0 to 4 */
} zelto_morv_series_cmd_t;

/** Parallel position, velocity or effort command of the morv hand. @ingroup hands */
typedef struct zelto_morv_parallel_cmd_t {
    uint8_t values[5]; /**< one value per motor */
    int32_t cmd;       /**< command value, sent as "cmd" */
} zelto_morv_parallel_cmd_t;

/** Series velocity or effort command of the morv hand. @ingroup hands */
typedef struct zelto_morv_finger_cmd_t {
    uint8_t values[6]; /**< sent as "finger_velocity" or "finger_effort" */
    int32_t cmd;       /**< command value, sent as "cmd" */
} zelto_morv_finger_cmd_t;

/** The library's record of one connection; opaque to applications. @ingroup connections */
struct HandleRecord;

/* ------------------------------------------------------------------------ */
/** @defgroup connections Connections */
/**@{*/

/**
 * [blocking, up to 3000 ms for the connect] Opens a connection to the
 * controller at @p address (IPv4 text), opens or reuses the state socket for
 * that address and sends the hello datagram; the first call also starts the
 * library's two receive threads.  Any thread; concurrent calls each take
 * their own table position and never wait for each other's connect.  It
 * never overlaps a zelto_cleanup(): one waits for the other.  A sixth
 * controller address while five state sockets exist takes over the socket of
 * an address no open connection uses, so its state still arrives.
 * @return the handle, owned by the library and valid until
 *         zelto_disconnect() or zelto_cleanup(); NULL when @p address is
 *         NULL, five connections are open, the receive threads cannot start
 *         or the connect fails (which prints "connect error: <reason>"; a
 *         connect not answered within 3000 ms gives up then and prints
 *         "connect error: Connection timed out").
 *         Leaves no last-error text: there is no handle to hold one.
 */
ZELTO_API zelto_handle_t* zelto_init(const char* address);

/**
 * [blocking, only until calls still running on the handle have returned;
 * they are woken at once, and a send under way ends with the closed socket]
 * Closes one connection: every call waiting on the handle returns false at
 * once, the record is released and the pointer becomes invalid.  The state socket stays open for a later
 * zelto_init() to the same address.  Any thread, also while other calls on
 * the same or other handles run.
 *
 * Do not pass the handle to any function once zelto_disconnect() has been
 * called with it (by any thread): a later zelto_init() may return the very
 * same pointer for a new connection, possibly to another controller, and a
 * call made with the old pointer would then act on that connection.  A
 * program whose threads may still hold the pointer must stop them from
 * using it before it disconnects (the C++ client layer,
 * zelto/client/controller.hpp, does so for its calls).
 * @return true, always (also for NULL or an unknown pointer).
 */
ZELTO_API bool zelto_disconnect(zelto_handle_t* handle);

/**
 * [blocking, only until a zelto_init() under way has connected (at most
 * 3000 ms) and the receive threads have stopped: at once, or when a state
 * callback under way returns] Stops both receive threads, closes every
 * connection and state socket and releases every record; a later
 * zelto_init() starts afresh.  Must not run while other calls into the
 * library are in progress (zelto_init() excepted: the two exclude each
 * other), nor from the state callback.  Leaves no last-error text.
 */
ZELTO_API void zelto_cleanup(void);

/**
 * [non-blocking] Starts the receive threads if they are not running;
 * zelto_init() does this.  Any thread; while a zelto_cleanup() runs, it
 * waits for that to end.
 * @return 1 when the threads run, -1 when one failed to start.
 */
ZELTO_API int zelto_threads_created(void);

/**
 * [blocking, up to 3000 ms for the connect] Allocates a connection record
 * and connects its command socket to @p address : @p port.  Used by
 * zelto_init(); the record is not registered, and the caller owns it (it has
 * no public release function).  Any thread.
 * @return the record, or NULL (a failed connect prints
 *         "connect error: <reason>").
 */
ZELTO_API struct HandleRecord* zelto_handle_init(const char* address, int port);

/**
 * [non-blocking] Any thread.
 * @return "1.0.5"; owned by the library, never released.
 */
ZELTO_API const char* zelto_get_api_version(void);

/**
 * [non-blocking] Never waits behind a command, a reply wait or a connect.
 * Any thread, at the same time as any other call.
 * @return the handle's last failure text (empty until the first failure), or
 *         "API not initialized" for NULL, an unregistered handle or a lost
 *         connection (one ended by its own send cut part-way keeps reading
 *         that send's failure).  The text is a per-thread copy owned by the library,
 *         one per handle position: it stays as it is until the calling
 *         thread reads that same handle's last error again, so texts of two
 *         handles can be printed side by side.
 */
ZELTO_API const char* zelto_get_last_error(zelto_handle_t* handle);

/** [non-blocking] Accepts a log level; the value has no effect.  Any thread. */
ZELTO_API void zelto_set_log_level(int level);

/**
 * [non-blocking] Releases a text array handed out by the library: every
 * non-NULL entry among the first @p count, then the array.  NULL does
 * nothing.  Any thread; the array must not be in use elsewhere.
 */
ZELTO_API void zelto_free_string_array(char** list, int count);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @defgroup state State channel and monitor */
/**@{*/

/**
 * [non-blocking] Opens (or reuses) the state socket for @p address, bound to
 * local @p port, and sends the hello datagram "API_CLIENT_CONNECT".  Called
 * by zelto_init(); any thread.  Datagrams are accepted only from
 * @p address, and each reaches every open connection to that controller.
 * @return 0 when registered or already registered, -1 on failure (NULL
 *         argument, no free or reusable socket entry, or a failed bind).
 */
ZELTO_API int zelto_init_udp_socket(const char* address, int port, struct HandleRecord* record);

/**
 * [blocking, 100 ms] Delivers every stored state of every connection to
 * @p state_cb, on the library's state thread, until
 * zelto_stop_state_monitor(); then waits 100 ms.  @p error_cb is kept but
 * never called.  Any thread; replaces the callbacks of an earlier call.
 * Called from the state callback it stalls the state thread for those 100 ms.
 * @return true; false at once, changing nothing, when either callback is NULL.
 */
ZELTO_API bool zelto_start_state_monitor(zelto_state_callback_t state_cb, zelto_error_callback_t error_cb);

/**
 * [non-blocking] Stops callback delivery and forgets both callbacks.  Any
 * thread, the state callback included.  A delivery that had already begun on
 * the state thread may still run once after this returns.
 */
ZELTO_API void zelto_stop_state_monitor(void);

/**
 * [non-blocking] Copies the latest state of the connection into @p state
 * (the state every open connection to that controller reads: members a
 * datagram leaves out keep their earlier values; all zeros until a datagram
 * arrives, unless another connection to the controller was already open,
 * whose latest state a new connection starts from).  Works on a lost connection too.  Never
 * waits behind a command, a reply wait or a connect; any thread, at the same
 * time as any other call.  The caller owns @p state.
 * @return false for NULL or an unregistered handle, or NULL @p state.
 */
ZELTO_API bool zelto_get_current_state(zelto_handle_t* handle, zelto_full_state_t* state);
/**@}*/

/* ------------------------------------------------------------------------ */
/**
 * @defgroup codec Message codec
 * Pure functions: any thread, at the same time as anything else; no network,
 * no locks, no last-error texts.  What they return is owned by the caller.
 */
/**@{*/

/** [non-blocking] @return a new JSON object {"x","y","z"} (attach it or cJSON_Delete() it); NULL for NULL. */
ZELTO_API cJSON* zelto_position_to_json(const zelto_position_t* position);
/** [non-blocking] @return a new JSON object {"x","y","z"} (attach it or cJSON_Delete() it); NULL for NULL. */
ZELTO_API cJSON* zelto_euler_to_json(const zelto_euler_t* euler);
/** [non-blocking] @return a new JSON object {"x","y","z","w"} (attach it or cJSON_Delete() it); NULL for NULL. */
ZELTO_API cJSON* zelto_orientation_to_json(const zelto_orientation_t* orientation);

/** [non-blocking] Stores the members that are numbers; others keep their value. @return false if not an object. */
ZELTO_API bool zelto_json_to_position(const cJSON* item, zelto_position_t* position);
/** [non-blocking] Stores the members that are numbers; others keep their value. @return false if not an object. */
ZELTO_API bool zelto_json_to_euler(const cJSON* item, zelto_euler_t* euler);
/** [non-blocking] Stores the members that are numbers; others keep their value. @return false if not an object. */
ZELTO_API bool zelto_json_to_orientation(const cJSON* item, zelto_orientation_t* orientation);

/**
 * [non-blocking] Generic reply reader: *success is "success" when it is a boolean, else
 * false; *message a copy of "message" (release with free()) or NULL.
 * @return false, writing nothing, when @p reply is not JSON.
 */
ZELTO_API bool zelto_parse_response(const char* reply, bool* success, char** message);

/**
 * [non-blocking] Decodes a state message into @p state; members missing or of the wrong
 * type leave their fields untouched.  Integer fields take numbers truncated
 * toward zero; beyond a field's range they saturate ("timestamp" below zero
 * gives 0, "nanosec" keeps the low 32 bits of its value saturated to 64
 * bits).  Texts are cut to their field, the rest of which is zero-filled.
 * @return false when the text is NULL or not JSON, or @p state is NULL.
 */
ZELTO_API bool zelto_parse_state_json(const char* json, zelto_full_state_t* state);

/** [non-blocking] Decodes one arm object. @return false when @p item is not an object or @p arm is NULL. */
ZELTO_API bool zelto_parse_arm_state(const cJSON* item, zelto_arm_state_t* arm);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @defgroup arm_control Arm control and controller information */
/**@{*/

/**
 * [blocking, up to 1000 ms] Enables (@p enable true) or disables an arm.
 * Any thread.  Last error: the command channel's texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable);
/**
 * [blocking, up to 1000 ms] Engages (@p stop true) or releases the emergency
 * stop of an arm.  Any thread.  Engaging is sent at once, whatever waits or
 * is owed on the handle, its own service included (only a send buffer the
 * controller does not empty holds it back, within the 3000 ms send bound),
 * and completes on its own reply while a blocking move or any other service
 * waits.  A release waits its turn behind the calls of its service as other
 * calls do, and a stop engaged meanwhile ends it unsent.  Last error: the
 * command channel's texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop);
/**
 * [blocking, up to 1000 ms] Zeroes an arm.  Any thread.  Last error: the
 * command channel's texts.
 * @return true when any reply carrying the service name arrived, whatever
 *         its content.
 */
ZELTO_API bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm);
/**
 * [blocking, up to 1000 ms] Clears the controller's errors.  Any thread.
 * Last error: the command channel's texts.
 * @return true when any reply carrying "clear_errors" arrived.
 */
ZELTO_API bool zelto_clear_errors(zelto_handle_t* handle);
/**
 * [blocking, up to 1000 ms] Reads the robot model and the controller
 * software version.  Any thread.  On success each output receives a copy
 * owned by the caller (release with free()), or NULL for a text the reply
 * leaves out; on failure both keep their contents.  Last error: the command
 * channel's texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_get_controller_info(zelto_handle_t* handle, char** robot_model, char** software_version);

/** [non-blocking] @return {"service":"<arm>_enable_arm","data":true|false} by the flag; release with free(). */
ZELTO_API char* zelto_create_enable_arm_request(zelto_arm_t arm, bool enable);
/** [non-blocking] @return {"service":"<arm>_emergency_stop","data":true|false} by the flag; release with free(). */
ZELTO_API char* zelto_create_emergency_stop_request(zelto_arm_t arm, bool stop);
/** [non-blocking] @return {"service":"get_controller_info"}; release with free(). */
ZELTO_API char* zelto_create_get_controller_info_request(void);
/**
 * [non-blocking] Reads a controller information reply.  Every text output is a copy
 * (release with free()) or NULL.  @return false, writing nothing, when the
 * text is not JSON.
 */
ZELTO_API bool zelto_parse_controller_info_response(const char* reply, bool* success, char** robot_model,
                                                    char** software_version, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @defgroup motion Motion */
/**@{*/

/**
 * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms] Moves
 * an arm to seven joint positions (@p joints points to 7 values).  Any
 * thread; while it waits, other services on the same handle (an emergency
 * stop among them) are sent and complete.  Values that are not finite
 * numbers, speed and acceleration included, are refused before anything is
 * sent.  Last error: "Motion value is not a finite number", the command
 * channel's texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const double* joints, double speed,
                                double acce, bool block);
/**
 * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms] Moves
 * to a Cartesian pose; @p euler may be NULL (then left out of the request).
 * As zelto_move_joint() for threads, refused values and last-error texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                               const zelto_euler_t* euler, double speed, double acce, bool block);
/**
 * [blocking, up to 100000 ms when @p block is set, else up to 1000 ms] Moves
 * along a line to a Cartesian pose; @p euler may be NULL.  As
 * zelto_move_joint() for threads, refused values and last-error texts.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                                 const zelto_euler_t* euler, double speed, double acce, bool block);
/**
 * [non-blocking: sends only] Streams a joint target (7 values); no reply is
 * awaited, so any number of calls may follow each other.  Any thread.
 * Last error: "Motion value is not a finite number", "TCP socket not
 * connected", "Request too long", "Failed to send TCP request: <reason>".
 * @return true when the whole request line was sent.
 */
ZELTO_API bool zelto_joint_follow(zelto_handle_t* handle, zelto_arm_t arm, const double* joints);
/**
 * [non-blocking: sends only] Streams a pose target; as zelto_joint_follow().
 * @return true when the whole request line was sent.
 */
ZELTO_API bool zelto_pose_follow(zelto_handle_t* handle, zelto_arm_t arm, zelto_position_t position,
                                 zelto_euler_t euler);

/** [non-blocking] @return the "<arm>_movej" request; release with free(). */
ZELTO_API char* zelto_create_movej_request(zelto_arm_t arm, const double* joints, double speed, double acce,
                                           bool block);
/** [non-blocking] @return the "<arm>_movejp" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_movep_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block);
/** [non-blocking] @return the "<arm>_movel" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_movel_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block);
/** [non-blocking] @return the "<arm>_joint_follow" request; release with free(). */
ZELTO_API char* zelto_create_joint_follow_request(zelto_arm_t arm, const double* joints);
/** [non-blocking] @return the "<arm>_pose_follow" request; release with free(). */
ZELTO_API char* zelto_create_pose_follow_request(zelto_arm_t arm, zelto_position_t position, zelto_euler_t euler);
/** [non-blocking] Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_joint_follow_response(const char* reply, bool* success, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/**
 * @defgroup hands Hands
 * Each hand command sends one request and waits up to 200 ms for its reply.
 * Any thread may call them, also while a move waits on the same handle.  They
 * leave only the command channel's last-error texts (a refused or unreadable
 * reply keeps the text unchanged) and return true when the reply's "success"
 * is true.  Each byte array must hold the stated number of values.
 */
/**@{*/

/** [blocking, up to 200 ms] Pava hand position command, 6 channels. */
ZELTO_API bool zelto_pava_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] Pava hand velocity command, 6 channels. */
ZELTO_API bool zelto_pava_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] Pava hand effort command, 6 channels. */
ZELTO_API bool zelto_pava_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6);
/** [blocking, up to 200 ms] Tesk hand position command, 10 channels. */
ZELTO_API bool zelto_tesk_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] Tesk hand velocity command, 10 channels. */
ZELTO_API bool zelto_tesk_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] Tesk hand effort command, 10 channels. */
ZELTO_API bool zelto_tesk_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10);
/** [blocking, up to 200 ms] Morv hand position command for one finger (the first five values are sent). */
ZELTO_API bool zelto_morv_set_series_position(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_series_cmd_t* command);
/** [blocking, up to 200 ms] Morv hand position command for the five motors. */
ZELTO_API bool zelto_morv_set_parallel_position(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command);
/**
 * [blocking, up to 5 x 200 ms] Commands all five morv fingers from sixteen
 * values (low 8 bits of each sent): finger 0 takes values 0 to 3, each
 * further finger the next three.  Five requests, one per finger, stopping at
 * the first that fails.
 * @return true when all five succeeded.
 */
ZELTO_API bool zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm, const int32_t* values16);
/** [blocking, up to 200 ms] Morv hand velocity command for one finger ("finger_velocity"). */
ZELTO_API bool zelto_morv_set_series_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_finger_cmd_t* command);
/** [blocking, up to 200 ms] Morv hand effort command for one finger ("finger_effort"). */
ZELTO_API bool zelto_morv_set_series_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                            const zelto_morv_finger_cmd_t* command);
/** [blocking, up to 200 ms] Morv hand velocity command for the five motors ("motor_velocity"). */
ZELTO_API bool zelto_morv_set_parallel_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command);
/** [blocking, up to 200 ms] Morv hand effort command for the five motors ("motor_effort"). */
ZELTO_API bool zelto_morv_set_parallel_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_parallel_cmd_t* command);

/** [non-blocking] @return the pava position request; release with free(). */
ZELTO_API char* zelto_create_pava_set_position_request(zelto_arm_t arm, const uint8_t* values6);
/** [non-blocking] @return the pava velocity request; release with free(). */
ZELTO_API char* zelto_create_pava_set_velocity_request(zelto_arm_t arm, const uint8_t* values6);
/** [non-blocking] @return the pava effort request; release with free(). */
ZELTO_API char* zelto_create_pava_set_effort_request(zelto_arm_t arm, const uint8_t* values6);
/** [non-blocking] @return the tesk position request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_position_request(zelto_arm_t arm, const uint8_t* values10);
/** [non-blocking] @return the tesk velocity request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_velocity_request(zelto_arm_t arm, const uint8_t* values10);
/** [non-blocking] @return the tesk effort request; release with free(). */
ZELTO_API char* zelto_create_tesk_set_effort_request(zelto_arm_t arm, const uint8_t* values10);
/** [non-blocking] @return the morv series position request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_position_request(zelto_arm_t arm, const zelto_morv_series_cmd_t* command);
/** [non-blocking] @return the morv parallel position request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_position_request(zelto_arm_t arm,
                                                                const zelto_morv_parallel_cmd_t* command);
/** [non-blocking] @return the morv parallel velocity request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_velocity_request(zelto_arm_t arm,
                                                                const zelto_morv_parallel_cmd_t* command);
/** [non-blocking] @return the morv parallel effort request; release with free(). */
ZELTO_API char* zelto_create_morv_set_parallel_effort_request(zelto_arm_t arm,
                                                              const zelto_morv_parallel_cmd_t* command);
/** [non-blocking] @return the morv series velocity request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_velocity_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command);
/** [non-blocking] @return the morv series effort request; release with free(). */
ZELTO_API char* zelto_create_morv_set_series_effort_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command);
/** [non-blocking] Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_pava_response(const char* reply, bool* success, char** error);
/** [non-blocking] Reads "success" and "error" (a copy, or NULL). @return false when not JSON. */
ZELTO_API bool zelto_parse_tesk_response(const char* reply, bool* success, char** error);
/**@}*/

/* ------------------------------------------------------------------------ */
/** @defgroup kinematics Kinematics and joint limits */
/**@{*/

/**
 * [blocking, up to 2 x 1000 ms] Forward kinematics of 7 joint values, in two
 * exchanges: it reads the arm's current limits first (a limit the reply
 * leaves out does not constrain) and refuses joints outside them before the
 * "<arm>_fk" request goes out.  Any thread.  On success @p position and
 * @p euler receive the reply's numbers (a member it leaves out keeps its
 * value).  Last error: "Joint angle out of limit", the command channel's
 * texts.
 * @return true when both replies were well formed and "success" is true.
 */
ZELTO_API bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                        zelto_position_t* position, zelto_euler_t* euler);
/**
 * [blocking, up to 2 x 1000 ms] Inverse kinematics seeded at 7
 * @p reference_joints; @p euler may be NULL.  Two exchanges: the arm's
 * current limits, then the "<arm>_ik" request.  Any thread.  A solution the
 * controller gives is written to @p result_joints (7 values) even when it
 * lies outside the limits, and the call then returns false without a
 * last-error text.  Last error: the command channel's texts.
 * @return true when the controller solved it and the solution is within the
 *         limits.
 */
ZELTO_API bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler,
                                        double* result_joints);
/**
 * [blocking, up to 1000 ms] Sets the arm's joint limits, 7 values each.  Any
 * thread.  Last error: the command channel's texts.
 * @return true when the controller accepted the limits.
 */
ZELTO_API bool zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper, const double* lower);
/**
 * [blocking, up to 1000 ms] Reads the arm's current limits into two arrays
 * of 7 values owned by the caller; an entry the reply leaves out keeps its
 * value.  Any thread.  Last error: the command channel's texts.
 * @return true when the reply is well formed and "success" is true.
 */
ZELTO_API bool zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);
/**
 * [blocking, up to 1000 ms] Reads the arm's default limits, as
 * zelto_get_joint_limit() reads the current ones.
 */
ZELTO_API bool zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower);

/** [non-blocking] @return the "<arm>_fk" request; release with free(). */
ZELTO_API char* zelto_create_fk_request(zelto_arm_t arm, const double* joints);
/** [non-blocking] @return the "<arm>_ik" request ("euler" left out when NULL); release with free(). */
ZELTO_API char* zelto_create_ik_request(zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler);
/** [non-blocking] @return the "<arm>_set_joint_limit" request; release with free(). */
ZELTO_API char* zelto_create_set_joint_limit_request(zelto_arm_t arm, const double* upper, const double* lower);
/** [non-blocking] @return "success" (false also when not well formed); *well_formed tells which. */
ZELTO_API bool zelto_parse_fk_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                       bool* well_formed);
/** [non-blocking] @return "success" (false also when not well formed); *well_formed tells which. */
ZELTO_API bool zelto_parse_ik_response(const char* reply, double* joints, bool* well_formed);
/** [non-blocking] @return true when well formed, whatever "success"; @p error is never written. */
ZELTO_API bool zelto_parse_get_joint_limit_response(const char* reply, bool* success, double* upper, double* lower,
                                                    char** error);
/** [non-blocking] @return true when every joint lies within [lower, upper]; NaN is never out of limit. */
ZELTO_API bool is_joint_in_limit(const double* joints, const double* upper, const double* lower);
/**@}*/

/* ------------------------------------------------------------------------ */
/**
 * @defgroup frames Tool and work frames
 * Each arm keeps named tool frames and named work frames on the controller,
 * each a position and three Euler angles.  Every operation here is
 * [blocking, up to 1000 ms], may be called from any thread, also while a move
 * waits on the same handle, returns true only when the reply arrived, could
 * be read and its "success" is true, and leaves only the command channel's
 * last-error texts (a refused or unreadable reply keeps the text unchanged).
 * Frame names are sent unchanged (escaped as JSON); a NULL name sends the
 * request without "name".
 */
/**@{*/

/**
 * [blocking, up to 1000 ms] Defines or replaces the tool frame @p name with the given pose; both pose
 * pointers must be valid.
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler);
/**
 * [blocking, up to 1000 ms] Reads the pose of the tool frame @p name.  On success the reply's numeric
 * members are written; a member the reply leaves out keeps its value.  When
 * either output is NULL, nothing is written.
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler);
/**
 * [blocking, up to 1000 ms] Reads the active tool frame.  @p name receives a copy of the reply's
 * "name" (release with free()) or NULL on every readable reply, also on a
 * refused one, so release it whatever the result.  The pose is written only
 * on success and when all three outputs are given.
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, char** name,
                                            zelto_position_t* position, zelto_euler_t* euler);
/** [blocking, up to 1000 ms] Makes the tool frame @p name the active one. @return true when "success" is true. */
ZELTO_API bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** [blocking, up to 1000 ms] Deletes the tool frame @p name. @return true when "success" is true. */
ZELTO_API bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/**
 * [blocking, up to 1000 ms] Lists the arm's tool frame names in the controller's order; an entry
 * without a name reads "unknown".  On success *list is an array of *count
 * texts owned by the caller (release with zelto_free_string_array()); a reply
 * without "frames" gives NULL and 0.  On failure both keep their values.
 * @return true when "success" is true.
 */
ZELTO_API bool zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count);
/** [blocking, up to 1000 ms] Defines or replaces the work frame @p name, as zelto_set_tool_frame() does. */
ZELTO_API bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler);
/** [blocking, up to 1000 ms] Reads the pose of the work frame @p name, as zelto_get_tool_frame() does. */
ZELTO_API bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler);
/** [blocking, up to 1000 ms] Makes the work frame @p name the active one. @return true when "success" is true. */
ZELTO_API bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** [blocking, up to 1000 ms] Deletes the work frame @p name. @return true when "success" is true. */
ZELTO_API bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name);
/** [blocking, up to 1000 ms] Lists the arm's work frame names, as zelto_get_all_tool_frames() does. */
ZELTO_API bool zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count);

/** [non-blocking] @return the "<arm>_set_tool_frame" request (service, name, position, euler); release with free(). */
ZELTO_API char* zelto_create_set_tool_frame_request(zelto_arm_t arm, const char* name, const zelto_position_t* position,
                                                    const zelto_euler_t* euler);
/** [non-blocking] @return the "<arm>_get_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_get_tool_frame_request(zelto_arm_t arm, const char* name);
/** [non-blocking] @return the "<arm>_get_current_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_get_current_tool_frame_request(zelto_arm_t arm);
/** [non-blocking] @return the "<arm>_change_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_change_tool_frame_request(zelto_arm_t arm, const char* name);
/** [non-blocking] @return the "<arm>_delete_tool_frame" request; release with free(). */
ZELTO_API char* zelto_create_delete_tool_frame_request(zelto_arm_t arm, const char* name);
/** [non-blocking] @return the "<arm>_get_all_tool_frame" request (singular service name); release with free(). */
ZELTO_API char* zelto_create_get_all_tool_frames_request(zelto_arm_t arm);
/** [non-blocking] @return the "<arm>_change_work_frame" request; release with free(). */
ZELTO_API char* zelto_create_change_work_frame_request(zelto_arm_t arm, const char* name);
/** [non-blocking] @return the "<arm>_delete_work_frame" request; release with free(). */
ZELTO_API char* zelto_create_delete_work_frame_request(zelto_arm_t arm, const char* name);
/** [non-blocking] @return the "<arm>_get_all_work_frame" request (singular service name); release with free(). */
ZELTO_API char* zelto_create_get_all_work_frames_request(zelto_arm_t arm);

/**
 * [non-blocking] Reads a frame pose reply.  *readable (required) tells whether the text is
 * JSON with a boolean "success"; the pose is decoded only when "success" is
 * true and both outputs are given.  @return "success" (false when unreadable).
 */
ZELTO_API bool zelto_parse_tool_frame_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                               bool* readable);
/**
 * [non-blocking] Reads an active tool frame reply.  On a readable reply *name (when given)
 * receives a copy of "name" (release with free()) or NULL, whatever
 * "success"; the pose is decoded only on success with all outputs given.
 * @return "success" (false when unreadable).
 */
ZELTO_API bool zelto_parse_current_tool_frame_response(const char* reply, zelto_position_t* position,
                                                       zelto_euler_t* euler, bool* readable, char** name);
/**
 * [non-blocking] Reads a frame list reply.  On success with both outputs given, *list gets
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
