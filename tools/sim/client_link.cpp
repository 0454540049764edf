/*
 * Buffers both directions of one non-blocking socket. receive() appends bytes to the input,
 * next_line() cuts requests from it by moving an offset, and queue() collects replies that send()
 * writes out as the socket accepts them. Errors are only recorded in a flag that stops further
 * reading and sending; the descriptor stays open until the link is destroyed or assigned over.
 */
#include "client_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelto::sim {

ClientLink::ClientLink(int fd, std::uint64_t id, double now)
    : fd_(fd), id_(id), last_activity_(now), output_waiting_since_(now), last_request_(now) {}

ClientLink::~ClientLink() {
    if (fd_ >= 0) close(fd_);
}

// The member defaults have set fd_ to -1 by now, so the assignment finds no old socket to close.
ClientLink::ClientLink(ClientLink&& other) noexcept { *this = std::move(other); }

ClientLink& ClientLink::operator=(ClientLink&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        // The source is left with -1, so its destructor cannot close the socket that now belongs
        // here.
        fd_ = std::exchange(other.fd_, -1);
        id_ = other.id_;
        input_ = std::move(other.input_);
        start_ = other.start_;
        discarding_ = other.discarding_;
        input_ended_ = other.input_ended_;
        failed_ = other.failed_;
        output_ = std::move(other.output_);
        last_activity_ = other.last_activity_;
        output_waiting_since_ = other.output_waiting_since_;
        sent_request_ = other.sent_request_;
        last_request_ = other.last_request_;
    }
    return *this;
}

void ClientLink::receive(int max_reads, double now) {
    char buffer[4096];
    // wants_input() is asked again before each read, so a growing backlog ends the loop early. An
    // interrupted read also uses up one round.
    for (int i = 0; i < max_reads && wants_input(); ++i) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) {
            input_ended_ = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
            return;
        }
        // Handled bytes go before new ones come, so the buffer stays within
        // about a line's worth even while the client keeps a backlog.
        input_.erase(0, start_);
        start_ = 0;
        input_.append(buffer, static_cast<std::size_t>(n));
        last_activity_ = now;
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
            sent_request_ = true;
            last_request_ = now;
        }
        // A line that can no longer fit is dropped up to its line end.
        if (unhandled() > kMaxLine && input_.find('\n', start_) == std::string::npos) {
            input_.clear();
            start_ = 0;
            // The start of the line is gone, so next_line() must know that the text up to the next
            // line end is only its tail.
            discarding_ = true;
        }
    }
}

bool ClientLink::has_line() const {
    return input_.find('\n', start_) != std::string::npos || (input_ended_ && unhandled() > 0);
}

bool ClientLink::next_line(std::string& line) {
    for (;;) {
        std::size_t end = input_.find('\n', start_);
        if (end == std::string::npos) {
            if (!input_ended_ || unhandled() == 0) break;
            end = input_.size();
        }
        // The flag covers one line end only: that tail is cut off and skipped, and the line after
        // it is returned as usual.
        const bool dropped = discarding_;
        discarding_ = false;
        line.assign(input_, start_, end - start_);
        // For "abc\nde" the offset goes to 4, past the line end. If input then ends, "de" is the
        // last line and the offset stops at 6, the buffer size.
        start_ = end < input_.size() ? end + 1 : end;
        if (dropped) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    // Keep the buffer from growing with handled bytes.
    if (start_ > 0) {
        input_.erase(0, start_);
        start_ = 0;
    }
    return false;
}

void ClientLink::queue(const std::string& reply, double now) {
    if (failed_) return;
    // Later replies do not restart this clock, so a client that takes nothing cannot appear to
    // make progress.
    if (output_.empty()) output_waiting_since_ = now;
    output_ += reply;
    if (output_.size() > kMaxPendingOutput) failed_ = true;
}

void ClientLink::send(double now) {
    while (!output_.empty() && !failed_) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal. A
        // partial write is normal: the bytes taken are erased and the loop offers the rest.
        const ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
            return;
        }
        output_.erase(0, static_cast<std::size_t>(n));
        last_activity_ = now;
        output_waiting_since_ = now;
    }
}

}  // namespace zelto::sim
