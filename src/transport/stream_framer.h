// Cuts the command connection's byte stream into messages.
//
// A message ends at "\n" (a "\r" before it is dropped, empty lines are
// skipped).  Bytes without a line end form a message as soon as they hold one
// complete JSON object: braces are counted outside strings, with escapes
// honoured, so a reply split across reads or holding nested objects arrives
// whole.  A message longer than kMaxMessage bytes is dropped entirely and
// the framer resynchronises at the next boundary.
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

    char buffer_[kMaxMessage + 1] = {};
    size_t fill_ = 0;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool discarding_ = false;
};

#endif
