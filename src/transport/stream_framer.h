// Cuts the command connection's byte stream into messages.
//
// Every reply is one JSON object, so a message starts at "{" and ends at the
// "}" that closes it (braces are counted outside strings, with escapes
// honoured, so a reply split across reads or holding nested objects arrives
// whole) or at "\n", whichever comes first ("\r" before it is dropped).
// Bytes that can never be part of a message are dropped as soon as that is
// clear: anything outside an object (before its "{"), and a message longer
// than kMaxMessage bytes, which is dropped whole while framing restarts at
// the next "\n" or "{".  A line end ends everything before it, so whatever
// junk came first, the line after a line end arrives whole.
#ifndef ZELTO_TRANSPORT_STREAM_FRAMER_H
#define ZELTO_TRANSPORT_STREAM_FRAMER_H

#include <cstddef>

class StreamFramer {
public:
    static constexpr size_t kMaxMessage = 10239;

    using Sink = void (*)(void* context, const char* message, size_t length);

    // Feeds received bytes; calls `sink` once per complete message, in order.
    void feed(const char* data, size_t length, Sink sink, void* context);

    void reset();

    size_t held() const { return fill_; }

private:
    void end_message(Sink sink, void* context);
    void start_object();

    char buffer_[kMaxMessage + 1] = {};
    size_t fill_ = 0;
    // Open braces of the held message; never above fill_, so never above
    // kMaxMessage: a discarded message is not counted at all.
    size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool discarding_ = false;
};

#endif
