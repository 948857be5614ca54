// End to end, with the simulator and the host as separate processes: the health and metrics
// routes through the host's HTTP server, and the link's lines in the host's log when the
// simulator goes away and comes back.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "support/MetricsPage.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Asks for the health until it reports `link`, at most 20 s; the last reply.
HttpProbe::Reply healthUntil(HttpProbe& probe, const std::string& link) {
    HttpProbe::Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        reply = probe.request("GET", "/mukvz/mrp/health");
        if (parseObject(reply.body)->optValue<std::string>("link", "") == link ||
            std::chrono::steady_clock::now() >= deadline) {
            return reply;
        }
        std::this_thread::sleep_for(100ms);
    }
}

class E2eOperatorRoutes : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure() && host) {
            std::cerr << host->transcript();
        }
    }

    std::unique_ptr<SimProcess> sim = std::make_unique<SimProcess>();
    std::unique_ptr<HostProcess> host = std::make_unique<HostProcess>(
        std::vector<std::string>{"--sma", "127.0.0.1:" + std::to_string(sim->port())});
};

// Catches health and metrics answers that the host's HTTP server changes on the way (status,
// content type, body), a page that promtool rejects, and link lines that do not reach the host's
// log, or reach it in another form.
TEST_F(E2eOperatorRoutes, HealthMetricsAndTheLinkLinesThroughTheHost) {
    HttpProbe probe(host->httpPort());
    const std::string server = "127.0.0.1:" + std::to_string(sim->port());
    HttpProbe::Reply reply = probe.request("GET", "/mukvz/mrp/health");
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("application/json", reply.contentType);
    EXPECT_TRUE(std::regex_match(
        reply.body, std::regex(R"(\{"answering":true,"link":"up","mqtt":"off","plugin":"started",)"
                               R"("reconnections":0,)"
                               R"("seconds_in_state":[0-9]+,"server":")" +
                               std::regex_replace(server, std::regex("\\."), "\\.") + R"("\})")))
        << reply.body;

    EXPECT_EQ(200, probe.post("/mukvz/mrp/mrpGetPlanList", "{}").status);
    reply = probe.request("GET", "/mukvz/mrp/metrics");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("text/plain; version=0.0.4", reply.contentType);
    EXPECT_EQ(1,
              kvz::test_support::metricValue(
                  reply.body, R"(mrp_calls_total{operation="mrpGetPlanList",outcome="answered"})"));
    if (const auto verdict = kvz::test_support::promtoolCheck(reply.body)) {
        EXPECT_EQ(0, verdict->status) << verdict->output;
    }

    const unsigned short port = sim->port();
    sim.reset();
    EXPECT_TRUE(host->logged(
        std::regex(
            hostLine("Warning src/pluginmrp/PluginMissionReplay:640 link to sma micro service ") +
            std::regex_replace(server, std::regex("\\."), "\\.") +
            " down: read failed: End of file; pending calls failed: 0$"),
        10s));
    reply = healthUntil(probe, "down");
    EXPECT_EQ(503, reply.status) << reply.body;
    EXPECT_FALSE(parseObject(reply.body)->optValue<bool>("answering", true)) << reply.body;
    EXPECT_EQ("application/json", reply.contentType);

    sim = std::make_unique<SimProcess>(port);
    EXPECT_TRUE(
        host->logged(std::regex(hostLine("Information src/pluginmrp/PluginMissionReplay:664 link "
                                         "to sma micro service .* up again after [0-9.]+ "
                                         "s down, connect attempts failed: [0-9]+$")),
                     20s));
    reply = healthUntil(probe, "up");
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(1, parseObject(reply.body)->optValue<int>("reconnections", -1));
}

// Catches HTTP answers that the metrics do not count under their status, the server's own
// refusals (written before any route runs) above all, and a page with them that promtool rejects.
TEST_F(E2eOperatorRoutes, HttpAnswersAreCountedByStatus) {
    struct Case {
        const char* request;
        const char* statusLine;
    };
    const Case cases[] = {
        {"GET /mukvz/mrp/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /mukvz/mrp/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /mukvz/mrp/health HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    HttpProbe probe(host->httpPort());
    const std::string before = probe.request("GET", "/mukvz/mrp/metrics").body;
    for (const Case& c : cases) {
        EXPECT_EQ(c.statusLine, rawStatusLine(host->httpPort(), c.request)) << c.request;
    }
    const HttpProbe::Reply after = probe.request("GET", "/mukvz/mrp/metrics");
    ASSERT_EQ(200, after.status);
    const auto added = [&](const char* code) {
        const std::string series = std::string("mrp_http_responses_total{code=\"") + code + "\"}";
        return metricValue(after.body, series) - metricValue(before, series);
    };
    EXPECT_EQ(2, added("200")) << after.body;  // the health and the first scrape
    EXPECT_EQ(1, added("404")) << after.body;
    EXPECT_EQ(2, added("400")) << after.body;
    EXPECT_EQ(0, added("503")) << after.body;
    if (const auto verdict = promtoolCheck(after.body)) {
        EXPECT_EQ(0, verdict->status) << verdict->output;
    }
}

// Catches a hung service (the simulator held by SIGSTOP, nobody calling) that the health calls
// healthy for as long as one watches, a health that waits for its probe or behind the hung link,
// service lines that do not reach the host's log, and a health that stays down once the service
// goes on.
TEST_F(E2eOperatorRoutes, HealthFindsAHungServiceWithoutTraffic) {
    HttpProbe probe(host->httpPort());
    ASSERT_EQ(200, healthUntil(probe, "up").status);
    EXPECT_EQ(200, probe.post("/mukvz/mrp/mrpGetPlanList", "{}").status);
    sim->signal(SIGSTOP);
    struct Resume {
        SimProcess& sim;
        ~Resume() { sim.signal(SIGCONT); }
    } resume{*sim};
    const auto held = std::chrono::steady_clock::now();
    HttpProbe::Reply reply;
    auto slowest = std::chrono::steady_clock::duration::zero();
    do {
        std::this_thread::sleep_for(200ms);
        const auto asked = std::chrono::steady_clock::now();
        reply = probe.request("GET", "/mukvz/mrp/health");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    } while (reply.status == 200 && std::chrono::steady_clock::now() - held < 15s);
    EXPECT_EQ(503, reply.status) << reply.body;
    EXPECT_TRUE(std::regex_search(reply.body, std::regex(R"(^\{"answering":false,"link":"up",)")))
        << reply.body;
    EXPECT_LT(slowest, 1s);
    EXPECT_TRUE(host->logged(
        std::regex(hostLine("Warning src/pluginmrp/PluginMissionReplay:688 sma micro service "
                            ".* does not answer over the link: nothing came for 5000 ms, and a "
                            "probe \\(getConfig\\) got no answer within 2000 ms$")),
        5s));
    EXPECT_EQ(0,
              metricValue(probe.request("GET", "/mukvz/mrp/metrics").body, "mrp_link_answering"));

    sim->signal(SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        std::this_thread::sleep_for(200ms);
        reply = probe.request("GET", "/mukvz/mrp/health");
    } while (reply.status != 200 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_TRUE(host->logged(
        std::regex(hostLine("Information src/pluginmrp/PluginMissionReplay:700 sma micro service "
                            ".* answers again after [0-9.]+ s without an answer$")),
        5s));
}

}  // namespace
