// An in-process stand-in for the robot controller, on a loopback address.
//
// It listens on ADDRESS:8080 (TCP) and, optionally, ADDRESS:8888 (UDP),
// records everything it receives and answers request lines with scripted
// responses.  Unscripted services get no answer.  Give each fixture an
// address from test_address(): 127.0.0.1 would capture the library's own
// state datagrams, and a shared one would mix two tests' traffic.
//
// Its command connections keep Nagle's algorithm on, as most controllers'
// stacks do: a response of several writes sends the first at once and holds
// the rest until the client acknowledges it.  pause_reading() plays a
// controller that stalls and then answers its backlog in order.
//
// Two ways to script it: a table (on(), succeed(), handlers) that answers
// every request of a service, and steps (expect()) that each answer one
// request, in the order they were queued.  A step counts as used once its
// answer went out in full; one never used (no request took it, or its
// connection closed before its answer was written) fails the test when the
// fake is destroyed, naming it: a test that scripts an exchange finds out
// when the library never made it.
#ifndef ZELTO_TESTS_FAKE_CONTROLLER_H
#define ZELTO_TESTS_FAKE_CONTROLLER_H

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::testing {

// One write on the command connection, made `delay_ms` after the previous one
// (or after the request, for the first).
struct Write {
    std::string bytes;
    int delay_ms = 0;
};

struct Response {
    std::vector<Write> writes;
    bool close_after = false;  // close the connection after the last write

    static Response none() { return {}; }
    static Response line(const std::string& json, int delay_ms = 0) { return {{{json + "\n", delay_ms}}, false}; }
    static Response raw(const std::string& bytes, int delay_ms = 0) { return {{{bytes, delay_ms}}, false}; }
    static Response close() { return {{}, true}; }
    // {"service":"<service>","success":<success>} followed by "\n".
    static Response success(const std::string& service, bool success = true, int delay_ms = 0);
};

struct Request {
    std::string line;                                // without the line end
    std::string service;                             // its "service" member, empty when absent or not JSON
    int connection;                                  // 0 for the first accepted connection, 1 for the next...
    std::chrono::steady_clock::time_point received;  // when the controller read it
};

class FakeController {
public:
    using Handler = std::function<Response(const Request&)>;

    explicit FakeController(std::string address, bool with_udp = true);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    const std::string& address() const { return address_; }

    // Answers every request of `service` with `response`.
    void on(const std::string& service, Response response);
    // Answers every request of `service` with {"service":..,"success":true}.
    void succeed(const std::string& service) { on(service, Response::success(service)); }
    // Called for requests whose service has no scripted response.
    void set_fallback(Handler handler);
    // Called for every request, before the scripted table; returning a
    // response with writes or close_after overrides the table.
    void set_handler(Handler handler);

    // Called for every request as it is recorded, whoever answers it (on
    // the fake's thread, with its lock held: it must not call the fake).
    void set_observer(std::function<void(const Request&)> observer);

    using Matcher = std::function<bool(const Request&)>;
    // Queues a step: the next request, once the steps before it were used,
    // is answered with `response` if it is of `service` (or `matches` it);
    // requests that do not match the next step go to the handler and the
    // table as usual.  Steps answer before the handler and the table.  The
    // matcher runs on the fake's thread with its lock held: it must not
    // call the fake.  With `connection` (Request::connection), only that
    // connection's request takes the step.
    void expect(const std::string& service, Response response, int connection = -1);
    void expect(Matcher matches, Response response, std::string description);
    // The steps not used yet, as "step N (description)", with ": its answer
    // was never sent" for one whose connection closed first.  Waits up to
    // `timeout_ms` for answers still scheduled to go out.
    std::vector<std::string> unused_steps(int timeout_ms = 2000) const;
    // Waits until every queued step was taken by a request and its answer
    // has gone out or can no longer (its connection closed).
    bool wait_for_steps(int timeout_ms = 2000) const;
    // Forgets the unused steps (a test that means to leave them).
    void drop_steps();

    std::vector<Request> requests() const;
    std::vector<std::string> lines() const;
    std::string received_bytes() const;
    bool wait_for_requests(size_t count, int timeout_ms = 2000) const;
    // Waits until `count` requests of `service` have arrived.  Sent after the
    // calls under test as a marker, it shows that whatever they sent on the
    // same connection has arrived too, without waiting out a window.
    bool wait_for_service(const std::string& service, size_t count = 1, int timeout_ms = 2000) const;
    bool wait_for_connections(size_t count, int timeout_ms = 2000) const;
    size_t connections_accepted() const;
    // Waits until `count` connections have ended from the client's side.
    bool wait_for_client_closes(size_t count, int timeout_ms = 2000) const;
    void clear_requests();

    // Writes bytes to every open command connection, now.
    void send_to_all(const std::string& bytes);
    // Writes bytes to one connection (Request::connection), now, if it is
    // still open.
    void send_to(int connection, const std::string& bytes);
    // Closes every open command connection.
    void close_all();
    // Waits until every scheduled and sent write has gone out.
    bool wait_for_writes(int timeout_ms = 2000) const;
    // Keeps a connection open when the client shuts its sending side, so
    // that the client's next send meets a half-closed socket.
    void keep_half_closed(bool keep);
    // Answers each connection's requests in the order they came, as a
    // controller does: a response never goes out before the one to an
    // earlier request on that connection, whatever their delays.
    void answer_in_order(bool in_order);
    // Stops reading every command connection (their buffers fill up, and the
    // client's sends stall) until called with false.
    void pause_reading(bool paused);
    // Receive buffer of connections accepted from now on (the system
    // doubles it and keeps a floor), so that a paused connection fills fast.
    void set_receive_buffer(int bytes);
    // Largest TCP segment of connections accepted from now on: small
    // segments let a client's send stop in the middle of a line.
    void set_segment_size(int bytes);

    // State side.  A datagram that reached the fake before a request is
    // recorded before that request: a request the client sends after a
    // datagram (or after a call that would have sent one) shows by its
    // arrival that the datagram is counted too.
    bool wait_for_hello(size_t count = 1, int timeout_ms = 2000) const;
    size_t hello_count() const;
    uint16_t last_hello_port() const;  // source port of the last hello
    std::vector<std::string> datagrams() const;
    // Sends a datagram from ADDRESS:8888 to the last hello's sender
    // (127.0.0.1:8888 when no hello arrived yet).
    void send_state(const std::string& datagram);

private:
    struct Client;
    struct Pending;
    enum class Fate { waiting, scheduled, answered, dropped };
    struct Step {
        Matcher matches;
        Response response;
        std::string description;
        Fate fate = Fate::waiting;
    };
    void report_unused_steps() const;
    bool steps_settled() const;  // caller holds mutex_
    void run();
    void handle_line(Client& client, const std::string& line);
    void schedule(const Client& client, const Response& response, int step = -1);
    void deliver(const Pending& write);  // caller holds mutex_

    std::string address_;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int wake_[2] = {-1, -1};
    bool stop_ = false;
    bool keep_half_closed_ = false;
    bool in_order_ = false;
    bool paused_ = false;
    std::map<int, std::chrono::steady_clock::time_point> last_due_;  // by Request::connection

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Response> script_;
    std::vector<Step> steps_;
    size_t steps_used_ = 0;
    Handler fallback_;
    Handler handler_;
    std::function<void(const Request&)> observer_;
    std::vector<Request> requests_;
    std::string bytes_;
    std::vector<Client*> clients_;
    std::vector<Pending> pending_;
    size_t accepted_ = 0;
    size_t client_closes_ = 0;
    std::vector<std::string> datagrams_;
    size_t hellos_ = 0;
    sockaddr_in hello_from_{};
    std::thread thread_;
};

}  // namespace zelto::testing

#endif
