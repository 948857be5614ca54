// The MQTT front end without an RPC server: command parsing, ignored commands, unknown
// operations, the operation table, and commands that reach a plugin without a client.
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvz/MqttClient.h"
#include "pluginmrp/ApiTable.h"
#include "pluginmrp/JsonText.h"
#include "pluginmrp/MqttFrontEnd.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "support/ApiTableProbe.h"

namespace {

using kvz::MqttFrontEnd;

const std::string kTopic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";

Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

class MqttChannel : public ::testing::Test {
  protected:
    void SetUp() override { impl->setReplyClient(mqtt); }
    void deliver(const std::string& command) {
        MqttFrontEnd(impl).onCommand(*parse(command), kTopic);
    }
    std::shared_ptr<kvz::PluginMissionReplayImpl> impl =
        std::make_shared<kvz::PluginMissionReplayImpl>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
};

struct UnknownApiCase {
    const char* name;
    std::string command;
    std::string reply;
    friend void PrintTo(const UnknownApiCase& c, std::ostream* os) { *os << c.name; }
};

class MqttUnknownApi : public MqttChannel, public ::testing::WithParamInterface<UnknownApiCase> {};

// Catches a loose name match, a reply that is not compact or not in ascending key order, fields
// not copied as strings, extra keys copied, and a reply on the wrong topic or with wrong flags.
TEST_P(MqttUnknownApi, IsAnsweredWithTheDefaultError) {
    deliver(GetParam().command);
    const auto published = mqtt->publications();
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(GetParam().reply, published[0].message);
    EXPECT_EQ(kTopic, published[0].topic);
    EXPECT_EQ(0, published[0].qos);
    EXPECT_EQ(0, published[0].retained);
    EXPECT_EQ(1, published[0].flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttUnknownApi,
    ::testing::Values(
        UnknownApiCase{
            "WrongCase", R"({"api":"mrpopenreplay","type":"request","message":{}})",
            R"({"api":"mrpopenreplay","from":"","message":{"code":-1,"message":"mrpopenreplay is )"
            R"(not an existential API."},"mission_id":"","pilot_id":"","target":"","type":"response"})"},
        UnknownApiCase{
            "TrailingSpace", R"({"api":"getConfig ","type":"request","message":{}})",
            R"({"api":"getConfig ","from":"","message":{"code":-1,"message":"getConfig  is not )"
            R"(an existential API."},"mission_id":"","pilot_id":"","target":"","type":"response"})"},
        UnknownApiCase{
            "NoApiNumbersAndExtraKeys",
            R"({"type":"request","seq":9,"mission_id":42,"pilot_id":7,"from":"f","target":"t",)"
            R"("message":{"plan-id":"old"}})",
            R"({"api":"","from":"f","message":{"code":-1,"message":" is not an existential API."},)"
            R"("mission_id":"42","pilot_id":"7","target":"t","type":"response"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IgnoredCase {
    const char* name;
    std::string command;
    friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }
};

class MqttIgnored : public MqttChannel, public ::testing::WithParamInterface<IgnoredCase> {};

// Catches a channel that answers responses (its own replies come back on the same topic), or
// compares the type loosely.
TEST_P(MqttIgnored, PublishesNothing) {
    EXPECT_NO_THROW(deliver(GetParam().command));
    EXPECT_TRUE(mqtt->publications().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttIgnored,
    ::testing::Values(
        IgnoredCase{"Response", R"({"api":"getConfig","type":"response","message":{}})"},
        IgnoredCase{"UpperCaseRequest", R"({"api":"x","type":"Request","message":{}})"},
        IgnoredCase{"NoType", R"({"api":"x","message":{}})"},
        IgnoredCase{"EmptyType", R"({"api":"x","type":"","message":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

class MqttNoMessage : public MqttChannel, public ::testing::WithParamInterface<IgnoredCase> {};

// Catches a command without an argument object that is carried out or ignored instead of raising
// the null-pointer exception, whatever its type.
TEST_P(MqttNoMessage, RaisesNullPointer) {
    EXPECT_THROW(deliver(GetParam().command), Poco::NullPointerException);
    EXPECT_TRUE(mqtt->publications().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttNoMessage,
    ::testing::Values(IgnoredCase{"Missing", R"({"api":"x","type":"request"})"},
                      IgnoredCase{"Array", R"({"api":"x","type":"request","message":[]})"},
                      IgnoredCase{"String", R"({"api":"x","type":"response","message":"{}"})"},
                      IgnoredCase{"MissingNoType", R"({"api":"getConfig"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a text field whose value cannot be text (JSON null) being read as empty instead of
// raising the library's conversion exception.
TEST_F(MqttChannel, NullFieldRaisesConversionError) {
    EXPECT_THROW(deliver(R"({"api":null,"type":"request","message":{}})"), Poco::Exception);
    EXPECT_TRUE(mqtt->publications().empty());
}

// Catches a request on a plugin without a client that is answered, or that fails with the text
// "std::exception" rather than "rpc client is null".
TEST_F(MqttChannel, KnownApiWithoutClientFailsWithClientNull) {
    try {
        deliver(R"({"api":"mrpOpenReplay","type":"request","message":{}})");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("rpc client is null", e.what());
    }
    EXPECT_TRUE(mqtt->publications().empty());
}

// Catches a callback that reaches a destroyed plugin: with its state gone, a command fails as
// after stop and nothing is published.
TEST_F(MqttChannel, CommandAfterPluginIsGoneFailsWithClientNull) {
    std::weak_ptr<kvz::PluginMissionReplayImpl> gone = impl;
    impl.reset();
    auto command = parse(R"({"api":"mrpStopReplay","type":"request","message":{}})");
    try {
        MqttFrontEnd(gone).onCommand(*command, kTopic);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("rpc client is null", e.what());
    }
    EXPECT_TRUE(mqtt->publications().empty());
}

// Catches "plan-id" being written into the host's parsed command, which other subscribers share.
TEST_F(MqttChannel, HostsCommandIsNotModified) {
    auto command = parse(R"({"api":"nope","type":"request","mission_id":"7","message":{"a":1}})");
    const std::string before = kvz::JsonText::compact(command);
    MqttFrontEnd(impl).onCommand(*command, kTopic);
    EXPECT_EQ(before, kvz::JsonText::compact(command));
    EXPECT_EQ(1u, mqtt->publications().size());
}

// Catches fields read under the wrong key, numbers and booleans not turned into their text, or
// an argument object that is lost.
TEST(MqttParse, ReadsTextsAndMessage) {
    auto record = MqttFrontEnd::parseCommand(
        *parse(R"({"api":"a","type":"request","target":1.5,"from":true,"mission_id":42,)"
               R"("pilot_id":"p","message":{"k":"v"}})"));
    EXPECT_EQ("a", record.api);
    EXPECT_EQ("request", record.type);
    EXPECT_EQ("1.5", record.target);
    EXPECT_EQ("true", record.from);
    EXPECT_EQ("42", record.mission_id);
    EXPECT_EQ("p", record.pilot_id);
    ASSERT_FALSE(record.message.isNull());
    EXPECT_EQ("v", record.message->getValue<std::string>("k"));
}

// Catches topics that are built in the wrong order or from the GUID with braces.
TEST(MqttTopics, AreTheTwoCommandTopics) {
    ASSERT_EQ(2u, MqttFrontEnd::clientGuids().size());
    EXPECT_EQ(kTopic, MqttFrontEnd::commandTopic(MqttFrontEnd::clientGuids()[0],
                                                 "DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30"));
    EXPECT_EQ(
        "/mukvz/mrp/C5E96E6B-8087-4F06-944F-025A84F27DE4/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd",
        MqttFrontEnd::commandTopic(MqttFrontEnd::clientGuids()[1],
                                   "DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30"));
}

// Catches a table with a missing, extra or misspelt name, or a lookup that ignores case or
// surrounding spaces.
TEST(ApiTable, HoldsExactlyTheSixteenNames) {
    const auto& table = kvz::ApiTable::instance();
    EXPECT_TRUE(kvz::ApiTableProbe::isBuilt());
    EXPECT_EQ(&table, &kvz::ApiTable::instance());
    EXPECT_EQ(16u, table.size());
    for (const char* name :
         {"mrpSetRPFileDir", "mrpGetRPFileDir", "mrpAddRPRecord", "mrpGetRPRecords",
          "mrpOpenReplay", "mrpPauseReplay", "mrpStopReplay", "mrpGetPlanInfo", "mrpGetPlanList",
          "getConfig", "setConfig", "mrpGetRPFileSize", "mrpGetRPFilePos", "mrpSetRPFilePos",
          "mrpGetRPSpeed", "mrpSetRPSpeed"}) {
        EXPECT_NE(nullptr, table.find(name)) << name;
    }
    EXPECT_EQ(nullptr, table.find("mrpopenreplay"));
    EXPECT_EQ(nullptr, table.find("mrpOpenReplay "));
    EXPECT_EQ(nullptr, table.find(" mrpOpenReplay"));
    EXPECT_EQ(nullptr, table.find(""));
}

}  // namespace
