#include "transport/stream_framer.h"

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

void StreamFramer::start_object() {
    reset();
    buffer_[fill_++] = '{';
    depth_ = 1;
}

void StreamFramer::feed(const char* data, size_t length, Sink sink, void* context) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {  // a raw line end can never sit inside a JSON text
            end_message(sink, context);
            continue;
        }
        if (depth_ == 0 || discarding_) {
            // Outside an object nothing can belong to a message; while a
            // too-long message is dropped, the next object start may begin one.
            if (c == '{') start_object();
            continue;
        }
        if (fill_ == kMaxMessage) {
            reset();  // too long for a mailbox slot: drop it whole
            discarding_ = true;
            if (c == '{') start_object();
            continue;
        }
        buffer_[fill_++] = c;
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
        } else if (c == '}' && --depth_ == 0) {
            end_message(sink, context);
        }
    }
}
