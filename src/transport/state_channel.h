// State sockets, the state receive thread and the state monitor.
#ifndef ZELTO_TRANSPORT_STATE_CHANNEL_H
#define ZELTO_TRANSPORT_STATE_CHANNEL_H

#include "transport/records.h"

// The state receive thread's body.
void* thread_udp_receive(void* argument);

// Registers the state socket of a new connection; caller holds rwlock (write).
int init_udp_socket_locked(const char* address, int port, HandleRecord* record);

// Says the hello again to the record's controller, from the state socket
// registered for its address (none: nothing).  Caller holds rwlock.
void send_hello_locked(const HandleRecord* record);

// Closes every state socket, replaced ones included; the threads are stopped
// and the caller holds rwlock (write).
void close_udp_sockets_locked();

#endif
