// The STATUS= line made from the plugin's health answer, without a process: a table of answers.
#include <gtest/gtest.h>

#include <string>

#include "host/ServiceStatus.h"

namespace {

struct StatusCase {
    const char* name;
    int status;
    const char* body;
    const char* text;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class ServiceStatusText : public ::testing::TestWithParam<StatusCase> {};

// Catches a status line that calls a link healthy that is up but not answering, leaves out the
// server, the broker's state or that the service is the embedded simulator, or fails on an answer
// that is no JSON object.
TEST_P(ServiceStatusText, SaysWhatHealthSays) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(c.text, kvz::host::ServiceStatus::fromHealth("127.0.0.1:8080", c.status, c.body));
}

const StatusCase kStatuses[] = {
    {"Healthy", 200, R"({"answering":true,"link":"up","server":"10.0.0.5:7000"})",
     "serving http on 127.0.0.1:8080; sma micro service 10.0.0.5:7000 link up; healthy"},
    {"NotAnswering", 503, R"({"answering":false,"link":"up","server":"10.0.0.5:7000"})",
     "serving http on 127.0.0.1:8080; sma micro service 10.0.0.5:7000 link up but not "
     "answering; not healthy (503)"},
    {"Down", 503, R"({"answering":false,"link":"down","server":"10.0.0.5:7000"})",
     "serving http on 127.0.0.1:8080; sma micro service 10.0.0.5:7000 link down; not healthy "
     "(503)"},
    {"WithMqtt", 200,
     R"({"answering":true,"link":"up","server":"10.0.0.5:7000","mqtt":"connected"})",
     "serving http on 127.0.0.1:8080; sma micro service 10.0.0.5:7000 link up; mqtt connected; "
     "healthy"},
    {"Simulated", 200,
     R"({"answering":true,"link":"up","server":"127.0.0.1:4000","mqtt":"off","simulated":true})",
     "serving http on 127.0.0.1:8080; sma micro service 127.0.0.1:4000 link up (embedded "
     "simulator); mqtt off; healthy"},
    {"NotJson", 500, "oops",
     "serving http on 127.0.0.1:8080; health answers 500 without a JSON object"},
    {"JsonArray", 200, "[1]",
     "serving http on 127.0.0.1:8080; health answers 200 without a JSON object"},
};

INSTANTIATE_TEST_SUITE_P(Answers, ServiceStatusText, ::testing::ValuesIn(kStatuses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
