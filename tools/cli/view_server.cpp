#include "view_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "view_feed.h"

namespace zelto::cli {
namespace {

// Each open page holds one worker for its event stream; the rest serve files.
constexpr std::size_t kWorkers = ViewServer::kMaxStreams + 16;
constexpr std::chrono::milliseconds kStreamWait{1000};

// Sent first on every stream: a page that lost the view retries after 1 s.
constexpr char kStreamPreamble[] = "retry: 1000\n\n";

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

// Ends every connection a client made to `port` on this process.  A client
// that trickles its request in, one header line within each read time-out,
// keeps its worker reading for as long as it likes, and stopping the server
// waits for every worker; ending the connection ends that read at once.
void end_client_connections(int port) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) {
            continue;
        }
        const int sock = static_cast<int>(fd);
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
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
            continue;
        }
        int local_port = -1;
        if (local.ss_family == AF_INET) {
            local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        } else if (local.ss_family == AF_INET6) {
            local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
        }
        if (local_port == port) {
            shutdown(sock, SHUT_RDWR);  // the worker that owns it closes it
        }
    }
    closedir(fds);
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

}  // namespace

ViewServer::ViewServer(ViewFeed& feed, const std::string& web_root, std::string model_json)
    : feed_(feed), server_(std::make_unique<httplib::Server>()) {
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
    server_->set_write_timeout(2, 0);  // a stalled page blocks only its own worker, and only this long
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (loopback_only_ && !loopback_host(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("this view answers only to 127.0.0.1 and localhost\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get("/model.json", [json = std::move(model_json)](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(json, "application/json");
    });
    server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) { serve_events(feed_, res); });
    server_->set_mount_point("/", web_root);
}

ViewServer::~ViewServer() { stop(); }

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
}

void ViewServer::stop() {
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
