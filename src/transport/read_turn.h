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
//    thread's set, so the reply wakes one thread, not two.
//
// A thread that finds the turn taken leaves the socket alone: the receive
// thread notes that it missed an event (the holder puts the socket back into
// its set when done), a call waits for its reply in the mailbox, to be filed
// by whoever reads.
//
// A call about to send also reads what the socket holds, when the turn is
// free (read_pending in command_channel.cpp): a copy of the previous reply
// that arrived just now is then filed as nobody's before the request goes
// out, where it could otherwise read as that request's answer.
#ifndef ZELTO_TRANSPORT_READ_TURN_H
#define ZELTO_TRANSPORT_READ_TURN_H

#include "transport/records.h"

namespace zelto::transport {

enum class Reader : int { kNone = 0, kReceiveThread = 1, kCaller = 2 };

// Takes the read turn for `who`; false when another holds it, which the
// receive thread notes (see end_read_turn).
bool take_read_turn(HandleRecord* record, Reader who);

// Takes the socket out of the receive thread's set while a call holding the
// turn waits on it, so that its reply wakes one thread, not two.
void leave_receive_set(HandleRecord* record);

// Gives the turn back.  The socket is put back into the receive thread's
// set (a no-op when it is there) when `rearm` (the holder took it out, or
// its event fired) or when the receive thread missed an event meanwhile.
void end_read_turn(HandleRecord* record, bool rearm);

// Puts a newly registered connection's socket into the receive thread's set.
void watch_socket(HandleRecord* record);

// Wakes the call that leads on `record`, if one does, to look at its state
// again (an interrupt, a superseding stop).  A lost or closing connection
// wakes it through its socket.
void wake_leader(const HandleRecord* record);

}  // namespace zelto::transport

#endif
