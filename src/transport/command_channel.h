// The one road from every operation to the controller, and the command
// receive thread behind it.
#ifndef ZELTO_TRANSPORT_COMMAND_CHANNEL_H
#define ZELTO_TRANSPORT_COMMAND_CHANNEL_H

#include <cstddef>

#include "transport/last_error.h"
#include "transport/records.h"
#include "zelto_api.h"
#include "zelto_failure.h"

// Sends `request` followed by "\n" on the handle's command socket and, when
// `timeout_ms` is positive, waits for the reply filed under `awaited` and
// copies at most `capacity` - 1 bytes of it, zero-terminated, into `reply`.
// A time-out of 0 sends only; a negative one sends and fails at once.
//
// Longest it takes with a positive time-out T: up to T for the calls of the
// same name on this handle that came first (and for a reply still owed to
// one that gave up), then up to 3000 ms to send (the wait for another
// writer on the connection included), then up to T for the reply, counted
// from the send.  A call that never got its turn has sent nothing (failure
// kind "not sent").  An engaging stop (send_command, CallKind::kEngagesStop)
// takes no turn: at most 2 ms while the controller sends copies of replies
// (transport/mailbox.h), then the send and the reply wait.
// zelto_interrupt_calls() ends every wait but an engaging stop's at once.
// On false the handle's last error says why (except for an unusable handle);
// either way the calling thread's failure record (zelto_failure.h) does.
bool send_tcp_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity, const char* awaited,
                      int timeout_ms);

// What a call is, where that changes how it waits.
enum class CallKind {
    kOrdinary,
    // Engages an emergency stop: never stopped by zelto_interrupt_calls().
    kEngagesStop,
};

// send_tcp_command for a call of `kind`.
bool send_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity, const char* awaited,
                  int timeout_ms, CallKind kind);

// Connects a command socket (bounded by the 3-second send time-out).
int socket_connect(ConnectionInfo* connection);

// The command receive thread's body.
void* thread_socket_receive(void* argument);

#endif
