// How the host names a message that failed, in the log line that says so.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <string>

#include "host/log/MessageSummary.h"

namespace {

namespace MessageSummary = kvz::host::MessageSummary;

struct SummaryCase {
    const char* name;
    std::string text;
    std::string summary;
    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
};

class MessageSummaryOf : public ::testing::TestWithParam<SummaryCase> {};

// Catches a summary that is given to messages without an api (so that lines about them change),
// shows members that are no text, loses the size, or shows a long member whole or cut inside a
// UTF-8 sequence.
TEST_P(MessageSummaryOf, NamesTheCommandAndItsSize) {
    const SummaryCase& c = GetParam();
    EXPECT_EQ(c.summary, MessageSummary::ofText(c.text));
}

const std::string kLong = std::string(63, 'a') + "\xC3\xA9" + "tail";

const SummaryCase kSummaryCases[] = {
    {"Command", R"({"api":"mrpAddRPRecord","mission_id":"7","message":{}})",
     R"( (api "mrpAddRPRecord", mission_id "7", 54 bytes))"},
    {"BusMessage", R"({"api":"mrpAddRPRecord","msg_id":42,"seq":"1"})",
     R"( (api "mrpAddRPRecord", msg_id "42", 46 bytes))"},
    {"NoApi", R"({"boom":true,"msg_id":"1"})", ""},
    {"ApiNotText", R"({"api":{"x":1},"msg_id":"1"})", R"( (msg_id "1", 28 bytes))"},
    {"NotJson", "bad", ""},
    {"Array", R"([{"api":"x"}])", ""},
    {"LongApiCutBeforeASequence", R"({"api":")" + kLong + R"("})",
     " (api \"" + std::string(63, 'a') + "...\", 79 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Messages, MessageSummaryOf, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
