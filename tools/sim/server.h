// Sockets and the event loop: the command port (TCP, one JSON request per
// line), the state port (UDP hello and state datagrams), and the clock that
// advances both arms.  Everything runs on one thread, so a blocking move
// never holds up other requests: its reply is sent when the arm reports it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "services.h"
#include "sim_arm.h"
#include "state_stream.h"

namespace zelto::sim {

constexpr int kCommandPort = 8080;
constexpr int kStatePort = 8888;

struct ServerOptions {
    std::string address = "127.0.0.2";
    double rate_hz = 500.0;
    bool verbose = false;
};

class Server {
  public:
    static constexpr std::size_t kMaxClients = 32;
    static constexpr std::size_t kMaxLine = 64 * 1024;         // longer lines are dropped
    static constexpr std::size_t kMaxPendingOutput = 1 << 20;  // a client this far behind is closed

    Server(ServerOptions options, SimArm& left, SimArm& right);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both ports; false with a reason when either cannot be bound.
    bool open(std::string& error);
    // Serves until `stop` becomes non-zero.
    void run(const volatile std::sig_atomic_t& stop);

  private:
    struct Client {
        int fd = -1;
        std::uint64_t id = 0;
        std::string input;
        std::string output;
        bool discarding = false;  // inside a line that grew past kMaxLine
        bool closed = false;
    };

    double now() const;
    void accept_clients(double now);
    void read_client(Client& client, double now);
    void write_client(Client& client);
    void receive_datagrams();
    void send_state();
    void deliver(std::uint64_t connection, const std::string& line);
    void collect_finished();

    ServerOptions options_;
    SimArm& left_;
    SimArm& right_;
    ServiceDispatcher dispatcher_;
    Subscribers subscribers_;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    std::vector<Client> clients_;
    std::uint64_t next_client_id_ = 1;
    double epoch_;
};

}  // namespace zelto::sim
