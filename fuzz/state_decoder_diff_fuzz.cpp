// The fast state decoder against the reference (cJSON) decoder on arbitrary
// text: from the same previous record both must give the same result and
// byte-identical records, in place in a padded buffer and on a plain copy;
// when the fast parser decides alone it must agree, and when it does not it
// must leave the record untouched.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/state_decoder_simd.h"
#include "codec/state_message.h"
#include "fuzz_check.h"

using namespace zelto::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte fills the previous record, so every field is some
    // value the decoders must keep or replace alike.
    zelto_full_state_t before;
    std::memset(&before, data[0], sizeof before);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t length = std::strlen(text.c_str());  // a C reader stops at a zero byte

    zelto_full_state_t reference = before;
    const bool reference_ok = decode_state_reference(text.c_str(), &reference);

    zelto_full_state_t unpadded = before;
    FUZZ_CHECK(decode_state(text.c_str(), length, false, &unpadded) == reference_ok);
    FUZZ_CHECK(std::memcmp(&unpadded, &reference, sizeof reference) == 0);

    std::vector<char> padded(length + 1 + kStateTextPadding, '"');
    std::memcpy(padded.data(), text.c_str(), length + 1);
    zelto_full_state_t in_place = before;
    FUZZ_CHECK(decode_state(padded.data(), length, true, &in_place) == reference_ok);
    FUZZ_CHECK(std::memcmp(&in_place, &reference, sizeof reference) == 0);

    zelto_full_state_t fast = before;
    if (decode_state_fast(text.c_str(), length, false, &fast)) {
        FUZZ_CHECK(reference_ok);
        FUZZ_CHECK(std::memcmp(&fast, &reference, sizeof reference) == 0);
    } else {
        FUZZ_CHECK(std::memcmp(&fast, &before, sizeof before) == 0);
    }
    return 0;
}
