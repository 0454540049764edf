// The command stream framer: where messages begin and end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "transport/stream_framer.h"

namespace {

std::vector<std::string> frame(const std::vector<std::string>& reads) {
    StreamFramer framer;
    std::vector<std::string> out;
    for (const std::string& read : reads) {
        framer.feed(
            read.data(), read.size(),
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

const std::string kReply = R"({"service":"left_enable_arm","success":true})";

const Case kCases[] = {
    {"two lines in one read", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
    {"carriage return stripped", {"{\"a\":1}\r\n"}, {"{\"a\":1}"}},
    {"whitespace around the object", {" \t{\"a\":1} \r\n"}, {"{\"a\":1}"}},
    {"empty lines skipped", {"\n\r\n\n{\"a\":1}\n\n"}, {"{\"a\":1}"}},
    {"object without line end",
     {"{\"service\":\"left_set_zero\",\"success\":true}"},
     {"{\"service\":\"left_set_zero\",\"success\":true}"}},
    {"nested object without line end arrives whole", {kNested}, {kNested}},
    {"nested object split at every brace",
     {kNested.substr(0, 40), kNested.substr(40, 20), kNested.substr(60)},
     {kNested}},
    {"objects without line ends in separate reads", {"{\"a\":1}", " {\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}},
    {"object after one that ended a read, once lines have ended", {"\n{\"a\":1}", kReply}, {"{\"a\":1}"}},
    {"reply whose line end comes later", {"\n" + kReply, " \r", "\n" + kReply + "\n"}, {kReply, kReply}},
    {"braces inside strings do not count", {R"({"name":"a}b{c","q":"\"}"})"}, {R"({"name":"a}b{c","q":"\"}"})"}},
    {"escaped backslash before a quote", {R"({"p":"C:\\"})"}, {R"({"p":"C:\\"})"}},
    {"junk line dropped, next line whole", {"garbage \"x\n{\"a\":1}\n"}, {"{\"a\":1}"}},
    {"unfinished line held for the next read", {"{\"a\":", "1}\n"}, {"{\"a\":1}"}},
    {"line end inside an object drops it", {"{\"a\":\n1}\n{\"b\":2}\n"}, {"{\"b\":2}"}},
    // A line that is not one object is dropped whole: no fragment of it,
    // however reply-shaped, is a message.
    {"reply inside the padding of an over-long message",
     {"{\"pad\":\"" + std::string(11000, 'x') + "\",\"tail\":" + kReply + "}\n"},
     {}},
    {"reply inside an array", {"[" + kReply + "]\n"}, {}},
    {"reply after a label", {"reply: " + kReply + "\n"}, {}},
    {"reply after a number", {"5 " + kReply + "\n"}, {}},
    {"reply after another object", {"{\"a\":1} " + kReply + "\n"}, {}},
    {"reply after another object in the same read, no line end", {"{\"a\":1}" + kReply}, {}},
    {"reply after a stray closing brace", {"}" + kReply + "\n"}, {}},
    {"reply inside a string of an unfinished object", {"{\"s\":\"" + kReply, "\"\n"}, {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FramerCases : public ::testing::TestWithParam<Case> {};

TEST_P(FramerCases, CutsMessages) { EXPECT_EQ(frame(GetParam().reads), GetParam().messages); }

INSTANTIATE_TEST_SUITE_P(Stream, FramerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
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

// However the stream is split, once it has shown a line end a reply glued
// after something else on its line is never a message: a read that ends on a
// complete object files that object, but the rest of its line must then be
// whitespace.  Byte by byte, as a controller with Nagle on may deliver it.
TEST(Framer, NoSplitTakesAGluedReply) {
    const std::string glued = R"({"service":"left_glued","success":true})";
    const std::string lines = "{\"a\":1} " + glued + "\n{\"a\":1}" + glued + "\r\n[" + glued + "]\n" + kReply + " x " +
                              glued + "\n" + kReply + "\n";
    const auto has_glued = [&](const std::vector<std::string>& messages) {
        for (const std::string& message : messages)
            if (message.find("left_glued") != std::string::npos) return true;
        return false;
    };
    const std::string stream = kReply + "\n" + lines;
    ASSERT_EQ(frame({stream}).back(), kReply);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_FALSE(has_glued(frame({stream.substr(0, cut), stream.substr(cut)}))) << "cut at " << cut;
    }
    std::vector<std::string> bytes{"\n"};
    for (char c : lines) bytes.emplace_back(1, c);
    const std::vector<std::string> bytewise = frame(bytes);
    EXPECT_FALSE(has_glued(bytewise));
    EXPECT_EQ(bytewise.back(), kReply);
}

TEST(Framer, MessageLongerThanASlotIsDroppedWholeAndReceptionContinues) {
    const std::string huge = "{\"service\":\"x\",\"data\":\"" + std::string(20000, 'a') + "\"}";
    EXPECT_EQ(frame({huge, "\n{\"b\":2}\n"}), (std::vector<std::string>{"{\"b\":2}"}));
    EXPECT_EQ(frame({std::string(30000, 'z') + "\n{\"b\":2}\n"}), (std::vector<std::string>{"{\"b\":2}"}));
}

// Junk of lengths around a slot's payload, and an object start that never
// closes, last only to their line end: the reply on the next line arrives
// whole, while one glued after them on the same line is dropped with them.
TEST(Framer, JunkLastsToItsLineEnd) {
    for (size_t junk : {size_t{2048}, StreamFramer::kMaxMessage, StreamFramer::kMaxMessage + 1, size_t{20000}}) {
        for (const std::string& start : {std::string(junk, 'x'), "{" + std::string(junk, 'x')}) {
            EXPECT_EQ(frame({start + "\n" + kReply + "\n"}), std::vector<std::string>{kReply}) << junk;
            EXPECT_EQ(frame({start, kReply + "\n"}), std::vector<std::string>{}) << junk;
        }
    }
}

// Open braces are counted only while the message they open fits a slot: a
// run of them far longer than that (2^31 of them overflowed the count once)
// is dropped, and the reply on the next line is framed.
TEST(Framer, BraceRunLongerThanASlotIsDroppedAndTheNextLineFramed) {
    const std::string run(3 * StreamFramer::kMaxMessage, '{');
    EXPECT_EQ(frame({run, std::string(StreamFramer::kMaxMessage, 'x'), "\n" + kReply}),
              std::vector<std::string>{kReply});
}

// The run that once overflowed the count, fed for real: 2^31 + 16 braces
// without a line end, then a reply on the next line.  Undefined behaviour
// sanitizers see any overflow; the reply must still be framed.  It takes
// seconds (minutes under sanitizers), so it runs with the long runs only.
TEST(Framer, TwoToTheThirtyOneBracesThenAReply) {
    if (std::getenv("ZELTO_STRESS_SECONDS") == nullptr) GTEST_SKIP() << "set ZELTO_STRESS_SECONDS to run it";
    StreamFramer framer;
    std::vector<std::string> out;
    const auto sink = [](void* context, const char* message, size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(message, length);
    };
    const std::string chunk(size_t{1} << 26, '{');
    for (int i = 0; i < 32; ++i) framer.feed(chunk.data(), chunk.size(), sink, &out);
    const std::string tail = std::string(16, '{') + std::string(StreamFramer::kMaxMessage, 'x') + "\n" + kReply;
    framer.feed(tail.data(), tail.size(), sink, &out);
    EXPECT_EQ(out, std::vector<std::string>{kReply});
    EXPECT_EQ(framer.held(), 0u);
}

TEST(Framer, LongestMessageThatFitsASlotIsKept) {
    const std::string body = "{\"d\":\"" + std::string(StreamFramer::kMaxMessage - 8, 'a') + "\"}";
    ASSERT_EQ(body.size(), StreamFramer::kMaxMessage);
    EXPECT_EQ(frame({body}), (std::vector<std::string>{body}));
}

}  // namespace
