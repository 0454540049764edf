// The library's own failure texts, each defined once.  Most are the
// documented last-error texts of zelto_get_last_error(); the rest are reasons
// reported only through zelto_get_failure().  Below every layer: the
// transport, the operations and the class all report with them.
#ifndef ZELTO_TEXTS_ERROR_TEXTS_H
#define ZELTO_TEXTS_ERROR_TEXTS_H

#include "zelto_timeouts.h"

// A time-out constant as text, for the reasons that name one.
#define ZELTO_TEXTS_STRING(x) #x
#define ZELTO_TEXTS_NUMBER(x) ZELTO_TEXTS_STRING(x)

namespace zelto::texts {

// Last-error texts.
inline constexpr char kNotInitialized[] = "API not initialized";
inline constexpr char kNotConnected[] = "TCP socket not connected";
inline constexpr char kRequestTooLong[] = "Request too long";
inline constexpr char kSendFailedPrefix[] = "Failed to send TCP request: ";
inline constexpr char kTimeout[] = "TCP command timeout";
inline constexpr char kOutOfLimit[] = "Joint angle out of limit";
inline constexpr char kNotFinite[] = "Motion value is not a finite number";

// Reasons without a last-error text.
inline constexpr char kNullArgument[] = "A required argument is NULL";
inline constexpr char kWrongVectorSize[] = "A vector argument has the wrong size";
inline constexpr char kNoMemory[] = "Out of memory while building the request";
inline constexpr char kReplyNotJson[] = "The reply is not JSON";
// Reasons of a send cut part-way, which ends the connection; %s is the
// last-error text.
inline constexpr char kSendTimedOutEndedFormat[] =
    "%s: the " ZELTO_TEXTS_NUMBER(ZELTO_SEND_TIMEOUT_MS) " ms send time-out ran out part-way through the request, "
                                                         "so the connection was ended";
inline constexpr char kSendFailedEndedFormat[] =
    "%s: the send failed part-way through the request, so the connection was ended";
// The reply's length and the call's buffer, in bytes.
inline constexpr char kReplyTooLongFormat[] = "The reply (%zu bytes) was longer than the call's buffer (%zu bytes)";
inline constexpr char kReplyIncomplete[] = "The reply lacks a member the call needs";
inline constexpr char kSolutionOutOfLimit[] = "Inverse kinematics solution out of joint limits";
inline constexpr char kInterrupted[] = "The call was interrupted by zelto_interrupt_calls";
inline constexpr char kSuperseded[] = "Given up: an emergency stop of the same arm was engaged after this call";
inline constexpr char kNotSent[] = "Not sent: the time-out ended while an earlier call of the service waited";

}  // namespace zelto::texts

#endif
