// Who reads a command socket when.
//
// Every byte of a command connection goes through its one framer and its
// mailbox, whoever reads it.  Reading is a turn, HandleRecord::reader, held
// by at most one thread at a time and taken without waiting:
//
//  * the command receive thread takes it when the socket has something for
//    it (its epoll set, one-shot), reads, files, and gives it back;
//  * a call that is its connection's only waiter takes it before it sends
//    (the leader) and reads its own reply from the socket itself, filing
//    what it reads, other calls' replies included, exactly as the receive
//    thread would; that saves the hand-over from the receive thread to the
//    waiting call.  While it leads, the socket is out of the receive
//    thread's set, so the reply wakes one thread, not two.  A call leads
//    only once the controller has shown that it answers each request once
//    (replies_come_single, transport/mailbox.h); an engaging stop never
//    leads.
//
// A thread that finds the turn taken leaves the socket alone: the receive
// thread skips it (the leader puts it back into the set when it is done),
// a call waits for its reply in the mailbox, to be filed by whoever reads.
// Giving the turn back re-arms the socket in the receive thread's set, so
// whatever arrives after a leader is done is read at once.
#ifndef ZELTO_TRANSPORT_READ_TURN_H
#define ZELTO_TRANSPORT_READ_TURN_H

#include "transport/records.h"

namespace zelto::transport {

enum class Reader : int { kNone = 0, kReceiveThread = 1, kCaller = 2 };

// Takes the read turn for `who`; false when another holds it.  A caller's
// turn also takes the socket out of the receive thread's set.
bool take_read_turn(HandleRecord* record, Reader who);

// Gives the turn back and, while the connection is open, puts the socket
// back into the receive thread's set (a no-op when it is there already).
void end_read_turn(HandleRecord* record);

// Puts a newly registered connection's socket into the receive thread's set.
void watch_socket(HandleRecord* record);

// Wakes the call that leads on `record`, if one does, to look at its state
// again (an interrupt, a superseding stop).  A lost or closing connection
// wakes it through its socket.
void wake_leader(const HandleRecord* record);

}  // namespace zelto::transport

#endif
