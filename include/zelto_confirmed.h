/**
 * @file zelto_confirmed.h
 * @brief Addition to the flat interface: zeroing and error clearing that
 *        succeed only when the controller's reply says so.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there:
 * zelto_set_zero() and zelto_clear_errors() still succeed on any reply that
 * carries their service name, whatever it says.  The two functions here send
 * the same requests, await the same replies for as long, and read them as
 * the other operations read theirs.  Compiles as C99 and C++; exported from
 * both libraries.
 */
#ifndef ZELTO_CONFIRMED_H
#define ZELTO_CONFIRMED_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * [blocking, up to 1000 ms] Zeroes an arm, as zelto_set_zero() does, and
 * succeeds only when the reply's "success" is true.  Any other reply is
 * recorded (zelto_failure.h) as the other operations record theirs: one
 * whose "success" is false as ZELTO_FAILURE_REFUSED with its reason, one
 * without a boolean "success" (or not JSON) as ZELTO_FAILURE_BAD_REPLY, one
 * longer than the 1024-byte reply buffer as ZELTO_FAILURE_TOO_LONG; the
 * last-error text is left as it was.
 * Any thread.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_set_zero_confirmed(zelto_handle_t* handle, zelto_arm_t arm);

/**
 * [blocking, up to 1000 ms] Clears the controller's errors, as
 * zelto_clear_errors() does, and succeeds only when the reply's "success"
 * is true; other replies are recorded as for zelto_set_zero_confirmed().
 * Any thread.
 * @return true when the reply's "success" is true.
 */
ZELTO_API bool zelto_clear_errors_confirmed(zelto_handle_t* handle);

#ifdef __cplusplus
}
#endif

#endif
