// The command stream framer and mailbox filing.  The input is a byte stream
// preceded by up to 15 cut positions; the stream is fed whole into one
// connection record and in pieces, cut at those positions, into another.
// Every message is one brace-delimited object.  The pieces file what the
// whole files, in order; they may file more only where a read ended on a
// complete object without its line end, or, before the stream's first line
// end, an object after such a one.  Every filed slot holds a bounded,
// zero-terminated name and payload.  Whatever the stream held, a reply glued
// after junk on its line is never filed, and a line end followed by a reply
// line yields that reply whole.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "transport/mailbox.h"
#include "transport/records.h"

namespace {

struct Filed {
    std::vector<std::string> messages;
    HandleRecord* record;
};

void file(void* context, const char* message, size_t length) {
    Filed* filed = static_cast<Filed*>(context);
    FUZZ_CHECK(length > 0 && length <= StreamFramer::kMaxMessage);
    FUZZ_CHECK(std::memchr(message, '\n', length) == nullptr);
    FUZZ_CHECK(message[0] == '{' && message[length - 1] == '}');
    filed->messages.emplace_back(message, length);
    add_str_to_fifo(filed->record, message, static_cast<int>(length));
}

// True when `before` (the stream up to a read's end) ends with `message`
// and then only blanks.
bool ends_with_object(const std::string& before, const std::string& message) {
    const size_t end = before.find_last_not_of(" \t\r");
    return end != std::string::npos && end + 1 >= message.size() &&
           before.compare(end + 1 - message.size(), message.size(), message) == 0;
}

// The pieces' messages hold the whole's in order; each one more was filed
// where a read ended on it, or lies before the stream's first line end.
bool pieces_file_only_what_they_may(const std::vector<std::string>& whole, const std::vector<std::string>& pieces,
                                    const std::string& stream, const std::vector<size_t>& cuts) {
    const std::string unended = stream.substr(0, stream.find('\n'));
    size_t at = 0;
    for (const std::string& message : pieces) {
        if (at < whole.size() && whole[at] == message) {
            ++at;
            continue;
        }
        bool at_read_end = false;
        for (size_t cut : cuts) at_read_end = at_read_end || ends_with_object(stream.substr(0, cut), message);
        if (!at_read_end && unended.find(message) == std::string::npos) return false;
    }
    return at == whole.size();
}

HandleRecord* new_record() {
    HandleRecord* record = new HandleRecord{};
    record->mailbox = new ResponseMailbox{};
    zelto::transport::mailbox_init(record->mailbox);
    return record;
}

void reset(HandleRecord* record) {
    std::memset(record->mailbox->slots, 0, sizeof record->mailbox->slots);
    record->mailbox->message_counter = 0;
    record->framer.reset();
}

void check_slots(const ResponseMailbox& mailbox) {
    for (const MailboxSlot& slot : mailbox.slots) {
        if (slot.in_use == 0) {
            FUZZ_CHECK(slot.length == 0 && slot.name[0] == '\0');
            continue;
        }
        FUZZ_CHECK(slot.in_use == 1);
        FUZZ_CHECK(slot.length > 0 && slot.length < kMailboxPayloadCapacity);
        FUZZ_CHECK(slot.payload[slot.length] == '\0');
        const size_t name_length = strnlen(slot.name, sizeof slot.name);
        FUZZ_CHECK(name_length < sizeof slot.name);
        for (size_t i = name_length; i < sizeof slot.name; ++i) FUZZ_CHECK(slot.name[i] == '\0');
        FUZZ_CHECK(slot.age_stamp >= 1 && slot.age_stamp <= mailbox.message_counter);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static HandleRecord* whole = new_record();
    static HandleRecord* pieces = new_record();
    if (size == 0) return 0;
    const size_t cut_count = data[0] % 16;
    if (size < 1 + 2 * cut_count) return 0;
    const char* stream = reinterpret_cast<const char*>(data + 1 + 2 * cut_count);
    const size_t length = size - 1 - 2 * cut_count;

    reset(whole);
    reset(pieces);
    Filed filed_whole{{}, whole};
    Filed filed_pieces{{}, pieces};
    whole->framer.feed(stream, length, file, &filed_whole);

    std::vector<size_t> cuts{0, length};
    for (size_t i = 0; i < cut_count; ++i) {
        const size_t at = (static_cast<size_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i]);
        cuts.push_back(length == 0 ? 0 : at % (length + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 1; i < cuts.size(); ++i) {
        pieces->framer.feed(stream + cuts[i - 1], cuts[i] - cuts[i - 1], file, &filed_pieces);
    }

    FUZZ_CHECK(
        pieces_file_only_what_they_may(filed_whole.messages, filed_pieces.messages, std::string(stream, length), cuts));
    if (cut_count == 0) FUZZ_CHECK(filed_whole.messages == filed_pieces.messages);
    FUZZ_CHECK(whole->mailbox->message_counter == filed_whole.messages.size());
    FUZZ_CHECK(pieces->mailbox->message_counter == filed_pieces.messages.size());
    check_slots(*whole->mailbox);
    check_slots(*pieces->mailbox);

    // Whatever was filed can be claimed by its name, whole and terminated.
    for (const MailboxSlot& slot : whole->mailbox->slots) {
        if (slot.in_use != 1 || slot.name[0] == '\0') continue;
        char name[kMailboxNameCapacity];
        std::memcpy(name, slot.name, sizeof name);
        const int expected = slot.length;
        char reply[kMailboxPayloadCapacity];
        const int copied = get_str_from_fifo(whole, name, reply, sizeof reply);
        FUZZ_CHECK(copied == expected);
        FUZZ_CHECK(reply[copied] == '\0');
    }

    // A line end ends any junk before it: the next line arrives whole, while
    // a reply after junk on its own line never does.
    static const char kProbe[] = "{\"service\":\"fuzz_probe\",\"success\":true}";
    const std::string tail = std::string("\n5 {\"service\":\"fuzz_glued\",\"success\":true}\n") + kProbe + "\n";
    const size_t before = filed_whole.messages.size();
    whole->framer.feed(tail.data(), tail.size(), file, &filed_whole);
    // A read never ends on a complete object left unfiled, so the first line
    // end cannot file anything held from the stream.
    FUZZ_CHECK(filed_whole.messages.size() == before + 1);
    FUZZ_CHECK(filed_whole.messages.back() == kProbe);
    char glued[64];
    FUZZ_CHECK(get_str_from_fifo(whole, "fuzz_glued", glued, sizeof glued) == -1);
    char reply[sizeof kProbe + 8];
    FUZZ_CHECK(get_str_from_fifo(whole, "fuzz_probe", reply, sizeof reply) == static_cast<int>(sizeof kProbe - 1));
    FUZZ_CHECK(std::strcmp(reply, kProbe) == 0);
    FUZZ_CHECK(whole->framer.held() == 0);
    return 0;
}
