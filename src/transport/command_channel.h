// The one road from every operation to the controller.
#ifndef ZELTO_TRANSPORT_COMMAND_CHANNEL_H
#define ZELTO_TRANSPORT_COMMAND_CHANNEL_H

#include <cstddef>

#include "zelto_api.h"
#include "zelto_failure.h"

// Sends `request` followed by "\n" on the handle's command socket and, when
// `timeout_ms` is non-zero, waits for the reply filed under `awaited` and
// copies at most `capacity` - 1 bytes of it, zero-terminated, into `reply`.
// A time-out of 0 sends only; a negative one sends and fails at once.
// On false the handle's last error says why (except for an unusable handle);
// either way the calling thread's failure record (zelto_failure.h) does.
bool send_tcp_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity,
                      const char* awaited, int timeout_ms);

// Stores a handle's last-error text (at most 255 characters) and records
// the same text as the calling thread's failure of `kind` on that handle;
// ignores unregistered handles.
void set_last_error(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* text);

#endif
