/**
 * @file zelto/hand_commands.h
 * @brief The hand commands, one row each (an addition to the flat interface).
 *
 * Every layer that offers the hand commands takes them from these rows: the
 * flat operations and request builders, the class, the Python module and
 * zelto-cli.  Adding a hand command of an existing shape is one row here,
 * its declarations in zelto_api.h (and zelto_api.hpp / the C++ client layer
 * where they offer it), its test and its documentation.
 *
 * Each row is an invocation of the macro the caller passes as X, so a layer
 * expands the table into what it needs.  The names follow from a row:
 *
 * - channel hands, X(model, quantity, service, channels): operation
 *   `zelto_MODEL_set_QUANTITY`, builder `zelto_create_MODEL_set_QUANTITY_request`;
 *   the request is `{"service":"ARM_SERVICE","cmd":[...]}` with CHANNELS values.
 * - morv hand, X(command, service, record, key, values): operation
 *   `zelto_morv_set_COMMAND`, builder `zelto_create_morv_set_COMMAND_request`;
 *   the request carries "cmd" and VALUES values of the record under KEY
 *   (the series position carries "finger" and its values under "cmd").
 *
 * Every hand command waits up to ZELTO_HAND_TIMEOUT_MS for its reply, which
 * names a failure in "error".  Compiles as C.
 */
#ifndef ZELTO_HAND_COMMANDS_H
#define ZELTO_HAND_COMMANDS_H

/* ZELTO_HAND_TIMEOUT_MS, the reply wait of every hand command, is kept with
 * the library's other time-outs. */
#include "zelto_timeouts.h"

/** The reply field that carries a refused hand command's reason. */
#define ZELTO_HAND_REASON_FIELD "error"

/** Hands commanded by an array of 8-bit channels. */
#define ZELTO_CHANNEL_HAND_COMMANDS(X)              \
    X(pava, position, "set_pava_hand_position", 6)  \
    X(pava, velocity, "set_pava_hand_velocity", 6)  \
    X(pava, effort, "set_pava_hand_effort", 6)      \
    X(tesk, position, "set_tesk_hand_position", 10) \
    X(tesk, velocity, "set_tesk_hand_velocity", 10) \
    X(tesk, effort, "set_tesk_hand_effort", 10)

/**
 * The morv hand's commands.  The series position service carries no
 * "series" in its name, and sends five of its record's six values.
 */
#define ZELTO_MORV_HAND_COMMANDS(X)                                                                         \
    X(series_position, "set_morv_hand_position", zelto_morv_series_cmd_t, "cmd", 5)                         \
    X(parallel_position, "set_morv_hand_parallel_position", zelto_morv_parallel_cmd_t, "motor_position", 5) \
    X(parallel_velocity, "set_morv_hand_parallel_velocity", zelto_morv_parallel_cmd_t, "motor_velocity", 5) \
    X(parallel_effort, "set_morv_hand_parallel_effort", zelto_morv_parallel_cmd_t, "motor_effort", 5)       \
    X(series_velocity, "set_morv_hand_series_velocity", zelto_morv_finger_cmd_t, "finger_velocity", 6)      \
    X(series_effort, "set_morv_hand_series_effort", zelto_morv_finger_cmd_t, "finger_effort", 6)

#endif
