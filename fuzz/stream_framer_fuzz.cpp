// The command stream framer and mailbox filing.  The input is a byte stream
// preceded by up to 15 cut positions; the stream is fed whole into one
// connection record and in pieces, cut at those positions, into another.
// Both must file exactly the same messages, and every filed slot must hold a
// bounded, zero-terminated name and payload.  Whatever the stream held, a
// line end followed by a reply line yields that reply whole.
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
    filed->messages.emplace_back(message, length);
    add_str_to_fifo(filed->record, message, static_cast<int>(length));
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

    FUZZ_CHECK(filed_whole.messages == filed_pieces.messages);
    FUZZ_CHECK(whole->framer.held() == pieces->framer.held());
    FUZZ_CHECK(whole->mailbox->message_counter == pieces->mailbox->message_counter);
    FUZZ_CHECK(std::memcmp(whole->mailbox->slots, pieces->mailbox->slots, sizeof whole->mailbox->slots) == 0);
    FUZZ_CHECK(whole->mailbox->message_counter == filed_whole.messages.size());
    check_slots(*whole->mailbox);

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

    // A line end ends any junk before it: the next line arrives whole.
    static const char kProbe[] = "{\"service\":\"fuzz_probe\",\"success\":true}";
    const std::string tail = std::string("\n") + kProbe + "\n";
    const size_t before = filed_whole.messages.size();
    whole->framer.feed(tail.data(), tail.size(), file, &filed_whole);
    // The line end may first end (and file) a message held from the stream.
    FUZZ_CHECK(filed_whole.messages.size() == before + 1 || filed_whole.messages.size() == before + 2);
    FUZZ_CHECK(filed_whole.messages.back() == kProbe);
    char reply[sizeof kProbe + 8];
    FUZZ_CHECK(get_str_from_fifo(whole, "fuzz_probe", reply, sizeof reply) == static_cast<int>(sizeof kProbe - 1));
    FUZZ_CHECK(std::strcmp(reply, kProbe) == 0);
    FUZZ_CHECK(whole->framer.held() == 0);
    return 0;
}
