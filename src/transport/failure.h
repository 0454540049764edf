// The per-thread account of why a call on a handle failed, and the per-arm
// count of follow targets the controller refused (zelto_failure.h).
//
// Failures are kept in thread-local storage, one entry per table position
// tagged with the record's serial, so a thread only ever sees its own calls
// and a new connection at the same position starts clean.  Follow refusals
// are filed by the command receive thread into a table guarded by a leaf
// mutex (never held while taking any other lock).
#ifndef ZELTO_TRANSPORT_FAILURE_H
#define ZELTO_TRANSPORT_FAILURE_H

#include "transport/records.h"
#include "zelto_failure.h"

namespace zelto::transport {

// Gives a record about to be registered its serial and clears the follow
// refusals of its position; caller holds rwlock (write).
void failure_connection_opened(HandleRecord* record, int position);

// Records the calling thread's outcome of a call on a record that is pinned
// or looked up under rwlock.  A null reason stores "".
void record_outcome(const HandleRecord* record, zelto_failure_kind_t kind, const char* reason);

// As record_outcome, looking the handle up; nothing for an unregistered one.
void record_failure(const zelto_handle_t* handle, zelto_failure_kind_t kind, const char* reason);
void record_success(const zelto_handle_t* handle);

// Records a refusal whose reason is read from the reply tree (see
// codec::refusal_reason).
void record_refusal(const zelto_handle_t* handle, const cJSON* reply);

// Notes, for the calling thread, how the reply just copied for a call on a
// pinned record was cut at the call's buffer of `capacity` bytes: `whole` is
// the reply as filed, `length` bytes.  A reply that fit, or that is not JSON
// at any length, leaves no note.
void note_reply_copied(const HandleRecord* record, const char* whole, size_t length, size_t capacity);

// When the calling thread's latest reply on `handle` was cut, records what
// the whole reply said (a refusal with its reason, a reply without a boolean
// "success" as a bad reply, else kind too long) and returns true.
bool record_cut_reply(const zelto_handle_t* handle);

// True when `name` is a follow service; then the message has been counted
// (when its "success" is not true) and must not be filed into the mailbox.
// Called by the command receive thread with the record pinned.
bool take_follow_reply(const HandleRecord* record, const char* name, const char* message, int length);

}  // namespace zelto::transport

#endif
