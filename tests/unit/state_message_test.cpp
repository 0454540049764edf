// Decoding of state datagrams: every member rule, conversions at their
// limits, and hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "zelto_api.h"

namespace {

// A record in which every field holds a recognisable previous value, so a
// field the decoder should leave alone shows when it was touched.
zelto_full_state_t previous_state() {
    zelto_full_state_t state;
    // Clearing the whole record first gives defined values to padding and to the bytes behind each
    // text, because the tests compare records byte by byte with memcmp.
    std::memset(&state, 0, sizeof state);
    zelto_arm_state_t* arms[] = {&state.left, &state.right};
    for (int a = 0; a < 2; ++a) {
        zelto_arm_state_t& arm = *arms[a];
        // Each number tells where it came from: the side gives the hundreds and the array the
        // tens. Left efforts[3] is 123 and right velocities[2] is 212, so a value written to the
        // wrong arm or array is easy to trace. Seven joints fit within a step of ten.
        const double base = a == 0 ? 100 : 200;
        for (int i = 0; i < ZELTO_JOINTS_PER_ARM; ++i) {
            std::snprintf(arm.names[i], sizeof arm.names[i], "old%d_%d", a, i);
            arm.positions[i] = base + i;
            arm.velocities[i] = base + 10 + i;
            arm.efforts[i] = base + 20 + i;
            arm.temperatures[i] = base + 30 + i;
        }
        // The seconds start out negative, -5 and -6, so they also differ from every value that the
        // cases store in them.
        arm.header.sec = -5 - a;
        arm.header.nanosec = 6 + a;
        std::snprintf(arm.header.frame_id, sizeof arm.header.frame_id, "old_frame_%d", a);
        arm.position = {base + 40, base + 41, base + 42};
        arm.euler = {base + 50, base + 51, base + 52};
        arm.orientation = {base + 60, base + 61, base + 62, base + 63};
    }
    state.timestamp = 777;
    // The reserved bytes get a pattern and not zeros, so a decoder that cleared them would be
    // noticed.
    for (int i = 0; i < 16; ++i) state.reserved[i] = static_cast<uint8_t>(0xA0 + i);
    return state;
}

// Names every field that differs, so a failing case says what went wrong.
std::string differences(const zelto_full_state_t& got, const zelto_full_state_t& want) {
    // The result is empty when no difference is found, which is what the callers compare against.
    // Otherwise it lists each differing field with its side and, for most fields, the value found
    // and the value wanted.
    std::ostringstream out;
    auto arm_diff = [&out](const char* side, const zelto_arm_state_t& g, const zelto_arm_state_t& w) {
        for (int i = 0; i < ZELTO_JOINTS_PER_ARM; ++i) {
            // The comparison covers the full field, including bytes behind the terminator. Two
            // names that differ only there are reported with the same visible text. strnlen keeps
            // the printing inside the field even if a decoder left no terminator.
            if (std::memcmp(g.names[i], w.names[i], sizeof g.names[i]) != 0) {
                out << side << ".names[" << i << "]='" << std::string(g.names[i], strnlen(g.names[i], 32)) << "' want '"
                    << std::string(w.names[i], strnlen(w.names[i], 32)) << "' ";
            }
            const struct {
                const char* name;
                double got, want;
            } joints[] = {{"positions", g.positions[i], w.positions[i]},
                          {"velocities", g.velocities[i], w.velocities[i]},
                          {"efforts", g.efforts[i], w.efforts[i]},
                          {"temperatures", g.temperatures[i], w.temperatures[i]}};
            for (const auto& j : joints) {
                // Bytes are compared instead of values, so 0 and -0 count as different and a NaN
                // equals an identical NaN. The stream prints about six digits, so a very small
                // difference can show two equal numbers.
                if (std::memcmp(&j.got, &j.want, sizeof j.got) != 0) {
                    out << side << "." << j.name << "[" << i << "]=" << j.got << " want " << j.want << " ";
                }
            }
        }
        if (g.header.sec != w.header.sec) out << side << ".sec=" << g.header.sec << " want " << w.header.sec << " ";
        if (g.header.nanosec != w.header.nanosec) {
            out << side << ".nanosec=" << g.header.nanosec << " want " << w.header.nanosec << " ";
        }
        if (std::memcmp(g.header.frame_id, w.header.frame_id, sizeof g.header.frame_id) != 0) {
            out << side << ".frame_id='" << std::string(g.header.frame_id, strnlen(g.header.frame_id, 64)) << "' want '"
                << std::string(w.header.frame_id, strnlen(w.header.frame_id, 64)) << "' ";
        }
        // The pose groups are compared as a whole and reported by name only, so the message does
        // not say which component differs.
        if (std::memcmp(&g.position, &w.position, sizeof g.position) != 0) out << side << ".position ";
        if (std::memcmp(&g.euler, &w.euler, sizeof g.euler) != 0) out << side << ".euler ";
        if (std::memcmp(&g.orientation, &w.orientation, sizeof g.orientation) != 0) out << side << ".orientation ";
    };
    arm_diff("left", got.left, want.left);
    arm_diff("right", got.right, want.right);
    if (got.timestamp != want.timestamp) out << "timestamp=" << got.timestamp << " want " << want.timestamp << " ";
    if (std::memcmp(got.reserved, want.reserved, sizeof got.reserved) != 0) out << "reserved ";
    return out.str();
}

// The text must be shorter than capacity, since nothing here checks it and the terminator comes
// from the clearing. A text of 31 characters in a 32-byte field leaves exactly one zero. The zero
// tail is part of the expectation: storing "b" over "old0_1" must not leave "ld0_1" behind.
void set_text(char* field, size_t capacity, const std::string& text) {
    std::memset(field, 0, capacity);
    std::memcpy(field, text.data(), text.size());
}

// A case describes its outcome as edits to the previous state, so whatever expect does not mention
// is required to stay unchanged.
struct StateCase {
    const char* label;
    std::string json;
    bool result;
    std::function<void(zelto_full_state_t&)> expect;  // applied to the previous state
};

// GoogleTest finds this function through the type's namespace and uses it when it prints a
// parameter; without it the report would show the raw bytes of the object.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.label; }

// Serves two kinds of case: texts that are rejected, and texts that are accepted but carry nothing
// usable.
void no_change(zelto_full_state_t&) {}

// TEST_P needs a class of this form. It has no state of its own, and both suites of cases below
// run through its one test body.
class StateDecode : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateDecode, ChangesExactlyTheFieldsTheMessageCarries) {
    const StateCase& c = GetParam();
    zelto_full_state_t state = previous_state();
    zelto_full_state_t want = previous_state();
    // Both records start out identical and only this one is edited by the case, so the comparison
    // shows changes that are missing as well as changes that should not have happened.
    c.expect(want);
    EXPECT_EQ(zelto_parse_state_json(c.json.c_str(), &state), c.result);
    // This check comes before the byte comparison because it names the fields, while the later one
    // only says that something differs.
    EXPECT_EQ(differences(state, want), "");
    // Every byte, the rest of each text field and the reserved bytes included.
    EXPECT_EQ(std::memcmp(&state, &want, sizeof state), 0);
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Both texts are longer than their target: 100 characters for the 64-byte frame_id and 40 for a
// 32-byte joint name.
const std::string kLong100 = repeat('f', 100);
const std::string kLong40 = repeat('n', 40);

// The adjacent literals join into one text. The empty pieces matter: "names":[] and "right":{}
// change nothing, while the empty frame_id is a real string and clears the old one. The test that
// cuts a datagram short uses this text too.
const char kExample[] =
    R"({"timestamp":42,"left":{"header":{"sec":42,"nanosec":500,"frame_id":""},"joints":{"names":[],)"
    R"("positions":[0,0.1,0,1.2,0,0.3,0],"velocities":[0,0,0,0,0,0,0],"efforts":[0.5,1.5,0.2,0.8,0.1,0.1,0],)"
    R"("temperatures":[31,32,30,33,29,30,28]},"position":{"x":0.4,"y":0.2,"z":0.3},"euler":{"x":3.14,"y":0,"z":0},)"
    R"("orientation":{"x":1,"y":0,"z":0,"w":0}},"right":{}})";

// The cases share one rule: the result is false only when the text does not parse. Members that
// are unknown, missing or of the wrong type are skipped without affecting the result or their
// neighbours, so a bare 5 returns true and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    MemberRules, StateDecode,
    ::testing::Values(
        StateCase{"empty object", "{}", true, no_change}, StateCase{"not JSON", "{\"timestamp\":1", false, no_change},
        StateCase{"empty text", "", false, no_change}, StateCase{"JSON but not an object", "[1,2,3]", true, no_change},
        StateCase{"bare number", "5", true, no_change},
        StateCase{"full example", kExample, true,
                  [](zelto_full_state_t& s) {
                      s.timestamp = 42;
                      // Initialising the array from "" zeroes all of frame_id, so nothing of the
                      // old text may remain behind the terminator.
                      s.left.header = {42, 500, ""};
                      const double pos[] = {0, 0.1, 0, 1.2, 0, 0.3, 0};
                      const double eff[] = {0.5, 1.5, 0.2, 0.8, 0.1, 0.1, 0};
                      const double tmp[] = {31, 32, 30, 33, 29, 30, 28};
                      // No name is set here, because the message carries an empty list and the old
                      // names have to survive.
                      for (int i = 0; i < 7; ++i) {
                          s.left.positions[i] = pos[i];
                          s.left.velocities[i] = 0;
                          s.left.efforts[i] = eff[i];
                          s.left.temperatures[i] = tmp[i];
                      }
                      s.left.position = {0.4, 0.2, 0.3};
                      s.left.euler = {3.14, 0, 0};
                      s.left.orientation = {1, 0, 0, 0};
                  }},
        StateCase{"each joint array to its own field",
                  R"({"right":{"joints":{"positions":[1],"velocities":[2],"efforts":[3],"temperatures":[4]}}})", true,
                  [](zelto_full_state_t& s) {
                      // Four different numbers make a mix-up of the arrays visible. Only index 0
                      // changes, since each list has one entry.
                      s.right.positions[0] = 1;
                      s.right.velocities[0] = 2;
                      s.right.efforts[0] = 3;
                      s.right.temperatures[0] = 4;
                  }},
        StateCase{"only right", R"({"right":{"position":{"x":1,"y":2,"z":3}}})", true,
                  [](zelto_full_state_t& s) {
                      s.right.position = {1, 2, 3};
                  }},
        StateCase{"nine names keep seven", R"({"left":{"joints":{"names":["a","b","c","d","e","f","g","h","i"]}}})",
                  true,
                  [](zelto_full_state_t& s) {
                      // The seven fields take "a" to "g"; "h" and "i" have no place and are
                      // dropped without failing the message.
                      for (int i = 0; i < 7; ++i) set_text(s.left.names[i], 32, std::string(1, char('a' + i)));
                  }},
        StateCase{"three names", R"({"left":{"joints":{"names":["a","b","c"]}}})", true,
                  [](zelto_full_state_t& s) {
                      // A short list does not clear the rest: names 3 to 6 keep their old texts.
                      for (int i = 0; i < 3; ++i) set_text(s.left.names[i], 32, std::string(1, char('a' + i)));
                  }},
        StateCase{"names of wrong types", R"({"left":{"joints":{"names":[1,"b",null,["x"],"",{"n":"x"},true]}}})", true,
                  [](zelto_full_state_t& s) {
                      // Names keep their index when others are skipped, so "b" lands at 1 and the
                      // empty string clears 4. The number, null, array, object and true leave the
                      // old names at 0, 2, 3, 5 and 6.
                      set_text(s.left.names[1], 32, "b");
                      set_text(s.left.names[4], 32, "");
                  }},
        StateCase{"long name keeps 31", R"({"left":{"joints":{"names":[")" + kLong40 + R"("]}}})", true,
                  [](zelto_full_state_t& s) { set_text(s.left.names[0], 32, repeat('n', 31)); }},
        StateCase{"name of exactly 31", R"({"left":{"joints":{"names":[")" + repeat('m', 31) + R"("]}}})", true,
                  [](zelto_full_state_t& s) { set_text(s.left.names[0], 32, repeat('m', 31)); }},
        StateCase{"fourth position a string", R"({"left":{"joints":{"positions":[1,2,3,"4",5,6,7]}}})", true,
                  [](zelto_full_state_t& s) {
                      // The 0 at index 3 only fills the gap and is never stored: the loop skips
                      // that index, so the old 103 is still expected there.
                      const double v[] = {1, 2, 3, 0, 5, 6, 7};
                      for (int i = 0; i < 7; ++i) {
                          if (i != 3) s.left.positions[i] = v[i];
                      }
                  }},
        StateCase{"positions beyond seven ignored", R"({"left":{"joints":{"positions":[1,2,3,4,5,6,7,8,9]}}})", true,
                  [](zelto_full_state_t& s) {
                      for (int i = 0; i < 7; ++i) s.left.positions[i] = i + 1;
                  }},
        StateCase{"positions as an object", R"({"left":{"joints":{"positions":{"0":1}}}})", true, no_change},
        StateCase{"joints as an array", R"({"left":{"joints":[{"positions":[1,2,3]}]}})", true, no_change},
        StateCase{"frame_id of 100 keeps 63", R"({"right":{"header":{"frame_id":")" + kLong100 + R"("}}})", true,
                  [](zelto_full_state_t& s) { set_text(s.right.header.frame_id, 64, repeat('f', 63)); }},
        StateCase{"header as an array", R"({"left":{"header":[{"sec":1}]}})", true, no_change},
        StateCase{"header of wrong types", R"({"left":{"header":{"sec":"1","nanosec":true,"frame_id":5}}})", true,
                  no_change},
        StateCase{"orientation without w", R"({"left":{"orientation":{"x":9,"y":8,"z":7}}})", true,
                  [](zelto_full_state_t& s) {
                      // The old w is read before the assignment takes place, so x, y and z become
                      // 9, 8 and 7 while w stays 163.
                      s.left.orientation = {9, 8, 7, s.left.orientation.w};
                  }},
        StateCase{"pose containers not objects", R"({"left":{"position":[1,2,3],"euler":5,"orientation":"q"}})", true,
                  no_change},
        StateCase{"left a string", R"({"left":"arm","right":{"header":{"sec":3}}})", true,
                  [](zelto_full_state_t& s) { s.right.header.sec = 3; }},
        StateCase{"keys are case-sensitive", R"({"Timestamp":1,"LEFT":{"header":{"sec":1}}})", true, no_change},
        StateCase{"first of a repeated key counts", R"({"timestamp":1,"timestamp":2})", true,
                  [](zelto_full_state_t& s) { s.timestamp = 1; }}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and requires them
        // to be unique within a suite. A label like "not JSON" becomes "not_JSON", so two labels
        // that differ only in punctuation of equal length would clash.
        std::string name;
        // The cast is needed because isalnum is undefined for negative values other than EOF,
        // which a plain char can hold.
        for (char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// The number is given as text and pasted into the JSON, so forms such as 1e400 reach the parser as
// written. 13835058055282163712 is 1.5 times 2^63, too large for a signed 64-bit integer, so it
// shows that the conversion uses the full unsigned range.
StateCase timestamp_case(const char* label, const char* number, uint64_t stored) {
    return {label, std::string(R"({"timestamp":)") + number + "}", true,
            [stored](zelto_full_state_t& s) { s.timestamp = stored; }};
}

// A signed 64-bit parameter can hold the results for both fields, from INT32_MIN for sec up to
// 4294967295 for nanosec.
StateCase header_case(const char* label, const char* member, const char* number, int64_t stored) {
    // The lambda runs long after this function has returned, so it keeps its own copy of the key
    // and of the number.
    const std::string key = member;
    return {label, R"({"left":{"header":{")" + key + R"(":)" + number + "}}}", true,
            [key, stored](zelto_full_state_t& s) {
                if (key == "sec") {
                    s.left.header.sec = static_cast<int32_t>(stored);
                } else {
                    // The two fields follow different rules: sec saturates at the 32-bit limits,
                    // while nanosec keeps the low 32 bits of a 64-bit value. 4294967301 is 2^32 +
                    // 5 and gives 5, and -1 gives 4294967295. 1e19 is first limited to the largest
                    // 64-bit value, whose low bits are all ones, and -1e19 to the smallest, whose
                    // low bits are 0.
                    s.left.header.nanosec = static_cast<uint32_t>(stored);
                }
            }};
}

// Truncation toward zero, and the defined results beyond each range:
// integer fields saturate, negative timestamps store 0, inf behaves as huge.
INSTANTIATE_TEST_SUITE_P(
    Conversions, StateDecode,
    ::testing::Values(timestamp_case("timestamp 1.9", "1.9", 1), timestamp_case("timestamp 0", "0", 0),
                      StateCase{"timestamp a string", R"({"timestamp":"5"})", true, no_change},
                      timestamp_case("timestamp 2^63 as unsigned", "9223372036854775808", 9223372036854775808ull),
                      timestamp_case("timestamp 1.5 * 2^63", "13835058055282163712", 13835058055282163712ull),
                      timestamp_case("timestamp 2^64 saturates", "18446744073709551616", UINT64_MAX),
                      timestamp_case("timestamp infinite saturates", "1e400", UINT64_MAX),
                      timestamp_case("timestamp -0.5 is 0", "-0.5", 0),
                      timestamp_case("timestamp negative is 0", "-5", 0),
                      timestamp_case("timestamp minus infinity is 0", "-1e400", 0),
                      header_case("sec 12.7", "sec", "12.7", 12), header_case("sec -12.7", "sec", "-12.7", -12),
                      header_case("sec int32 max", "sec", "2147483647", INT32_MAX),
                      header_case("sec int32 min", "sec", "-2147483648", INT32_MIN),
                      header_case("sec above range saturates", "sec", "3e9", INT32_MAX),
                      header_case("sec below range saturates", "sec", "-2147483648.9", INT32_MIN),
                      header_case("sec far below saturates", "sec", "-1e400", INT32_MIN),
                      header_case("nanosec 999999999.9", "nanosec", "999999999.9", 999999999),
                      header_case("nanosec keeps low 32 bits", "nanosec", "4294967301", 5),
                      header_case("nanosec -1 wraps", "nanosec", "-1", 4294967295),
                      header_case("nanosec -0.9 is 0", "nanosec", "-0.9", 0),
                      header_case("nanosec beyond int64 saturates", "nanosec", "1e19", 0xFFFFFFFFu),
                      header_case("nanosec below int64 saturates", "nanosec", "-1e19", 0)),
    [](const ::testing::TestParamInfo<StateCase>& info) {
        std::string name;
        // A minus sign or a decimal point turns into an underscore, so "sec -12.7" becomes
        // "sec__12_7" and stays distinct from "sec_12_7".
        for (char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(StateDecodeArguments, NullAndNonObjectsAreRefused) {
    zelto_full_state_t state = previous_state();
    EXPECT_FALSE(zelto_parse_state_json(nullptr, &state));
    EXPECT_FALSE(zelto_parse_state_json("{}", nullptr));

    cJSON* object = cJSON_Parse(R"({"header":{"sec":9}})");
    // The array wraps a usable arm object, yet it must be refused. This is stricter than
    // zelto_parse_state_json, which returns true for a top-level array and ignores its content.
    cJSON* array = cJSON_Parse(R"([{"header":{"sec":9}}])");
    EXPECT_FALSE(zelto_parse_arm_state(nullptr, &state.left));
    EXPECT_FALSE(zelto_parse_arm_state(array, &state.left));
    EXPECT_FALSE(zelto_parse_arm_state(object, nullptr));
    // One comparison covers all the refused calls above, since none of them may have written to
    // the record.
    EXPECT_EQ(differences(state, previous_state()), "");

    // The same object that was refused together with a null target is accepted with a real one, so
    // the earlier refusal was due to the target alone.
    EXPECT_TRUE(zelto_parse_arm_state(object, &state.left));
    EXPECT_EQ(state.left.header.sec, 9);
    // The item stays the caller's and intact.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(object, "header"), "sec")->valuedouble,
              9);
    // The decoder does not take over the items passed to it, so the test releases both trees, the
    // refused array included.
    cJSON_Delete(object);
    cJSON_Delete(array);
}

// ------------------------------------------------------------ hostile input

TEST(StateDecodeHostile, NestingBeyondTheParserLimitIsRejected) {
    // cJSON gives up at a fixed nesting depth, 1000 levels by default, so 100000 brackets are
    // refused before recursion can use up the stack. The valid timestamp ahead of them must not be
    // stored either: the text has to parse completely before any field is written.
    const size_t depth = 100000;
    const std::string json = R"({"timestamp":5,"left":)" + repeat('[', depth) + repeat(']', depth) + "}";
    zelto_full_state_t state = previous_state();
    EXPECT_FALSE(zelto_parse_state_json(json.c_str(), &state));
    EXPECT_EQ(differences(state, previous_state()), "");
}

TEST(StateDecodeHostile, DeepButParsableNestingIsSkipped) {
    // 500 levels stay below cJSON's default limit, so this text does parse. The same chain is
    // placed under the unknown key "extra" and as the right arm itself, where "joints" holds only
    // another "joints" and no array to read.
    std::string nested;
    for (int i = 0; i < 500; ++i) nested += R"({"joints":)";
    nested += "1";
    for (int i = 0; i < 500; ++i) nested += "}";
    const std::string json = R"({"left":{"extra":)" + nested + R"(,"header":{"sec":4}},"right":)" + nested + "}";
    zelto_full_state_t state = previous_state();
    zelto_full_state_t want = previous_state();
    // The header follows the deep member, so this value arrives only if the decoder carries on
    // after skipping it.
    want.left.header.sec = 4;
    EXPECT_TRUE(zelto_parse_state_json(json.c_str(), &state));
    EXPECT_EQ(differences(state, want), "");
}

TEST(StateDecodeHostile, HugeArraysContributeTheirFirstSeven) {
    // Each entry is added with a comma behind it, and the last comma is later overwritten by the
    // closing bracket, which leaves valid JSON.
    std::string positions = "[";
    std::string names = "[";
    for (int i = 0; i < 200000; ++i) {
        positions += std::to_string(i) + ",";
        names += "\"j" + std::to_string(i) + "\",";
    }
    positions.back() = ']';
    names.back() = ']';
    const std::string json = R"({"right":{"joints":{"positions":)" + positions + R"(,"names":)" + names + "}}}";
    zelto_full_state_t state = previous_state();
    zelto_full_state_t want = previous_state();
    for (int i = 0; i < 7; ++i) {
        // Position i holds the number i and name i the text "j" plus i, so entries taken from
        // anywhere but the start of the lists would be noticed.
        want.right.positions[i] = i;
        set_text(want.right.names[i], 32, "j" + std::to_string(i));
    }
    EXPECT_TRUE(zelto_parse_state_json(json.c_str(), &state));
    EXPECT_EQ(differences(state, want), "");
}

// The outermost brace closes only with the last character, so every shorter piece is incomplete
// JSON. The loop runs from the empty text up to one character short of the full one.
TEST(StateDecodeHostile, EveryCutOfADatagramIsRejectedUntouched) {
    const std::string full = kExample;
    for (size_t length = 0; length < full.size(); ++length) {
        // A fresh record for each cut keeps a change made by one length from being blamed on the
        // next.
        zelto_full_state_t state = previous_state();
        EXPECT_FALSE(zelto_parse_state_json(full.substr(0, length).c_str(), &state)) << "cut at " << length;
        ASSERT_EQ(differences(state, previous_state()), "") << "cut at " << length;
    }
}

// Random mixtures of JSON tokens and member names: never a crash, and a text
// that does not parse leaves the record alone.
TEST(StateDecodeHostile, GarbageNeverCrashesAndRejectedTextChangesNothing) {
    // The single quote mark opens a string that can swallow the tokens after it. The entry with
    // the doubled backslash puts the six characters of a JSON escape into the text, and "\xff" is
    // a byte that is not valid UTF-8.
    const char* const tokens[] = {"{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  "\"",
                                  "\"left\"",
                                  "\"right\"",
                                  "\"joints\"",
                                  "\"names\"",
                                  "\"positions\"",
                                  "\"header\"",
                                  "\"sec\"",
                                  "\"frame_id\"",
                                  "\"timestamp\"",
                                  "1e400",
                                  "-1",
                                  "0.5",
                                  "null",
                                  "true",
                                  "\"x\"",
                                  "\\u0000",
                                  "\xff",
                                  " "};
    const size_t token_count = sizeof tokens / sizeof tokens[0];
    // A fixed start value makes each run produce the same texts, so a failure can be repeated. It
    // must not be zero, because the shifts and exclusive-ors below would then return zero for
    // ever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // A text has 0 to 39 tokens; with none it is empty and belongs to the rejected ones.
        const size_t pieces = next() % 40;
        for (size_t i = 0; i < pieces; ++i) text += tokens[next() % token_count];
        zelto_full_state_t state = previous_state();
        // An accepted text may change any field it names, so there is no fixed expectation for it
        // beyond the reserved bytes. A rejected one must leave the whole record as it was.
        if (zelto_parse_state_json(text.c_str(), &state)) {
            ++accepted;
        } else {
            ASSERT_EQ(differences(state, previous_state()), "") << text;
        }
        // This holds on both paths, because no member of a message is stored in the reserved
        // bytes.
        EXPECT_EQ(std::memcmp(state.reserved, previous_state().reserved, sizeof state.reserved), 0) << text;
    }
    // The mixture does produce valid messages too, so both paths ran.
    EXPECT_GT(accepted, 0);
}

}  // namespace
