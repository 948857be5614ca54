// End to end, with broker, simulator and host as separate processes: a call whose argument is
// too long for the RPC link, arriving over MQTT, the bus or HTTP. The RPC client refuses it before
// it takes a call id; the host must log which command failed and why (over HTTP: answer 413 with
// a JSON body), and every other call must go on as before.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "e2e/E2eSystem.h"
#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "e2e/HttpProbe.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;

// A regular expression that matches the text literally.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A record whose description alone is longer than the longest call body the link carries.
std::string oversizeRecord(const std::string& id) {
    return R"({"record_id":")" + id + R"(","plan_id":"plan-001","description":")" +
           std::string(12 * 1024 * 1024, 'd') + R"("})";
}

enum class Via { mqtt, bus };

struct OversizeCase {
    const char* name;
    Via via;
    // The host's log line, up to the reason.
    const char* failure;
    // The names that must follow the reason.
    const char* names;
    friend void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }
};

class OversizeCall : public E2eSystem, public ::testing::WithParamInterface<OversizeCase> {
  protected:
    void send(const std::string& id) {
        if (GetParam().via == Via::mqtt) {
            probe->publish(kCommandTopic, R"({"api":"mrpAddRPRecord","type":"request",)"
                                          R"("mission_id":")" +
                                              id + R"(","message":)" + oversizeRecord(id) + "}");
        } else {
            host->process().writeInput(std::string("{\"guid\":\"") + kSenderGuid +
                                       R"(","api":"mrpAddRPRecord","msg_id":")" + id +
                                       R"(","seq":"1","to":[],"data":)" + oversizeRecord(id) +
                                       "}\n");
        }
    }
};

// Catches a call too long for the link that is logged without its command or its reason, or that
// takes the link down under the calls that follow it at once.
TEST_P(OversizeCall, IsLoggedByNameAndNothingElseFails) {
    const OversizeCase& c = GetParam();
    const std::size_t before = host->logLines();
    send("big-1");
    // The line that names the command, whatever its reason; then the reason must name the limit.
    const std::string names =
        std::string(" \\(api \"mrpAddRPRecord\", ") + c.names + " \"big-1\", [0-9]+ bytes\\)$";
    const auto line = host->process().waitForLineAfter(
        ChildProcess::Stream::err, before,
        std::regex(hostLine("Error ") + literal(c.failure) + ".*" + names), 30s);
    ASSERT_TRUE(line) << host->transcript();
    EXPECT_TRUE(std::regex_search(line->line, std::regex(".*: .*10485759.*" + names)))
        << line->line;
    HttpFrontEnd http(host->httpPort());
    EXPECT_NO_THROW(
        http.call("mrpAddRPRecord", R"({"record_id":"after-big","plan_id":"plan-001"})"));
    MqttFrontEnd mqtt(*probe);
    const auto records = parseObject(mqtt.call("mrpGetRPRecords", "{}"));
    EXPECT_EQ(1, records->optValue<int>("count", -1)) << compact(records);
}

const OversizeCase kOversizeCases[] = {
    {"Mqtt", Via::mqtt,
     "host/Mqtt mqtt message on "
     "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/"
     "DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd failed: ",
     "mission_id"},
    {"Bus", Via::bus, "host/Bus bus message failed: ", "msg_id"},
};

INSTANTIATE_TEST_SUITE_P(FrontEnds, OversizeCall, ::testing::ValuesIn(kOversizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a call too long for the link being answered over HTTP like a failure of the
// simulator (502) instead of 413 with a JSON body that names the limit, or costing the client
// its connection or the calls that follow.
TEST_F(E2eSystem, OversizeHttpCallIsAnswered413AndNothingElseFails) {
    HttpProbe client(host->httpPort(), 60);
    const HttpProbe::Reply answer =
        client.post("/mukvz/mrp/mrpAddRPRecord", oversizeRecord("big-1"));
    EXPECT_EQ(413, answer.status) << answer.body;
    EXPECT_EQ("application/json", answer.contentType);
    const auto body = parseObject(answer.body);
    EXPECT_EQ(-1, body->optValue<int>("code", 0)) << answer.body;
    EXPECT_NE(std::string::npos, body->optValue<std::string>("message", "").find("10485759"))
        << answer.body;
    EXPECT_TRUE(host->logged(std::regex(hostLine("Warning host/Http POST /mukvz/mrp/mrpAddRPRecord "
                                                 "failed: .*10485759")),
                             5s))
        << host->transcript();
    const HttpProbe::Reply after = client.post("/mukvz/mrp/mrpAddRPRecord",
                                               R"({"record_id":"after-big","plan_id":"plan-001"})");
    EXPECT_EQ(200, after.status) << after.body;
    MqttFrontEnd mqtt(*probe);
    const auto records = parseObject(mqtt.call("mrpGetRPRecords", "{}"));
    EXPECT_EQ(1, records->optValue<int>("count", -1)) << compact(records);
}

}  // namespace
