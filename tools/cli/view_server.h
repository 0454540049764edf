// The view's HTTP side: the page and its scripts as static files, the arm
// model as JSON and the state as a stream of server-sent events.  Answers
// GET only; nothing it serves reaches the controller.
#ifndef ZELTO_TOOLS_CLI_VIEW_SERVER_H
#define ZELTO_TOOLS_CLI_VIEW_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace zelto::cli {

class ViewFeed;

class ViewServer {
public:
    // Event streams served at once; one more is refused with 503 so that the
    // worker threads always have room left for the page's own files.
    static constexpr int kMaxStreams = 48;
    // A connection whose request has not arrived whole this long after it
    // was accepted is ended, so that clients which trickle their headers in
    // (or send nothing) cannot hold the workers the page's files need.  A
    // whole request that waits for a worker is not ended, however long.
    static constexpr std::chrono::milliseconds kRequestDeadline{2000};

    ViewServer(ViewFeed& feed, const std::string& web_root, std::string model_json);
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;
    ~ViewServer();

    // Binds and listens on address:port (port 0: any free port).  On failure
    // returns false with the reason in `error`.  On a loopback address only
    // requests that name a loopback host (127.x.x.x, localhost) are answered.
    bool bind(const std::string& address, int port, std::string& error);
    int port() const { return port_; }
    // Whether bind() was given a loopback address (then only this host can watch).
    bool loopback_only() const { return loopback_only_; }

    // Serves on a thread of its own until stop().  Stop the feed first, so
    // that open event streams end.
    void start();
    void stop();

private:
    // Reads into `content` the file `path` (a request's, decoded) names, if
    // it is a regular file of at most kMaxFileSize bytes whose real path lies
    // under the web root; symbolic links out of it do not count.
    bool read_servable_file(const std::string& path, std::string& content) const;
    static constexpr long kMaxFileSize = 4L << 20;
    // Ends the connections that missed kRequestDeadline, until stop().
    void enforce_request_deadline();
    void note_request(const std::string& peer);

    ViewFeed& feed_;
    std::string real_root_;  // the web root with every link resolved
    int root_fd_ = -1;       // real_root_, opened once; files are opened beneath it
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> served_{false};  // the serving thread is done
    int port_ = 0;
    bool loopback_only_ = true;

    std::thread deadline_thread_;
    std::mutex deadline_mutex_;
    std::condition_variable deadline_stop_;
    bool deadline_stopping_ = false;
    std::set<std::string> requested_;  // peers whose request arrived whole
};

}  // namespace zelto::cli

#endif
