/**
 * @file zelto_failure.h
 * @brief Addition to the flat interface: why the latest call on a handle
 *        failed, and the follow targets the controller refused.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: the
 * functions of zelto_api.h return what they always returned and leave the
 * same last-error texts (a refused or unreadable reply still leaves
 * zelto_get_last_error() as it was).  This header only adds a second,
 * more precise account beside it.
 *
 * The record is kept per handle and per calling thread: a thread reads the
 * outcome of its own latest call on that handle, never another thread's.
 * Every function of zelto_api.h that takes a handle records its outcome
 * (a failure stores its kind and reason, a success resets it to
 * ZELTO_FAILURE_NONE with an empty reason), except zelto_get_last_error(),
 * which leaves the previous record as it was, and zelto_disconnect(), after
 * which the handle has no record.  A new connection that takes the
 * table position of a closed one starts with ZELTO_FAILURE_NONE.
 *
 * Compiles as C99 and C++; exported from both libraries.
 */
#ifndef ZELTO_FAILURE_H
#define ZELTO_FAILURE_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What kind of failure the latest call on a handle met. */
typedef enum zelto_failure_kind_t {
    ZELTO_FAILURE_NONE = 0,         /**< the latest call on this handle from this thread succeeded (or none yet) */
    ZELTO_FAILURE_REFUSED = 1,      /**< the controller answered, with "success" not true */
    ZELTO_FAILURE_TIMEOUT = 2,      /**< the request was sent, but no reply came within the call's time-out
                                         ("TCP command timeout") */
    ZELTO_FAILURE_CONNECTION = 3,   /**< not connected, lost, disconnected, or not a registered handle */
    ZELTO_FAILURE_SEND = 4,         /**< the request could not be sent ("Failed to send TCP request: ...");
                                         when it was cut part-way, the reason adds that the connection was ended
                                         and whether the send timed out or failed */
    ZELTO_FAILURE_BAD_ARGUMENT = 5, /**< refused locally: null pointer, bad value */
    ZELTO_FAILURE_OUT_OF_LIMITS =
        6, /**< joints outside the limits: given to forward kinematics ("Joint angle out of limit"), or an inverse
              kinematics solution ("Inverse kinematics solution out of joint limits") */
    ZELTO_FAILURE_NOT_FINITE = 7,   /**< refused locally: "Motion value is not a finite number" */
    ZELTO_FAILURE_TOO_LONG = 8,     /**< refused locally: "Request too long"; or a reply that says success was
                                         longer than the call's buffer, which cuts it ("The reply (N bytes) was
                                         longer than the call's buffer (M bytes)").  A refusal that long is still
                                         ZELTO_FAILURE_REFUSED, with its whole reason */
    ZELTO_FAILURE_BAD_REPLY = 9,    /**< a reply arrived but could not be read (not JSON, members missing) */
    ZELTO_FAILURE_INTERRUPTED = 10, /**< zelto_interrupt_calls() made the call give up (zelto_interrupt.h);
                                         last error "TCP command timeout" */
    ZELTO_FAILURE_NOT_SENT = 11     /**< the call's time-out ended before its turn to send came: nothing was
                                         sent; last error "TCP command timeout" */
} zelto_failure_kind_t;

/** Bytes of a reason text, terminating zero included. */
#define ZELTO_FAILURE_REASON_CAPACITY 256

/** The kind and reason of one failure. */
typedef struct zelto_failure_t {
    zelto_failure_kind_t kind; /**< what kind of failure; ZELTO_FAILURE_NONE after a success */
    /** A refusal: the reply's "error" text, else its "message" text, else ""
        (also "" when "error" is present but not a text).  Other kinds: the
        library's own text.  Always zero-terminated; a longer text is cut, before a UTF-8
        character that would not fit whole. */
    char reason[ZELTO_FAILURE_REASON_CAPACITY];
} zelto_failure_t;

/**
 * [non-blocking] Copies the kind and reason of the latest failure of a call
 * made on @p handle by the calling thread into @p out.  A later successful
 * call on that handle by the same thread resets it to ZELTO_FAILURE_NONE
 * with "".  Never changes or depends on the text of zelto_get_last_error().
 * Never waits behind a command, a reply wait or a connect.  Any thread.
 * @return false (out untouched) when @p out is NULL; for a NULL or
 *         unregistered handle true, with kind ZELTO_FAILURE_CONNECTION and
 *         reason "API not initialized"; true otherwise.
 */
ZELTO_API bool zelto_get_failure(zelto_handle_t* handle, zelto_failure_t* out);

/**
 * [non-blocking] A short stable name per kind: "none", "refused",
 * "timeout", "connection", "send", "bad argument", "out of limits",
 * "not finite", "too long", "bad reply", "interrupted", "not sent";
 * "unknown" for any other value.
 * @return a static text, never NULL.
 */
ZELTO_API const char* zelto_failure_kind_name(zelto_failure_kind_t kind);

/** Follow targets refused by the controller on one arm of one connection. */
typedef struct zelto_follow_refusals_t {
    /** Replies to that arm's follow targets ("left_joint_follow",
        "left_pose_follow", or the right_ pair) whose "success" was not true,
        since the connection opened. */
    uint64_t count;
    /** The latest such reply's reason, chosen as for a refusal above;
        "" while count is 0. */
    char reason[ZELTO_FAILURE_REASON_CAPACITY];
} zelto_follow_refusals_t;

/**
 * [non-blocking] Follow targets are sent without awaiting a reply, but a
 * refusal from the controller still arrives on the connection; this reads
 * how many arrived for @p arm (0 left, any other value right) and the
 * latest reason.  Replies to follow targets are counted as they arrive and
 * never occupy the reply mailbox.  Never waits behind a command or a reply
 * wait.  Any thread.
 * @return false (out untouched) for a NULL @p out or a NULL or unregistered
 *         handle; true otherwise.
 */
ZELTO_API bool zelto_get_follow_refusals(zelto_handle_t* handle, zelto_arm_t arm, zelto_follow_refusals_t* out);

#ifdef __cplusplus
}
#endif

#endif
