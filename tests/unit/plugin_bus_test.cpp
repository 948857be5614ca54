// The host message-bus front end: envelope checks, error replies, log lines and what leaves
// pushMessage, without an RPC server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pluginmrp/PluginMissionReplay.h"
#include "support/LogCapture.h"

namespace {

using kvz::test_support::LogLine;
using kvz::test_support::pluginError;
using kvz::test_support::pluginWarning;

const std::string kGuid = "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}";

struct BusCase {
    const char* name;
    std::string message;
    std::vector<std::string> replies;
    std::vector<LogLine> log;
    friend void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }
};

// The reply envelope for an error text, in the library's key order.
std::string reply(const std::string& api, const std::string& msgId, const std::string& seq,
                  const std::string& text, const std::string& to) {
    return R"({"api":")" + api + R"(","data":{"msg":")" + text + R"("},"guid":")" + kGuid +
           R"(","msg_id":")" + msgId + R"(","seq":")" + seq + R"(","to":[")" + to + R"("]})";
}

// The log lines of an error reply: the two warnings, then the error.
std::vector<LogLine> replyLog(const std::string& api, const std::string& text, int line) {
    return {pluginWarning("to_take_api is: " + api, 254),
            pluginWarning(R"(return other server data is: {"msg":")" + text + R"("})", 255),
            pluginError(text, line)};
}

const std::string kToMissing = "to's  have no guid equal RoroviReduDazovuduvuvIriror";
const std::string kDataBad = "no data or data is not json object";

std::vector<BusCase> busCases() {
    const std::string head = R"({"guid":"S","api":"a","msg_id":"m","seq":"s")";
    return {
        {"NoGuid",
         R"({"api":"mrpAddRPRecord","msg_id":"m","seq":"s","to":[],"data":{}})",
         {},
         {pluginError("no from_guid", 299)}},
        {"NoApiEvenWithMsgIdAndSeq",
         R"({"guid":"S","msg_id":"m","seq":"s"})",
         {reply("", "", "", "no api to take", "S")},
         replyLog("", "no api to take", 312)},
        {"NoMsgId",
         R"({"guid":"S","api":"mrpAddRPRecord","seq":"s"})",
         {reply("mrpAddRPRecord", "", "", "no msg_id", "S")},
         replyLog("mrpAddRPRecord", "no msg_id", 326)},
        {"NoSeqNumericMsgId",
         R"({"guid":"S","api":"a","msg_id":42})",
         {reply("a", "42", "", "no seq", "S")},
         replyLog("a", "no seq", 339)},
        {"NoToNumericSeqAndGuid",
         R"({"guid":5,"api":"a","msg_id":"m","seq":7})",
         {reply("a", "m", "7", "no to", "5")},
         replyLog("a", "no to", 381)},
        {"ToIsPluginGuidAsString",
         head + R"(,"to":")" + kGuid + R"("})",
         {reply("a", "m", "s", "to is not array", "S")},
         replyLog("a", "to is not array", 371)},
        {"ToIsObject",
         head + R"(,"to":{}})",
         {reply("a", "m", "s", "to is not array", "S")},
         replyLog("a", "to is not array", 371)},
        {"ToHoldsLowerCaseGuid",
         head + R"(,"to":["{dcc1ba68-6c63-46eb-adef-7b05f95f2f30}"]})",
         {reply("a", "m", "s", kToMissing, "S")},
         replyLog("a", kToMissing, 360)},
        {"ToHoldsOthers",
         head + R"(,"to":["A","B",3]})",
         {reply("a", "m", "s", kToMissing, "S")},
         replyLog("a", kToMissing, 360)},
        {"EmptyToPassesNoData",
         head + R"(,"to":[]})",
         {reply("a", "m", "s", kDataBad, "S")},
         replyLog("a", kDataBad, 408)},
        {"GuidLastInToDataArray",
         head + R"(,"to":["A",")" + kGuid + R"("],"data":[]})",
         {reply("a", "m", "s", kDataBad, "S")},
         replyLog("a", kDataBad, 408)},
        {"DataString",
         head + R"(,"to":[")" + kGuid + R"(","B"],"data":"x"})",
         {reply("a", "m", "s", kDataBad, "S")},
         replyLog("a", kDataBad, 408)},
        {"OtherOperation",
         R"({"guid":"S","api":"mrpOpenReplay","msg_id":"m","seq":"s","to":[],"data":{}})",
         {reply("mrpOpenReplay", "m", "s", "have no api to match", "S")},
         {pluginError("have no api to match", 396),
          pluginWarning("to_take_api is: mrpOpenReplay", 254),
          pluginWarning(R"(return other server data is: {"msg":"have no api to match"})", 255)}},
        {"WrongCaseOperation",
         R"({"guid":"S","api":"mrpaddrprecord","msg_id":"m","seq":"s","to":[],"data":{}})",
         {reply("mrpaddrprecord", "m", "s", "have no api to match", "S")},
         {pluginError("have no api to match", 396),
          pluginWarning("to_take_api is: mrpaddrprecord", 254),
          pluginWarning(R"(return other server data is: {"msg":"have no api to match"})", 255)}},
        {"OwnGuidErrorIsNotAnswered",
         R"({"guid":")" + kGuid + R"("})",
         {},
         {pluginError("no api to take", 312)}},
        {"OwnGuidOtherOperationIsNotAnswered",
         R"({"guid":")" + kGuid + R"(","api":"x","msg_id":"m","seq":"s","to":[],"data":{}})",
         {},
         {pluginError("have no api to match", 396)}},
    };
}

class BusEnvelope : public ::testing::TestWithParam<BusCase> {
  protected:
    void SetUp() override {
        plugin->setMessageSender([this](std::string text) { sent.push_back(std::move(text)); });
    }
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
    std::vector<std::string> sent;
};

// Catches a wrong check order, wrong or non-compact reply text, numbers not turned into strings,
// a reply to the plugin's own GUID, and missing, extra or misnumbered log lines.
TEST_P(BusEnvelope, RepliesAndLogsExactly) {
    kvz::test_support::ScopedLogCapture log;
    plugin->pushMessage(GetParam().message);
    EXPECT_EQ(GetParam().replies, sent);
    EXPECT_EQ(GetParam().log, log.lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, BusEnvelope, ::testing::ValuesIn(busCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThrowingCase {
    const char* name;
    std::string message;
    friend void PrintTo(const ThrowingCase& c, std::ostream* os) { *os << c.name; }
};

class BusThrows : public ::testing::TestWithParam<ThrowingCase> {};

// Catches a handler that swallows malformed input, answers it, logs it, or overflows the stack
// on deeply nested input instead of raising the parser's exception.
TEST_P(BusThrows, LeavesPushMessageWithoutReplyOrLog) {
    auto plugin = kvz::PluginMissionReplay::createInstance();
    std::vector<std::string> sent;
    plugin->setMessageSender([&](std::string text) { sent.push_back(std::move(text)); });
    kvz::test_support::ScopedLogCapture log;
    EXPECT_ANY_THROW(plugin->pushMessage(GetParam().message));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusThrows,
    ::testing::Values(ThrowingCase{"NotJson", "guid=S"}, ThrowingCase{"Empty", ""},
                      ThrowingCase{"TopLevelArray", R"([{"guid":"S"}])"},
                      ThrowingCase{"NullGuid", R"({"guid":null})"},
                      ThrowingCase{"NullInTo", R"({"guid":"S","api":"a","msg_id":"m","seq":"s",)"
                                               R"("to":[null]})"},
                      ThrowingCase{"DeepNesting",
                                   R"({"guid":"S","data":)" + std::string(200000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a well-formed request that is answered, or that reaches no operation before start (the
// operation must fail with its own text, not "std::exception").
TEST(BusRequest, AddRecordBeforeStartFailsWithClientNull) {
    auto plugin = kvz::PluginMissionReplay::createInstance();
    std::vector<std::string> sent;
    plugin->setMessageSender([&](std::string text) { sent.push_back(std::move(text)); });
    kvz::test_support::ScopedLogCapture log;
    const std::string message = R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"m","seq":"s",)"
                                R"("to":[],"data":{"b":1,"a":2}})";
    try {
        plugin->pushMessage(message);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("rpc client is null", e.what());
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.lines().empty());
}

// Catches a handler that needs a message sender: without one the error is still logged, and
// nothing is sent or thrown.
TEST(BusRequest, ErrorWithoutSenderIsLoggedOnly) {
    auto plugin = kvz::PluginMissionReplay::createInstance();
    kvz::test_support::ScopedLogCapture log;
    EXPECT_NO_THROW(plugin->pushMessage(R"({"guid":"S"})"));
    EXPECT_EQ(replyLog("", "no api to take", 312), log.lines());
}

// Catches formatting of log texts that the logger does not admit: at a level below warning the
// handler writes nothing and still replies.
TEST(BusRequest, NothingIsLoggedBelowTheLoggersLevel) {
    auto plugin = kvz::PluginMissionReplay::createInstance();
    std::vector<std::string> sent;
    plugin->setMessageSender([&](std::string text) { sent.push_back(std::move(text)); });
    kvz::test_support::ScopedLogCapture log(Poco::Message::PRIO_FATAL);
    plugin->pushMessage(R"({"guid":"S"})");
    EXPECT_EQ(1u, sent.size());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
