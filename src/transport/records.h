// Internal records of the connection layer.  The leading fields of each
// record keep the documented layout; fields after the marked line are this
// implementation's own additions and are never part of the exported ABI.
#ifndef ZELTO_TRANSPORT_RECORDS_H
#define ZELTO_TRANSPORT_RECORDS_H

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zelto_api.h"
#include "transport/stream_framer.h"

constexpr int kMaxConnections = ZELTO_MAX_CONNECTIONS;
constexpr int kMailboxSlots = 40;
constexpr int kMailboxNameCapacity = 50;
constexpr int kMailboxPayloadCapacity = 10240;
constexpr uint64_t kMailboxStaleAge = 50;
constexpr int kLastErrorCapacity = 256;
constexpr int kAddressTextCapacity = 20;
constexpr int kMaxAwaitedNames = 16;
constexpr uint64_t kLostHandleId = ~static_cast<uint64_t>(0);

struct ConnectionInfo {
    int32_t socket;                       // > 0 connected, 0 lost, -1 failed connect
    char peer_address[kAddressTextCapacity];
    uint16_t port;
};

struct MailboxSlot {
    uint8_t in_use;
    int32_t length;
    char name[kMailboxNameCapacity];
    char payload[kMailboxPayloadCapacity];
    uint64_t age_stamp;
};

struct ResponseMailbox {
    MailboxSlot slots[kMailboxSlots];
    uint64_t message_counter;
    pthread_mutex_t mutex;
    // --- implementation additions ---
    pthread_cond_t changed;               // signalled on filing, claiming, release of a name, loss
    int awaited_count;
    char awaited[kMaxAwaitedNames][kMailboxNameCapacity];
};

struct HandleRecord {
    uint8_t handle_number;
    ConnectionInfo* connection;
    ResponseMailbox* mailbox;
    zelto_handle_t handle;
    zelto_full_state_t latest_state;
    char last_error[kLastErrorCapacity];
    int32_t connected;
    pthread_mutex_t state_mutex;
    // --- implementation additions ---
    int fd;                               // the command descriptor, closed only on release
    std::atomic<int> users;               // pins taken by calls and receive threads
    std::atomic<bool> lost;               // the controller closed or the socket failed
    std::atomic<bool> closing;            // disconnect or cleanup is releasing it
    pthread_mutex_t send_mutex;           // one whole request line at a time
    StreamFramer framer;                  // touched only by the command receive thread
    uint64_t serial;                      // identity of the connection, unique per process run
    bool command_only;                    // opened without the state socket: never given state
};

struct UdpSocketSlot {
    int32_t socket;                       // 0 when free
    char address[kAddressTextCapacity];
    uint16_t port;
    struct sockaddr_in controller;
    zelto_handle_t* handle;
};

extern "C" {
extern ZELTO_API HandleRecord* gHandleList[kMaxConnections];
extern ZELTO_API UdpSocketSlot gUdpSockets[kMaxConnections];
extern ZELTO_API pthread_rwlock_t rwlock;
}

#endif
