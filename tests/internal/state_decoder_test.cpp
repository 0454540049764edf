// The fast state decoder against the reference (cJSON) decoder: both start
// from the same previous record and must leave byte-identical records, with
// the same result, for every text: captured simulator datagrams, the
// documented examples and edge cases, texts the two parsers read
// differently, and many mutations of all of these.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/state_decoder_simd.h"
#include "codec/state_message.h"

namespace {

using zelto::codec::decode_state;
using zelto::codec::decode_state_fast;
using zelto::codec::decode_state_reference;
using zelto::codec::kStateTextPadding;

// Every byte of the record set from a fixed pseudo-random sequence, so any
// field a decoder writes (or fails to write) shows in the comparison.
zelto_full_state_t previous_state(uint32_t seed) {
    zelto_full_state_t state;
    std::minstd_rand bytes(seed);
    auto* raw = reinterpret_cast<unsigned char*>(&state);
    for (size_t i = 0; i < sizeof state; ++i) raw[i] = static_cast<unsigned char>(bytes());
    return state;
}

struct Outcome {
    bool fast_decided;
};

// Decodes `text` every way the library can and checks each against the
// reference; returns whether the fast parser decided on its own.
Outcome check_same(const std::string& text, uint32_t seed = 1) {
    const zelto_full_state_t before = previous_state(seed);
    zelto_full_state_t reference = before;
    const bool reference_ok = decode_state_reference(text.c_str(), &reference);
    const size_t length = std::strlen(text.c_str());  // a C reader stops at a zero byte

    zelto_full_state_t unpadded = before;
    EXPECT_EQ(decode_state(text.c_str(), length, false, &unpadded), reference_ok) << text;
    EXPECT_EQ(std::memcmp(&unpadded, &reference, sizeof reference), 0) << "unpadded: " << text;

    std::vector<char> padded(length + 1 + kStateTextPadding, 'x');
    std::memcpy(padded.data(), text.c_str(), length + 1);
    zelto_full_state_t in_place = before;
    EXPECT_EQ(decode_state(padded.data(), length, true, &in_place), reference_ok) << text;
    EXPECT_EQ(std::memcmp(&in_place, &reference, sizeof reference), 0) << "padded: " << text;

    zelto_full_state_t fast = before;
    const bool decided = decode_state_fast(text.c_str(), length, false, &fast);
    if (decided) {
        EXPECT_TRUE(reference_ok) << "fast parser accepted what cJSON refuses: " << text;
        EXPECT_EQ(std::memcmp(&fast, &reference, sizeof reference), 0) << "fast: " << text;
    } else {
        EXPECT_EQ(std::memcmp(&fast, &before, sizeof before), 0) << "undecided but written: " << text;
    }
    return {decided};
}

std::string two_arm_datagram() {
    const std::string arm =
        R"({"header":{"sec":42,"nanosec":500,"frame_id":"base"},"joints":{)"
        R"("names":["joint1","joint2","joint3","joint4","joint5","joint6","joint7"],)"
        R"("positions":[0.0123,0.1456,-0.0789,1.2012,0.0345,0.3678,-0.0901],)"
        R"("velocities":[0.001,0.002,0.003,0.004,0.005,0.006,0.007],)"
        R"("efforts":[0.51,1.52,0.23,0.84,0.15,0.16,0.07],)"
        R"("temperatures":[31.5,32.25,30.75,33.5,29.25,30.5,28.75]},)"
        R"("position":{"x":0.4123,"y":0.2456,"z":0.3789},"euler":{"x":3.1401,"y":0.0012,"z":-0.0034},)"
        R"("orientation":{"x":0.9999,"y":0.0006,"z":-0.0017,"w":0.0001}})";
    return R"({"timestamp":123456,"left":)" + arm + R"(,"right":)" + arm + "}";
}

std::vector<std::string> simulator_datagrams() {
    std::ifstream in(std::string(ZELTO_TEST_DATA_DIR) + "/sim_state_datagrams.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Texts that are everyday state messages: the fast parser must take them
// itself (a fast path that always handed over would pass every equality
// check and gain nothing).
TEST(StateDecoderDifferential, EverydayMessagesAreDecodedByTheFastParserIdentically) {
    const std::vector<std::string> captured = simulator_datagrams();
    ASSERT_GE(captured.size(), 10u) << "captured simulator datagrams are missing";
    std::vector<std::string> texts = captured;
    texts.push_back(two_arm_datagram());
    texts.push_back(
        R"({"timestamp":42,"left":{"header":{"sec":42,"nanosec":500,"frame_id":""},"joints":{"names":[],)"
        R"("positions":[0,0.1,0,1.2,0,0.3,0],"velocities":[0,0,0,0,0,0,0],"efforts":[0.5,1.5,0.2,0.8,0.1,0.1,0],)"
        R"("temperatures":[31,32,30,33,29,30,28]},"position":{"x":0.4,"y":0.2,"z":0.3},"euler":{"x":3.14,"y":0,"z":0},)"
        R"("orientation":{"x":1,"y":0,"z":0,"w":0}},"right":{}})");
    for (const std::string& text : texts) EXPECT_TRUE(check_same(text).fast_decided) << text;
}

TEST(StateDecoderDifferential, MemberRulesAgreeOnEdgeCases) {
    const char* const texts[] = {
        "{}",
        "[1,2]",
        "7",
        R"({"right":{"position":{"x":1}}})",
        R"({"left":{"joints":{"names":["a","b","c","d","e","f","g","h","i"]}}})",
        R"({"left":{"joints":{"names":["a",7,"c"],"positions":[1,2,3,"4",5,6,7,8]}}})",
        R"({"left":{"joints":[1,2,3]}})",
        R"({"left":"text","right":7,"timestamp":"5"})",
        R"({"left":{"orientation":{"x":1,"y":2,"z":3}}})",
        R"({"timestamp":1.9,"left":{"header":{"sec":12.7,"nanosec":999999999.9}}})",
        R"({"timestamp":-5,"left":{"header":{"sec":-1e300,"nanosec":-1}}})",
        R"({"timestamp":18446744073709551615,"right":{"header":{"sec":2147483648,"nanosec":9.3e18}}})",
        R"({"timestamp":123456789012345678901234567890})",
        R"({"timestamp":-9223372036854775809,"left":{"position":{"x":9007199254740993}}})",
        R"({"left":{"position":{"x":1e-400,"y":-1e-400,"z":4.9406564584124654e-324}}})",
        R"({"left":{"position":{"x":-0.0,"y":-0e0,"z":-0.000}}})",
        R"({"left":{"header":{"frame_id":"0123456789012345678901234567890123456789012345678901234567890123456789"}}})",
        // duplicates: the first occurrence counts, whatever its type
        R"({"timestamp":"x","timestamp":5,"left":{"position":{"x":1,"x":2}},"left":{"position":{"y":3}}})",
        // keys and texts with escapes, an escaped zero byte included
        R"({"\u0074imestamp":9,"left":{"header":{"frame_id":"a\u0000b\n\"\\\/\u00e9\ud83d\ude00"}}})",
        R"({"timestamp\u0000junk":11,"right":{"joints":{"names":["x\u0000y"]}}})",
        " \t\r\n{\"timestamp\":3} \n",
        "{\"left\":{\"header\":{\"frame_id\":\"\xc3\xa9\xe2\x82\xac\"}}}",
    };
    for (const char* text : texts) check_same(text);
}

// Texts where the DOM parser would read differently or refuse what cJSON
// accepts: each must reach cJSON, and the result must be cJSON's.
TEST(StateDecoderDifferential, TextsTheParsersReadDifferentlyGoToTheReference) {
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string texts[] = {
        R"({"left":{"position":{"x":-0,"y":1}}})",  // integer -0 keeps its sign in cJSON
        R"({"left":{"joints":{"positions":[-0]}}})",
        "{\"left\":{\"header\":{\"frame_id\":\"\xff\xfe\"}}}",      // not UTF-8
        "{\"left\":{\"header\":{\"frame_id\":\"\xc0\xaf\"}}}",      // overlong
        R"({"timestamp":1e400,"left":{"position":{"x":-1e999}}})",  // beyond double range
        R"({"timestamp":7,"left":{"joints":)" + deep + "}}",        // nesting deeper than the fast parser takes
        R"({"timestamp":8} trailing)",                              // cJSON ignores what follows the value
        "\x01{\"timestamp\":9}",                                    // cJSON skips any control byte as space
        R"({"timestamp":10.,"left":{"position":{"x":.5}}})",        // number forms only cJSON takes
        "{\"left\":{\"header\":{\"frame_id\":\"tab\there\"}}}",
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(check_same(text).fast_decided) << text;
    }
}

// Deterministic mutations of every seed text: tokens that exercise the
// parsers' differences spliced in, bytes replaced, ranges cut or repeated.
TEST(StateDecoderDifferential, MutatedTextsAgree) {
    std::vector<std::string> seeds = simulator_datagrams();
    seeds.push_back(two_arm_datagram());
    seeds.push_back(R"({"timestamp":"x","timestamp":5,"left":{"header":{"frame_id":"a\u0000b"}}})");
    const char* const tokens[] = {"-0",
                                  "-0.0",
                                  "1e400",
                                  "-1e-400",
                                  "\\u0000",
                                  "\\ud800",
                                  "\\udc00",
                                  "\\u00e9",
                                  "\xff",
                                  "\xc3",
                                  "\x01",
                                  " ",
                                  "{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  "\"",
                                  "null",
                                  "true",
                                  "\"timestamp\":",
                                  "\"left\":",
                                  "\"x\":",
                                  "123456789012345678901234",
                                  "0.000000000000000000000000000000000000000000000000000000000000000000001"};
    std::mt19937 random(20);
    int fast = 0;
    constexpr int kMutations = 60000;
    for (int i = 0; i < kMutations; ++i) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 4) {
                case 0:
                    text.insert(at, tokens[random() % (sizeof tokens / sizeof tokens[0])]);
                    break;
                case 1:
                    text[at] = static_cast<char>(random() % 256);
                    break;
                case 2:
                    text.erase(at, 1 + random() % 16);
                    break;
                default:
                    text.insert(at, text.substr(at, 1 + random() % 32));
                    break;
            }
        }
        fast += check_same(text, static_cast<uint32_t>(i)).fast_decided ? 1 : 0;
        if (HasFailure()) break;
    }
    // Most mutations still leave valid JSON the fast parser takes; if none
    // did, the comparison above would have tested only the reference.
    EXPECT_GT(fast, kMutations / 10);
}

}  // namespace
