// Cuts the command connection's byte stream into messages.
//
// Every reply is one JSON object on a line of its own.  Each "\n" ends a
// line, and a line is a message only when it holds one JSON object and
// nothing else but whitespace around it; the message is the object, from its
// "{" to the "}" that closes it (braces are counted outside strings, with
// escapes honoured).  Any other line is dropped whole up to its line end,
// fragments included: a reply glued after junk, after a number or after
// another object, or inside an array or a string, is never taken.  An object
// longer than kMaxMessage bytes is dropped the same way, whole up to its
// line end.
//
// A reply whose line end comes in a later read is not held back: when a read
// ends while its line so far is one complete object (whitespace after it
// allowed), that object is a message.  Once the stream has shown a line end,
// the rest of that line must then be whitespace, or it is dropped, so no
// split of the stream lets an object glued after it through.  Until then a
// controller that does not end its replies is still heard: the line starts
// afresh after the object.
#ifndef ZELTO_TRANSPORT_STREAM_FRAMER_H
#define ZELTO_TRANSPORT_STREAM_FRAMER_H

#include <cstddef>

class StreamFramer {
public:
    static constexpr size_t kMaxMessage = 10239;

    using Sink = void (*)(void* context, const char* message, size_t length);

    // Feeds the bytes of one read; calls `sink` once per complete message,
    // in order.
    void feed(const char* data, size_t length, Sink sink, void* context);

    // Forgets the held line and what the stream has shown, as for a new
    // connection.
    void reset();

    size_t held() const { return fill_; }

private:
    enum class Line {
        kStart,     // only whitespace so far
        kObject,    // inside the object that opened the line
        kComplete,  // the object closed; only whitespace since
        kTaken,     // its object taken at a read end; only whitespace since
        kDropped,   // not one object: dropped up to the line end
    };

    void start_line();
    void drop_line();
    void take_object(Sink sink, void* context);
    void add_to_object(char c);

    char buffer_[kMaxMessage] = {};
    size_t fill_ = 0;
    // Open braces of the held object; never above fill_.
    size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    Line line_ = Line::kStart;
    bool ends_lines_ = false;  // a line end has been seen on this stream
};

#endif
