#include "view_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "view_feed.h"

namespace zelto::cli {
namespace {

// Each open page holds one worker for its event stream; the rest serve files.
constexpr std::size_t kWorkers = ViewServer::kMaxStreams + 16;
constexpr std::chrono::milliseconds kStreamWait{1000};

// Sent first on every stream: a page that lost the view retries after 1 s.
constexpr char kStreamPreamble[] = "retry: 1000\n\n";

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// "address port", the same text for a socket's peer and a request's client.
std::string peer_key(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = address.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    inet_ntop(address.ss_family, raw, text, sizeof text);
    return std::string(text) + " " + std::to_string(port_of(address));
}

std::string peer_key(const std::string& address, int port) {
    // Normalised through the same conversion as a socket's peer.
    sockaddr_storage parsed{};
    if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in&>(parsed).sin_addr) == 1) {
        parsed.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(parsed).sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6&>(parsed).sin6_addr) == 1) {
        parsed.ss_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(parsed).sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
        return address + " " + std::to_string(port);
    }
    return peer_key(parsed);
}

// Whether a Host header names this machine's loopback.  A page elsewhere on
// the web can point a name of its own at 127.0.0.1 and have the browser read
// from the view; its requests carry that name, and are refused.
bool loopback_host(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);  // no ']': npos - 1 still means "to the end"
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

struct OwnedDescriptor {
    int fd;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Calls `visit(fd, peer)` for every connection a client made to `port` on
// this process; `peer` is the client's address and port as text.  The
// library hands its sockets to its workers without telling us, so they are
// found among the process's descriptors.
template <typename Visit>
void for_each_client_connection(int port, Visit visit) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds) || fd > INT_MAX) {
            continue;
        }
        // Looked at and acted on through a descriptor of our own: the number
        // read may be closed by its worker meanwhile and reused for another
        // socket (the controller connection, say), but what a duplicate
        // refers to cannot change.
        const OwnedDescriptor copy{fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0)};
        const int sock = copy.fd;
        if (sock < 0) {
            continue;
        }
        int type = 0;
        int listening = 0;
        socklen_t length = sizeof type;
        if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
            continue;
        }
        length = sizeof listening;
        if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) {
            continue;
        }
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        sockaddr_storage remote{};
        socklen_t remote_length = sizeof remote;
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            getpeername(sock, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
            continue;
        }
        if (port_of(local) == port) {
            visit(sock, peer_key(remote));
        }
    }
    closedir(fds);
}

// Ends every connection a client made to `port` on this process.  A client
// that trickles its request in keeps its worker reading until the request
// deadline, and stopping the server waits for every worker; ending the
// connection ends that read at once.
void end_client_connections(int port) {
    for_each_client_connection(port, [](int sock, const std::string&) {
        shutdown(sock, SHUT_RDWR);  // the worker that owns it closes it
    });
}

void serve_events(ViewFeed& feed, httplib::Response& res) {
    if (!feed.open_stream(ViewServer::kMaxStreams)) {
        res.status = 503;
        res.set_content("too many pages open\n", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    auto last = std::make_shared<std::uint64_t>(0);
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&feed, last, greeted](std::size_t, httplib::DataSink& sink) {
            if (!*greeted) {
                *greeted = true;
                return sink.write(kStreamPreamble, sizeof kStreamPreamble - 1);
            }
            const ViewFeed::Event event = feed.next(*last, kStreamWait);
            if (feed.stopped()) {
                return false;
            }
            if (!event.text) {
                static constexpr char kKeepAlive[] = ": idle\n\n";
                return sink.write(kKeepAlive, sizeof kKeepAlive - 1);
            }
            *last = event.sequence;
            // A page that went away fails the write: its worker is free again.
            return sink.write(event.text->data(), event.text->size());
        },
        [&feed](bool) { feed.stream_closed(); });
}

// Whether a whole request head (up to its blank line) has arrived on `sock`
// and waits unread.  Looks without taking anything.
bool whole_request_waits(int sock) {
    char head[8192];
    const ssize_t n = recv(sock, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) {
        return false;
    }
    const std::string text(head, static_cast<std::size_t>(n));
    return text.find("\r\n\r\n") != std::string::npos || text.find("\n\n") != std::string::npos;
}

// The page's files are html, scripts and style sheets.
const char* content_type(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"}};
    std::string name = path;
    if (!name.empty() && name.back() == '/') {
        name += "index.html";
    }
    for (const auto& [suffix, type] : kTypes) {
        const std::size_t length = std::strlen(suffix);
        if (name.size() >= length && name.compare(name.size() - length, length, suffix) == 0) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

ViewServer::ViewServer(ViewFeed& feed, const std::string& web_root, std::string model_json)
    : feed_(feed), server_(std::make_unique<httplib::Server>()) {
    if (char* real = realpath(web_root.c_str(), nullptr)) {
        real_root_ = real;
        std::free(real);
        root_fd_ = open(real_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // The library's default also sets SO_REUSEPORT, which would let a second
    // view share the port unnoticed; address reuse alone still allows a
    // restart while old connections linger.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection: a connection kept open for another would
    // hold its worker idle until the keep-alive time-out (5 s), and a few
    // refused or finished pages could so starve the page files of workers.
    server_->set_keep_alive_max_count(1);
    server_->set_write_timeout(2, 0);       // a stalled page blocks only its own worker, and only this long
    server_->set_read_timeout(1, 0);        // within the request deadline
    server_->set_payload_max_length(4096);  // GET only: no request needs a body
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        note_request(peer_key(req.remote_addr, req.remote_port));
        if (loopback_only_ && !loopback_host(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("this view answers only to 127.0.0.1 and localhost\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only GET and HEAD are served, and answered before any body is
        // read: a body trickled in would hold its worker past the request
        // deadline, which ends only connections whose request is not yet in.
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("only GET and HEAD\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool routed = req.path == "/model.json" || req.path == "/events";
        if (!routed) {
            // The page's files are served from what was opened, never by
            // name again: the name may point elsewhere by then.
            std::string content;
            if (read_servable_file(req.path, content)) {
                res.set_content(content, content_type(req.path));
            } else {
                res.status = 404;
                res.set_content("not found\n", "text/plain");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get("/model.json", [json = std::move(model_json)](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(json, "application/json");
    });
    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) { serve_events(feed_, res); });
}

ViewServer::~ViewServer() {
    stop();
    if (root_fd_ >= 0) {
        close(root_fd_);
    }
}

bool ViewServer::read_servable_file(const std::string& path, std::string& content) const {
    // A decoded %00 would cut the name short of what was asked for.
    if (root_fd_ < 0 || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    // The file the request names: a folder means its index.html.
    std::string file = real_root_ + path;
    if (file.back() == '/') {
        file += "index.html";
    }
    char* real = realpath(file.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    const std::string resolved = real;
    std::free(real);
    if (resolved.compare(0, real_root_.size() + 1, real_root_ + "/") != 0) {
        return false;
    }
    // Opened beneath the root with no link followed: a part of the path
    // replaced by a link since it was resolved fails here instead of being
    // followed out of the root.
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;  // non-blocking: a pipe put there must not hold the worker
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string relative = resolved.substr(real_root_.size() + 1);
    const int fd = static_cast<int>(syscall(SYS_openat2, root_fd_, relative.c_str(), &how, sizeof how));
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
    content.clear();
    char chunk[16384];
    while (ok && content.size() <= static_cast<std::size_t>(kMaxFileSize)) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n >= 0;
        if (n <= 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return ok && content.size() <= static_cast<std::size_t>(kMaxFileSize);
}

void ViewServer::note_request(const std::string& peer) {
    std::lock_guard<std::mutex> lock(deadline_mutex_);
    requested_.insert(peer);
}

void ViewServer::enforce_request_deadline() {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kScanPeriod{100};
    std::map<std::string, Clock::time_point> first_seen;  // connections open at the last scan
    std::set<std::string> late;                           // over the deadline at the last scan
    std::unique_lock<std::mutex> lock(deadline_mutex_);
    while (!deadline_stop_.wait_for(lock, kScanPeriod, [this] { return deadline_stopping_; })) {
        const Clock::time_point now = Clock::now();
        std::map<std::string, Clock::time_point> seen;
        std::set<std::string> still_late;
        // Decided while the descriptor is in hand: one closed meanwhile may
        // already be another connection.
        for_each_client_connection(port_, [&](int sock, const std::string& peer) {
            const auto known = first_seen.find(peer);
            const Clock::time_point since = known == first_seen.end() ? now : known->second;
            seen.emplace(peer, since);
            // A whole request still waiting for a worker is not late: the
            // client sent it in time.  Ended only when late at two scans in a
            // row, so that a worker that has just taken the request in, and
            // not yet reached the routing, is never cut off.
            if (requested_.count(peer) == 0 && now - since > kRequestDeadline && !whole_request_waits(sock)) {
                still_late.insert(peer);
                if (late.count(peer) != 0) {
                    shutdown(sock, SHUT_RDWR);  // its worker reads the end and closes it
                }
            }
        });
        late = std::move(still_late);
        // Forget the connections that have closed.
        for (auto it = requested_.begin(); it != requested_.end();) {
            it = seen.count(*it) == 0 ? requested_.erase(it) : std::next(it);
        }
        first_seen = std::move(seen);
    }
}

bool ViewServer::bind(const std::string& address, int port, std::string& error) {
    // A bare IPv6 address reads like host:port; as a Host header it is bracketed.
    loopback_only_ = loopback_host(address.find(':') == std::string::npos ? address : "[" + address + "]");
    // The library reports an address it cannot resolve only as failure,
    // with whatever errno the look-up left behind.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (lookup != 0) {
        error = "cannot listen on " + address + ": not an address it can resolve (" + gai_strerror(lookup) + ")";
        return false;
    }
    freeaddrinfo(found);
    errno = 0;
    if (port == 0) {
        port_ = server_->bind_to_any_port(address);
    } else {
        port_ = server_->bind_to_port(address, port) ? port : -1;
    }
    if (port_ <= 0) {
        const int code = errno;
        error = "cannot listen on " + address + ":" + std::to_string(port);
        if (code == EADDRINUSE) {
            error += ": the port is in use (choose another with --port)";
        } else if (code != 0) {
            error += std::string(": ") + std::strerror(code);
        }
        return false;
    }
    return true;
}

void ViewServer::start() {
    if (!thread_.joinable()) {
        served_ = false;
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            served_ = true;
        });
        // stop() ends only a server that is running: wait (bounded) until it is.
        for (int i = 0; i < 1000 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!deadline_thread_.joinable()) {
        deadline_stopping_ = false;
        deadline_thread_ = std::thread([this] { enforce_request_deadline(); });
    }
}

void ViewServer::stop() {
    if (deadline_thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(deadline_mutex_);
            deadline_stopping_ = true;
        }
        deadline_stop_.notify_all();
        deadline_thread_.join();
    }
    server_->stop();
    if (thread_.joinable()) {
        // The serving thread ends once its workers have; connections that
        // came in before the listening socket closed are ended until then.
        for (int i = 0; i < 100 && !served_; ++i) {
            end_client_connections(port_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        thread_.join();
    }
}

}  // namespace zelto::cli
