#include "transport/stream_framer.h"

#include <cstring>

void StreamFramer::reset() {
    fill_ = 0;
    depth_ = 0;
    in_string_ = false;
    escaped_ = false;
    discarding_ = false;
}

void StreamFramer::end_message(Sink sink, void* context) {
    if (!discarding_) {
        size_t length = fill_;
        if (length > 0 && buffer_[length - 1] == '\r') --length;
        if (length > 0) sink(context, buffer_, length);
    }
    reset();
}

void StreamFramer::feed(const char* data, size_t length, Sink sink, void* context) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {  // a raw line end can never sit inside a JSON text
            end_message(sink, context);
            continue;
        }
        if (!discarding_) {
            if (fill_ == kMaxMessage) {
                discarding_ = true;  // too long for a mailbox slot: drop it whole
                fill_ = 0;
            } else {
                buffer_[fill_++] = c;
            }
        }
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}') {
            // The closing brace of the outermost object, or a stray one with
            // nothing open: either way the message is complete here.
            if (depth_ <= 1) {
                end_message(sink, context);
            } else {
                --depth_;
            }
        }
    }
}
