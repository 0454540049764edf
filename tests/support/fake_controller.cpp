/*
 * Runs a scripted TCP and UDP peer on one thread, with a poll loop that accepts connections,
 * splits their bytes into lines and writes the answers. Test threads and the loop share the state
 * under mutex_; a byte in the wake_ pipe gets the loop out of poll() when a test queues work. A
 * request line is recorded, matched against the next step, then the handler, table and fallback,
 * and its answer goes into pending_ as timed writes. The loop delivers those when due and signals
 * changed_, on which the wait functions sleep.
 */
#include "fake_controller.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#ifdef ZELTO_FAKE_WITH_GTEST
#include <gtest/gtest.h>
#else
#include <cstdio>
#endif

namespace zelto::testing {

using Clock = std::chrono::steady_clock;

// One accepted connection. The index is the lasting identity, since the system may give the same
// fd to a later connection.
struct FakeController::Client {
    int fd;
    int index;
    // Bytes received after the last line end, kept until the rest of their line arrives.
    std::string pending;
    bool half_closed = false;
};

// One write, to the connection with that Request::connection number (never
// by socket: a closed connection's socket number goes to the next one).
struct FakeController::Pending {
    // Earliest time of the write; the loop may deliver it later, never before.
    Clock::time_point due;
    int connection;
    std::string bytes;
    bool close_after;
    int step = -1;  // the step this write ends, if any
};

// The service name goes into the JSON as it stands, so it must not need escaping.
Response Response::success(const std::string& service, bool success, int delay_ms) {
    return line("{\"service\":\"" + service + "\",\"success\":" + (success ? "true" : "false") + "}", delay_ms);
}

// Takes a dotted IPv4 address only: inet_pton() looks up no host names.
static sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return sa;
}

static int bound_socket(int type, const sockaddr_in& sa) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the next fake bind the same port while connections of an earlier one linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        throw std::runtime_error(std::string("fake controller bind: ") + std::strerror(errno));
    }
    return fd;
}

// The sockets and the pipe must exist before the thread starts, because run() polls them from its
// first round. Once listen() has returned, a client can connect even if the loop has not reached
// accept4() yet.
FakeController::FakeController(std::string address, bool with_udp) : address_(std::move(address)) {
    listen_fd_ = bound_socket(SOCK_STREAM, endpoint(address_, 8080));
    listen(listen_fd_, 16);
    if (with_udp) udp_fd_ = bound_socket(SOCK_DGRAM, endpoint(address_, 8888));
    // Non-blocking, so that the loop can read the pipe until it is empty without getting stuck
    // there.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

// Unused steps are reported first, while the thread still runs, so that answers already scheduled
// get their chance to go out. The descriptors are closed only after the join, when the loop can no
// longer poll them.
FakeController::~FakeController() {
    report_unused_steps();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake byte is written: the loop then sees it on its next round instead of
        // after a poll() of up to 1000 ms.
        stop_ = true;
    }
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (Client* c : clients_) {
        close(c->fd);
        delete c;
    }
    close(listen_fd_);
    if (udp_fd_ >= 0) close(udp_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

// Replaces an earlier entry for the service. Answers already scheduled from the old entry still go
// out.
void FakeController::on(const std::string& service, Response response) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[service] = std::move(response);
}

// The fallback runs on the fake's thread with mutex_ held, so it must not call the fake. A table
// entry, even one with nothing to send, keeps it from being asked.
void FakeController::set_fallback(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(handler);
}

// Runs on the fake's thread with mutex_ held, like the fallback, and must not call the fake. It is
// not asked about a request that a step has taken.
void FakeController::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void FakeController::set_observer(std::function<void(const Request&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// Wraps the service and connection test in a matcher and leaves the locking to the other overload.
// A negative connection matches them all; with 1, a step for "move" is described as "move on
// connection 1".
void FakeController::expect(const std::string& service, Response response, int connection) {
    expect(
        [service, connection](const Request& request) {
            return request.service == service && (connection < 0 || request.connection == connection);
        },
        std::move(response), connection < 0 ? service : service + " on connection " + std::to_string(connection));
}

void FakeController::expect(Matcher matches, Response response, std::string description) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({std::move(matches), std::move(response), std::move(description)});
}

// Waiting steps count as settled here: only an answer in the queue can still change by itself.
bool FakeController::steps_settled() const {
    return std::none_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.fate == Fate::scheduled; });
}

std::vector<std::string> FakeController::unused_steps(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases mutex_, which the loop needs to deliver the answers. On a timeout the
    // steps still scheduled are listed as such.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return steps_settled(); });
    std::vector<std::string> out;
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].fate == Fate::answered) continue;
        // Steps are numbered from 1, so index 0 reads "step 1".
        std::string text = "step " + std::to_string(i + 1) + " (" + steps_[i].description + ")";
        if (steps_[i].fate == Fate::dropped) text += ": its answer was never sent";
        if (steps_[i].fate == Fate::scheduled) text += ": its answer was not sent yet";
        out.push_back(text);
    }
    return out;
}

// Also true when an answer was dropped, so success here does not mean that each answer was sent;
// unused_steps() tells them apart.
bool FakeController::wait_for_steps(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return steps_used_ == steps_.size() && steps_settled(); });
}

void FakeController::drop_steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Steps already taken must stay: queued writes refer to them by index, and steps_used_ must
    // remain the index of the next step to be queued.
    steps_.resize(steps_used_);
}

// Under GoogleTest an unused step fails the running test; elsewhere (the
// Python module, the stand-alone program) the owner asks unused_steps().
void FakeController::report_unused_steps() const {
    const std::vector<std::string> unused = unused_steps();
    if (unused.empty()) return;
    std::string text = "the fake controller's scripted steps were never used:";
    for (const std::string& step : unused) text += "\n  " + step;
#ifdef ZELTO_FAKE_WITH_GTEST
    // Records a non-fatal failure, so the destructor that called this goes on to stop the thread.
    ADD_FAILURE() << text;
#else
    std::fprintf(stderr, "%s\n", text.c_str());
#endif
}

std::vector<Request> FakeController::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeController::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Request& r : requests_) out.push_back(r.line);
    return out;
}

std::string FakeController::received_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// Leaves the steps and the counts of connections, closes and hellos alone. Later waits for
// requests count from zero again.
void FakeController::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    bytes_.clear();
}

// The count is a total since the last clear_requests(), not a number of new arrivals, so requests
// already recorded can satisfy it at once.
bool FakeController::wait_for_requests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= count; });
}

bool FakeController::wait_for_service(const std::string& service, size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const Request& request : requests_) seen += request.service == service ? 1 : 0;
        return seen >= count;
    });
}

// Counts accepted connections, including those closed since.
bool FakeController::wait_for_connections(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return accepted_ >= count; });
}

// Connections that the fake closes itself are not counted, nor is a client's shutdown while
// keep_half_closed() is on.
bool FakeController::wait_for_client_closes(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return client_closes_ >= count; });
}

size_t FakeController::connections_accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool FakeController::wait_for_writes(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A write leaves the queue and is delivered under one hold of mutex_, so an empty queue means
    // none is still in progress.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pending_.empty(); });
}

bool FakeController::wait_for_hello(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hellos_ >= count; });
}

size_t FakeController::hello_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
}

uint16_t FakeController::last_hello_port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The port is stored in network byte order; before the first hello this gives 0.
    return ntohs(hello_from_.sin_port);
}

std::vector<std::string> FakeController::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

void FakeController::send_state(const std::string& datagram) {
    sockaddr_in to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock, so the send below works on a stable address without holding up
        // the loop.
        to = hellos_ > 0 ? hello_from_ : endpoint("127.0.0.1", 8888);
    }
    sendto(udp_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Queues the bytes instead of writing them here, so that command connections are written by the
// loop's thread alone. Being due now, they go ahead of answers scheduled for later.
void FakeController::send_to_all(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client* c : clients_) pending_.push_back({Clock::now(), c->index, bytes, false});
    (void)!write(wake_[1], "x", 1);
}

// A connection number that is no longer open queues nothing.
void FakeController::send_to(int connection, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client* c : clients_) {
        if (c->index == connection) pending_.push_back({Clock::now(), c->index, bytes, false});
    }
    (void)!write(wake_[1], "x", 1);
}

void FakeController::keep_half_closed(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_half_closed_ = keep;
}

void FakeController::answer_in_order(bool in_order) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_order_ = in_order;
}

void FakeController::pause_reading(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop is woken because its current poll() still uses the events chosen before the change.
    paused_ = paused;
    (void)!write(wake_[1], "x", 1);
}

void FakeController::set_receive_buffer(int bytes) {
    // Set on the listening socket, from which accepted connections inherit it; those already open
    // keep theirs.
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void FakeController::set_segment_size(int bytes) {
    setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes);
}

void FakeController::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty write that closes. Writes due earlier still go out first; later ones find the
    // connection gone and are dropped.
    for (Client* c : clients_) pending_.push_back({Clock::now(), c->index, std::string(), true});
    (void)!write(wake_[1], "x", 1);
}

// Caller holds mutex_.
void FakeController::schedule(const Client& client, const Response& response, int step) {
    // Turns one response into queue entries. Delays add up: writes with delays of 10 and 5 ms are
    // due 10 and 15 ms from now. With in_order_ set and an earlier answer due in 50 ms, both move
    // to 50 and 55 ms, since the second delay is added to the raised time.
    const int to = client.index;
    Clock::time_point due = Clock::now();
    for (size_t i = 0; i < response.writes.size(); ++i) {
        due += std::chrono::milliseconds(response.writes[i].delay_ms);
        // Equal due times keep their order (the queue is sorted stably).
        if (in_order_ && last_due_.count(to) != 0) due = std::max(due, last_due_[to]);
        const bool last = i + 1 == response.writes.size();
        // Only the last write carries the step and the close, so a step is not counted as answered
        // while part of its answer is still queued.
        pending_.push_back({due, to, response.writes[i].bytes, last && response.close_after, last ? step : -1});
    }
    if (response.writes.empty() && response.close_after) pending_.push_back({due, to, std::string(), true, step});
    if (!response.writes.empty()) last_due_[to] = due;
    if (step >= 0) {
        const bool nothing_to_send = response.writes.empty() && !response.close_after;
        // A response that sends nothing and closes nothing has no write to settle its step later,
        // so the step is answered here.
        steps_[static_cast<size_t>(step)].fate = nothing_to_send ? Fate::answered : Fate::scheduled;
    }
}

// Caller holds mutex_.  A write to a connection gone, or one the socket
// refused, leaves its step unanswered.
void FakeController::deliver(const Pending& p) {
    // Looks the connection up by index at the time of writing, as it may have closed since the
    // write was queued.
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](Client* c) { return c->index == p.connection; });
    bool sent = it != clients_.end();
    size_t off = 0;
    while (sent && off < p.bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return, where SIGPIPE would end the test program.
        const ssize_t n = send((*it)->fd, p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            sent = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // A write with no bytes counts as sent if its connection is open, which is how a response that
    // only closes settles its step.
    if (p.step >= 0) steps_[static_cast<size_t>(p.step)].fate = sent ? Fate::answered : Fate::dropped;
    if (p.close_after && it != clients_.end()) {
        close((*it)->fd);
        delete *it;
        clients_.erase(it);
    }
}

// Caller holds mutex_.
void FakeController::handle_line(Client& client, const std::string& line) {
    // Text that is not JSON, or has no string "service", is still recorded, with an empty service.
    Request request{line, std::string(), client.index, Clock::now()};
    if (cJSON* tree = cJSON_Parse(line.c_str())) {
        const cJSON* service = cJSON_GetObjectItemCaseSensitive(tree, "service");
        if (cJSON_IsString(service)) request.service = service->valuestring;
        cJSON_Delete(tree);
    }
    requests_.push_back(request);
    if (observer_) observer_(request);
    Response response;
    // Only the next step is tried. If it does not match, it stays next and the request falls
    // through to the handler, even if a later step would match.
    if (steps_used_ < steps_.size() && steps_[steps_used_].matches(request)) {
        const size_t step = steps_used_++;
        schedule(client, steps_[step].response, static_cast<int>(step));
        return;
    }
    if (handler_) response = handler_(request);
    // A handler declines a request by returning a response without writes or close, which hands it
    // on to the table.
    if (response.writes.empty() && !response.close_after) {
        auto it = script_.find(request.service);
        if (it != script_.end()) {
            response = it->second;
        } else if (fallback_) {
            response = fallback_(request);
        }
    }
    schedule(client, response);
}

void FakeController::run() {
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds;
        int timeout = 1000;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            // poll() ignores a negative fd, so the entry stays without UDP too and the clients
            // start at index 3 either way.
            fds.push_back({udp_fd_, static_cast<short>(udp_fd_ >= 0 ? POLLIN : 0), 0});
            for (Client* c : clients_) {
                // A half-closed socket stays readable at end of file, so asking for POLLIN would
                // make the loop spin.
                fds.push_back({c->fd, static_cast<short>(c->half_closed || paused_ ? 0 : POLLIN), 0});
            }
            // Due writes.
            const Clock::time_point now = Clock::now();
            // Stable, so writes due at the same time keep the order they were queued in.
            std::stable_sort(pending_.begin(), pending_.end(),
                             [](const Pending& a, const Pending& b) { return a.due < b.due; });
            bool delivered = false;
            while (!pending_.empty() && pending_.front().due <= now) {
                const Pending p = pending_.front();
                pending_.erase(pending_.begin());
                deliver(p);
                delivered = true;
            }
            if (pending_.empty() || delivered) changed_.notify_all();
            if (!pending_.empty()) {
                // The cast drops fractions: a write due in 0.6 ms gives a timeout of 0, and the
                // loop goes round until it is due. The cap of 1000 ms only means an extra round
                // for longer waits.
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - now).count();
                timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 1000)));
            }
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (fds[0].revents & POLLIN) {
            // Empties the pipe, so that several wake-ups cost one round.
            while (read(wake_[0], buffer, sizeof buffer) > 0) {}
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The index is taken before accepted_ grows, so the first connection gets 0.
                clients_.push_back(new Client{fd, static_cast<int>(accepted_), std::string(), false});
                ++accepted_;
                changed_.notify_all();
            }
        }
        // Every datagram that came before this round's requests is taken
        // first, so that a request serves as a marker for the state side too.
        for (int taken = 0; udp_fd_ >= 0 && (fds[2].revents & POLLIN) && taken < 1024; ++taken) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(udp_fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            // Nothing left to read: MSG_DONTWAIT returns an error instead of blocking with mutex_
            // held.
            if (n < 0) break;
            std::string text(buffer, static_cast<size_t>(n));
            datagrams_.push_back(text);
            if (text == "API_CLIENT_CONNECT") {
                ++hellos_;
                hello_from_ = from;
            }
            changed_.notify_all();
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (paused_ || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](Client* c) { return c->fd == fds[i].fd; });
            // The connection may have been closed by a write delivered after the poll list was
            // built.
            if (it == clients_.end()) continue;
            Client* client = *it;
            ssize_t n = recv(client->fd, buffer, sizeof buffer, 0);
            if (n == 0 && keep_half_closed_) {
                client->half_closed = true;
                continue;
            }
            if (n <= 0) {
                // What was still to be written to it never will be.
                const int gone = client->index;
                close(client->fd);
                delete client;
                clients_.erase(it);
                for (const Pending& p : pending_) {
                    // The client is already off the list, so deliver() sends nothing and only
                    // marks the write's step as dropped. It leaves pending_ unchanged, which keeps
                    // this iteration valid.
                    if (p.connection == gone) deliver(p);
                }
                pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                              [&](const Pending& p) { return p.connection == gone; }),
                               pending_.end());
                ++client_closes_;
                changed_.notify_all();
                continue;
            }
            bytes_.append(buffer, static_cast<size_t>(n));
            client->pending.append(buffer, static_cast<size_t>(n));
            size_t pos;
            // One read may hold several lines or part of one: "a\r\nb" handles "a" and keeps "b".
            // The client stays valid throughout, because handle_line() only queues answers and
            // closes.
            while ((pos = client->pending.find('\n')) != std::string::npos) {
                std::string line = client->pending.substr(0, pos);
                client->pending.erase(0, pos + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                handle_line(*client, line);
            }
            changed_.notify_all();
        }
    }
}

}  // namespace zelto::testing
