// Sockets and the event loop: the command port (TCP, one JSON request per
// line), the state port (UDP hello and state datagrams), and the clock that
// advances both arms.  Everything runs on one thread, so a blocking move
// never holds up other requests: its reply is sent when the arm reports it.
//
// Fairness: each turn of the loop handles at most a few requests of each
// client, and the arms are advanced and the state datagram sent (when due)
// after every request, so a burst from one client neither holds up the
// others nor the state stream by more than the cost of one request.
#ifndef ZELTO_TOOLS_SIM_SERVER_H
#define ZELTO_TOOLS_SIM_SERVER_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "client_link.h"
#include "services.h"
#include "sim_arm.h"
#include "subscribers.h"

namespace zelto::sim {

constexpr int kCommandPort = 8080;
constexpr int kStatePort = 8888;

struct ServerOptions {
    std::string address = "127.0.0.2";
    double rate_hz = 500.0;
    // A client that has sent nothing, is owed nothing and has had nothing
    // sent to it for this long is closed; 0 keeps idle clients open until
    // they close, as the controller does (the longest idle one still makes
    // room when every place is taken).
    double idle_timeout_s = 0.0;
    // A state subscriber goes when its datagrams have found no listener for
    // this long.
    double subscriber_timeout_s = 5.0;
    bool verbose = false;
};

class Server {
public:
    // When this many clients are connected, a new one takes the place of an
    // idle one (see make_room); it is refused only when every client is busy.
    static constexpr std::size_t kMaxClients = 64;
    // A client with a request this recent is closed to make room only when
    // no other idle client is left.
    static constexpr double kRecentRequestSeconds = 1.0;
    static constexpr int kRequestsPerTurn = 4;  // per client
    // A client that has not taken a byte of its replies for this long is
    // closed as dead.
    static constexpr double kStalledOutputSeconds = 10.0;

    Server(ServerOptions options, SimArm& left, SimArm& right);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both ports; false with a reason when either cannot be bound.
    bool open(std::string& error);
    // Serves until `stop` becomes non-zero.
    void run(const volatile std::sig_atomic_t& stop);

private:
    double now() const;
    void accept_clients(double now);
    bool make_room(double now);
    void serve(ClientLink& client);
    void tick();
    void receive_datagrams();
    void report_refused_subscriber(const sockaddr_in& from);
    void read_refusals(double now);
    void send_state();
    void deliver(std::uint64_t connection, const std::string& line, double now);
    void collect_finished(double now);
    bool owes_reply(const ClientLink& client) const;
    bool idle(const ClientLink& client) const;
    void close_finished_clients(double now);
    void log_client(const ClientLink& client, const char* what) const;

    ServerOptions options_;
    SimArm& left_;
    SimArm& right_;
    ServiceDispatcher dispatcher_;
    Subscribers subscribers_;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    std::vector<ClientLink> clients_;
    std::uint64_t next_client_id_ = 1;
    double epoch_;
    double period_;
    double next_state_ = 0;
    std::uint64_t refused_since_report_ = 0;
    double refused_reported_at_ = -1;
};

}  // namespace zelto::sim

#endif
