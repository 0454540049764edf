// The reply mailbox of one connection: messages filed by the command receive
// thread under their service name, claimed by the call that awaits the name.
#ifndef ZELTO_TRANSPORT_MAILBOX_H
#define ZELTO_TRANSPORT_MAILBOX_H

#include "transport/records.h"

namespace zelto::transport {

void mailbox_init(ResponseMailbox* mailbox);
void mailbox_destroy(ResponseMailbox* mailbox);

// The following take the mailbox mutex held by the caller.

// Copies the lowest-numbered slot filed under `awaited` into `destination`
// (at most capacity - 1 bytes and a zero), frees the slot and returns the
// number of bytes copied; -1 when none matches.
int claim_locked(ResponseMailbox* mailbox, const char* awaited, char* destination, int capacity);

// Frees every slot filed under `name`.
void discard_locked(ResponseMailbox* mailbox, const char* name);

bool is_awaited_locked(const ResponseMailbox* mailbox, const char* name);
// False when the table of awaited names is full.
bool add_awaited_locked(ResponseMailbox* mailbox, const char* name);
void remove_awaited_locked(ResponseMailbox* mailbox, const char* name);

}  // namespace zelto::transport

#endif
