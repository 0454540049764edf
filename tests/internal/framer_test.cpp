// The command stream framer: where messages begin and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/stream_framer.h"

namespace {

std::vector<std::string> frame(const std::vector<std::string>& reads) {
    StreamFramer framer;
    std::vector<std::string> out;
    for (const std::string& read : reads) {
        framer.feed(read.data(), read.size(),
                    [](void* context, const char* message, size_t length) {
                        static_cast<std::vector<std::string>*>(context)->emplace_back(message, length);
                    },
                    &out);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
};

const std::string kNested = R"({"service":"left_fk","success":true,"position":{"x":1,"y":2,"z":3}})";

const Case kCases[] = {
    {"two lines in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
    {"carriage return stripped", {"{\"a\":1}\r\n"}, {"{\"a\":1}"}},
    {"empty lines skipped", {"\n\r\n\n{\"a\":1}\n\n"}, {"{\"a\":1}"}},
    {"object without line end", {"{\"service\":\"left_set_zero\",\"success\":true}"},
     {"{\"service\":\"left_set_zero\",\"success\":true}"}},
    {"nested object without line end arrives whole", {kNested}, {kNested}},
    {"nested object split at every brace", {kNested.substr(0, 40), kNested.substr(40, 20), kNested.substr(60)}, {kNested}},
    {"braces inside strings do not count", {R"({"name":"a}b{c","q":"\"}"})"}, {R"({"name":"a}b{c","q":"\"}"})"}},
    {"escaped backslash before a quote", {R"({"p":"C:\\"})"}, {R"({"p":"C:\\"})"}},
    {"line without braces is a message", {"garbage\n{\"a\":1}\n"}, {"garbage", "{\"a\":1}"}},
    {"stray closing brace ends junk", {"}{\"a\":1}"}, {"}", "{\"a\":1}"}},
    {"unfinished line held for the next read", {"{\"a\":", "1}\n"}, {"{\"a\":1}"}},
};

class FramerCases : public ::testing::TestWithParam<Case> {};

TEST_P(FramerCases, CutsMessages) { EXPECT_EQ(frame(GetParam().reads), GetParam().messages); }

INSTANTIATE_TEST_SUITE_P(Stream, FramerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(Framer, SplitAnywhereGivesTheSameMessages) {
    const std::string stream = kNested + "\r\n{\"service\":\"x\",\"s\":\"}{\\\"\"}\n" + kNested;
    const std::vector<std::string> whole = frame({stream});
    ASSERT_EQ(whole.size(), 3u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(frame({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
    }
}

TEST(Framer, MessageLongerThanASlotIsDroppedWholeAndReceptionContinues) {
    const std::string huge = "{\"service\":\"x\",\"data\":\"" + std::string(20000, 'a') + "\"}";
    EXPECT_EQ(frame({huge, "{\"b\":2}\n"}), (std::vector<std::string>{"{\"b\":2}"}));
    EXPECT_EQ(frame({std::string(30000, 'z') + "\n{\"b\":2}\n"}), (std::vector<std::string>{"{\"b\":2}"}));
}

TEST(Framer, LongestMessageThatFitsASlotIsKept) {
    const std::string body = "{\"d\":\"" + std::string(StreamFramer::kMaxMessage - 8, 'a') + "\"}";
    ASSERT_EQ(body.size(), StreamFramer::kMaxMessage);
    EXPECT_EQ(frame({body}), (std::vector<std::string>{body}));
}

}  // namespace
