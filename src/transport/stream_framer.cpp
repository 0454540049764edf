#include "transport/stream_framer.h"

namespace {

// JSON whitespace other than the line end, which ends a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

void StreamFramer::start_line() {
    fill_ = 0;
    depth_ = 0;
    in_string_ = false;
    escaped_ = false;
    line_ = Line::kStart;
}

void StreamFramer::reset() {
    start_line();
    ends_lines_ = false;
}

void StreamFramer::drop_line() {
    start_line();
    line_ = Line::kDropped;
}

void StreamFramer::take_object(Sink sink, void* context) {
    sink(context, buffer_, fill_);
    start_line();
}

void StreamFramer::add_to_object(char c) {
    if (fill_ == kMaxMessage) {  // too long for a mailbox slot
        drop_line();
        return;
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
    } else if (c == '"') {
        in_string_ = true;
    } else if (c == '{') {
        ++depth_;
    } else if (c == '}' && --depth_ == 0) {
        line_ = Line::kComplete;
    }
}

void StreamFramer::feed(const char* data, size_t length, Sink sink, void* context) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {  // a raw line end never sits inside a JSON text
            ends_lines_ = true;
            if (line_ == Line::kComplete) {
                take_object(sink, context);
            } else {
                start_line();
            }
            continue;
        }
        if (line_ == Line::kTaken && !is_blank(c)) {
            if (ends_lines_) {
                drop_line();
                continue;
            }
            line_ = Line::kStart;  // a stream without line ends: its next object
        }
        switch (line_) {
            case Line::kStart:
                if (c == '{') {
                    line_ = Line::kObject;
                    add_to_object(c);
                } else if (!is_blank(c)) {
                    drop_line();
                }
                break;
            case Line::kObject:
                add_to_object(c);
                break;
            case Line::kComplete:
                if (!is_blank(c)) drop_line();
                break;
            case Line::kTaken:
            case Line::kDropped:
                break;
        }
    }
    // No line end after a complete object in this read: take it as it
    // stands; the rest of its line is judged as it comes.
    if (line_ == Line::kComplete) {
        take_object(sink, context);
        line_ = Line::kTaken;
    }
}
