// One command connection as the server sees it: the bytes received and not
// yet handled, cut into request lines, the replies not yet sent, and when
// anything last happened on it.
#ifndef ZELTO_TOOLS_SIM_CLIENT_LINK_H
#define ZELTO_TOOLS_SIM_CLIENT_LINK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelto::sim {

class ClientLink {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;         // longer lines are dropped
    static constexpr std::size_t kMaxPendingOutput = 1 << 20;  // a client this far behind is closed

    // Takes ownership of the connected, non-blocking socket `fd`.
    ClientLink(int fd, std::uint64_t id, double now);
    ~ClientLink();
    ClientLink(ClientLink&& other) noexcept;
    ClientLink& operator=(ClientLink&& other) noexcept;
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    int fd() const { return fd_; }
    std::uint64_t id() const { return id_; }

    // Input is read only while less than a line's worth waits unhandled, so
    // a client that sends faster than it is served is held back by TCP.
    bool wants_input() const { return !input_ended_ && !failed_ && unhandled() <= kMaxLine; }
    bool wants_output() const { return !output_.empty() && !failed_; }

    // At most `max_reads` reads of what has arrived.  The peer's end of input
    // (a close or a half-close) ends the last line as a line end would.
    void receive(int max_reads, double now);
    // The next request line without its line end (and "\r"); false when no
    // whole line waits.
    bool next_line(std::string& line);
    bool has_line() const;

    void queue(const std::string& reply, double now);
    // Sends what the socket takes now.
    void send(double now);

    // The connection is gone in both directions (poll reported a hang-up or
    // an error).
    void hung_up() { failed_ = true; }
    bool input_ended() const { return input_ended_; }
    // The connection failed (reset, error, or too far behind its replies).
    bool failed() const { return failed_; }
    bool output_empty() const { return output_.empty(); }
    // Time of the last byte received or sent.
    double last_activity() const { return last_activity_; }
    // Whether a whole request line ever arrived, and when the latest did
    // (the connect time until one has).
    bool sent_request() const { return sent_request_; }
    double last_request() const { return last_request_; }
    // Since when replies have been waiting without a byte going out; only
    // meaningful while output is pending.
    double output_waiting_since() const { return output_waiting_since_; }

private:
    std::size_t unhandled() const { return input_.size() - start_; }

    int fd_ = -1;
    std::uint64_t id_ = 0;
    std::string input_;
    std::size_t start_ = 0;    // input before this offset is handled
    bool discarding_ = false;  // inside a line that grew past kMaxLine
    bool input_ended_ = false;
    bool failed_ = false;
    std::string output_;
    double last_activity_ = 0;
    double output_waiting_since_ = 0;
    bool sent_request_ = false;
    double last_request_ = 0;
};

}  // namespace zelto::sim

#endif
