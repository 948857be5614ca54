// End to end, with broker, simulator and host as separate processes: how the host answers
// failures (HTTP status mapping, a silent or restarted simulator, a restarted broker, bad bus and
// MQTT input), how it starts with other arguments, and how it stops on a signal.
#include <Poco/JSON/Array.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eSystem.h"
#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "support/loopback_port.h"
#include "support/rpc_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;
using Stream = ChildProcess::Stream;

// A regular expression that matches the text literally.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

struct StatusCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* bodyPattern;
};

class HttpStatus : public E2eSystem, public ::testing::WithParamInterface<StatusCase> {};

// Catches a host that maps a route's outcome to the wrong status, answers without the JSON
// content type, or loses the server's error text on the way to the client.
TEST_P(HttpStatus, MapsTheOutcome) {
    const StatusCase& c = GetParam();
    HttpProbe probe(host->httpPort());
    const HttpProbe::Reply reply = probe.request(c.method, c.path, c.body);
    EXPECT_EQ(c.status, reply.status) << reply.body;
    EXPECT_EQ("application/json", reply.contentType);
    EXPECT_TRUE(std::regex_search(reply.body, std::regex(c.bodyPattern))) << reply.body;
}

const StatusCase kStatusCases[] = {
    {"Success", "POST", "/mukvz/mrp/mrpGetPlanList", "{}", 200, R"(^\{.*"count":3.*\}$)"},
    {"NoRoute", "POST", "/mukvz/mrp/mrpNothing", "{}", 404,
     R"(^\{"code":-1,"message":"no route for /mukvz/mrp/mrpNothing"\}$)"},
    {"MethodError", "GET", "/mukvz/mrp/mrpOpenReplay", "", 200,
     R"(^\{"code":-1,"message":"use form-data, only POST method is allowed"\}$)"},
    {"ServerError", "POST", "/mukvz/mrp/mrpOpenReplay", R"({"plan_id":"no-such-plan"})", 502,
     R"(^\{"code":-1,"message":".*no-such-plan.*"\}$)"},
    {"ArgumentNotJson", "POST", "/mukvz/mrp/mrpSetRPSpeed", "faster please", 502,
     R"(^\{"code":-1,"message":".+"\}$)"},
    // The path as sent is routed: an encoded octet makes a path no operation has, whatever a
    // balancer's rule on the path would have let through.
    {"EncodedSlashes", "POST", "/mukvz%2fmrp%2fsetConfig", "{}", 404,
     R"(^\{"code":-1,"message":"no route for /mukvz%2fmrp%2fsetConfig"\}$)"},
    {"EncodedFirstLetter", "POST", "/mukvz/mrp/%73etConfig", "{}", 404,
     R"(^\{"code":-1,"message":"no route for /mukvz/mrp/%73etConfig"\}$)"},
    {"EncodedLastLetter", "POST", "/mukvz/mrp/setConfi%67", "{}", 404,
     R"(^\{"code":-1,"message":"no route for /mukvz/mrp/setConfi%67"\}$)"},
    {"PathNotUtf8", "POST", "/mukvz/mrp/\xc0\xae\xff", "{}", 404,
     R"(^\{"code":-1,"message":"no route for /mukvz/mrp/\\\\xc0\\\\xae\\\\xff"\}$)"},
    // Only the ASCII of JSON, whatever the body that failed held.
    {"ByteOrderMark", "POST", "/mukvz/mrp/mrpSetRPSpeed", "\xef\xbb\xbf{\"speed\":2}", 502,
     R"(^\{"code":-1,"message":"[ -~]+"\}$)"},
};

INSTANTIATE_TEST_SUITE_P(Requests, HttpStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a body announced over 16 MiB being accepted or read before it is refused.
TEST_F(E2eSystem, RefusesAnAnnouncedBodyOver16MiB) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", host->httpPort()));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string head =
        "POST /mukvz/mrp/mrpAddRPRecord HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(16 * 1024 * 1024 + 1) + "\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    std::string answer;
    char chunk[4096];
    for (int n; (n = socket.receiveBytes(chunk, sizeof(chunk))) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 413", 0)) << answer;
}

// Asks for the health until its body matches `pattern`, at most 20 s; the last reply.
HttpProbe::Reply healthUntil(HttpProbe& probe, const std::string& pattern) {
    HttpProbe::Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        reply = probe.request("GET", "/mukvz/mrp/health");
        if (std::regex_search(reply.body, std::regex(pattern)) ||
            std::chrono::steady_clock::now() >= deadline) {
            return reply;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Catches a call to a silent SMA micro service that fails at once, hangs, or is answered with
// another status than 504 and the timeout text; a health route that goes on answering 200 while
// the service answers nothing over a link that is up; and one that stays 503 once it answers.
TEST(E2eSilentService, TimeoutIsAnswered504AndHealthSaysNotAnswering) {
    rpc_test_server silent{rpc_test_server::unresponsive()};
    HostProcess host({"--sma", "127.0.0.1:" + std::to_string(silent.port())});
    ASSERT_TRUE(silent.wait_for_accepted(1, 10s));
    HttpProbe probe(host.httpPort(), 60);
    HttpProbe::Reply health = healthUntil(probe, R"("link":"up")");
    EXPECT_EQ(200, health.status) << health.body;  // nothing has gone unanswered yet

    const auto before = std::chrono::steady_clock::now();
    const HttpProbe::Reply reply = probe.post("/mukvz/mrp/mrpGetRPFileDir", "{}");
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(504, reply.status);
    EXPECT_EQ(R"({"code":-1,"message":"timeout or deferred"})", reply.body);
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 30s);
    health = probe.request("GET", "/mukvz/mrp/health");
    EXPECT_EQ(503, health.status) << health.body;
    EXPECT_TRUE(std::regex_search(health.body, std::regex(R"(^\{"answering":false,"link":"up",)")))
        << health.body;

    silent.set_handler(rpc_test_server::echo());
    EXPECT_EQ(200, probe.post("/mukvz/mrp/mrpGetRPFileDir", "{}").status);
    health = probe.request("GET", "/mukvz/mrp/health");
    EXPECT_EQ(200, health.status) << health.body;
    EXPECT_TRUE(std::regex_search(health.body, std::regex(R"(^\{"answering":true,"link":"up",)")))
        << health.body;
}

struct LinkDownCase {
    const char* name;
    // Takes the link down before the call, or sets the peer to take it down when the call comes.
    std::function<void(rpc_test_server& peer, HttpProbe& probe)> takeDown;
    const char* reason;  // the link's own, in the answer
};

void PrintTo(const LinkDownCase& c, std::ostream* out) {
    *out << c.name;
}

class LinkDown : public ::testing::TestWithParam<LinkDownCase> {};

// Catches a call that fails because the link is down answered like an error of the service
// (502), without the Retry-After that tells the client to come back, or without the link's own
// reason in the message (a C++ type name instead).
TEST_P(LinkDown, IsAnswered503WithRetryAfter) {
    rpc_test_server peer;
    HostProcess host({"--sma", "127.0.0.1:" + std::to_string(peer.port())});
    ASSERT_TRUE(peer.wait_for_accepted(1, 10s));
    HttpProbe probe(host.httpPort());
    GetParam().takeDown(peer, probe);
    const HttpProbe::Reply reply = probe.post("/mukvz/mrp/mrpGetRPFileDir", "{}");
    EXPECT_EQ(503, reply.status) << reply.body;
    EXPECT_EQ("1", reply.retryAfter);
    EXPECT_EQ("application/json", reply.contentType);
    EXPECT_EQ(std::string(R"({"code":-1,"message":"sma micro service unavailable: link down ()") +
                  GetParam().reason + ")\"}",
              reply.body);
}

const LinkDownCase kLinkDownCases[] = {
    {"WhileTheCallWaits",
     [](rpc_test_server& peer, HttpProbe&) {
         peer.set_handler(
             [](rpc_test_server& s, const rpc_test_server::frame&) { s.close_connections(); });
     },
     "read failed: End of file"},
    {"BeforeTheCall",
     [](rpc_test_server& peer, HttpProbe& probe) {
         peer.stop_listening();
         peer.close_connections();
         const HttpProbe::Reply health = healthUntil(probe, R"("link":"down")");
         ASSERT_EQ(503, health.status) << health.body;
         // The link's last word is then a refused connect attempt.
         const auto deadline = std::chrono::steady_clock::now() + 10s;
         while (!std::regex_search(probe.request("GET", "/mukvz/mrp/metrics").body,
                                   std::regex("\nmrp_link_connect_failures_total [1-9]")) &&
                std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(20ms);
         }
     },
     "Connection refused"},
};

INSTANTIATE_TEST_SUITE_P(Calls, LinkDown, ::testing::ValuesIn(kLinkDownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a host that does not subscribe its command topics again after the broker restarted, so
// that MQTT commands stay unanswered.
TEST_F(E2eSystem, CommandsWorkAgainAfterTheBrokerRestarts) {
    MqttFrontEnd before(*probe);
    EXPECT_NO_THROW(before.call("mrpGetRPFileDir", "{}"));
    const std::size_t seen = host->logLines();
    probe.reset();
    broker.stop();
    ASSERT_TRUE(host->logged(std::regex(hostLine("Warning host/Mqtt mqtt connection to .* lost")),
                             10s, seen));
    broker.start();
    ASSERT_TRUE(host->logged(std::regex("mqtt connected to .*, 2 topics subscribed$"), 20s, seen));
    probe = std::make_unique<MqttProbe>(broker.uri());
    probe->subscribe(kCommandTopic);
    MqttFrontEnd after(*probe);
    const auto result = parseObject(after.call("mrpGetRPFileDir", "{}"));
    EXPECT_EQ("/var/lib/sma/replay", result->optValue<std::string>("dir", ""));
}

// Catches a plugin link that does not come back after the simulator restarted on its address.
TEST_F(E2eSystem, CallsWorkAgainAfterTheSimulatorRestarts) {
    HttpFrontEnd http(host->httpPort());
    EXPECT_NO_THROW(http.call("mrpGetPlanList", "{}"));
    const unsigned short port = sim->port();
    sim.reset();
    sim = std::make_unique<SimProcess>(port);
    // The link comes back after the client's reconnection pause; until then calls fail.
    HttpProbe probe(host->httpPort());
    HttpProbe::Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        reply = probe.post("/mukvz/mrp/mrpGetPlanList", "{}");
        if (reply.status == 200 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(3, parseObject(reply.body)->optValue<int>("count", -1));
}

// Catches bus input that stops the reading after an error, a reply that is not addressed to the
// sender, anything but bus replies on standard output, and a host that ends with its input.
TEST_F(E2eSystem, BusErrorsAreAnsweredOrLoggedAndTheHostGoesOn) {
    ChildProcess& process = host->process();
    process.writeInput(std::string("{\"guid\":\"") + kSenderGuid +
                       R"(","msg_id":"7","seq":"1","data":{}})" + "\n");
    const auto first = process.waitForLine(Stream::out, std::regex("no api to take"), 10s);
    ASSERT_TRUE(first);
    const auto reply = parseObject(first->line);
    EXPECT_EQ(kPluginGuid, reply->optValue<std::string>("guid", ""));
    EXPECT_EQ(kSenderGuid, reply->getArray("to")->getElement<std::string>(0));
    EXPECT_EQ("", reply->optValue<std::string>("msg_id", "?"));

    process.writeInput("this line is not json\n");
    EXPECT_TRUE(host->logged(std::regex(hostLine("Error host/Bus bus message failed: ")), 10s));
    process.writeInput(BusFrontEnd::envelope("mrpOpenReplay", "{}", 8) + "\n");
    EXPECT_TRUE(process.waitForLine(Stream::out, std::regex("have no api to match"), 10s));

    process.closeInput();
    ASSERT_TRUE(host->logged(std::regex(hostLine("Information host/Bus bus input ended$")), 10s));
    HttpFrontEnd http(host->httpPort());
    EXPECT_NO_THROW(http.call("mrpGetPlanList", "{}"));
    EXPECT_FALSE(process.waitExit(0ms));
    for (const auto& line : process.lines(Stream::out)) {
        EXPECT_EQ(kPluginGuid, parseObject(line)->optValue<std::string>("guid", "")) << line;
    }
}

// Catches an MQTT payload that is not JSON, or a command the plugin throws on, stopping the
// command channel or going unreported.
TEST_F(E2eSystem, BadMqttCommandsAreLoggedAndTheChannelGoesOn) {
    probe->publish(kCommandTopic, "open the replay");
    EXPECT_TRUE(host->logged(std::regex(hostLine("Warning host/Mqtt mqtt message on " +
                                                 literal(kCommandTopic) + " is not JSON")),
                             10s));
    probe->publish(kCommandTopic, R"({"api":"mrpGetRPFileDir","type":"request"})");
    EXPECT_TRUE(host->logged(std::regex(hostLine("Error host/Mqtt mqtt message on " +
                                                 literal(kCommandTopic) + " failed: ")),
                             10s));
    MqttFrontEnd mqtt(*probe);
    EXPECT_NO_THROW(mqtt.call("mrpGetRPFileDir", "{}"));
}

struct SignalCase {
    const char* name;
    int signal;
};

class HostStops : public ::testing::TestWithParam<SignalCase> {};

// Catches a host that does not stop on the signal, stops with a failure code, takes long, or
// leaves its link to the SMA micro service or its broker session open.
TEST_P(HostStops, OnSignalWithExitZeroAndTheLinksClosed) {
    MosquittoBroker broker;
    rpc_test_server silent{rpc_test_server::unresponsive()};
    HostProcess host({"--sma", "127.0.0.1:" + std::to_string(silent.port()), "--mqtt", broker.uri(),
                      "--bus-stdin"});
    ASSERT_TRUE(silent.wait_for_accepted(1, 10s));
    ASSERT_TRUE(host.logged(std::regex("mqtt connected to .*, 2 topics subscribed$"), 20s));
    const auto before = std::chrono::steady_clock::now();
    host.process().signal(GetParam().signal);
    const auto status = host.process().waitExit(15s);
    ASSERT_TRUE(status) << host.transcript();
    EXPECT_EQ(0, *status) << host.transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(silent.wait_for_closed(1, 5s));
    EXPECT_TRUE(host.logged(std::regex(hostLine("Information host/Host stopped$")), 5s));
    EXPECT_NE(std::string::npos, broker.transcript().find("Received DISCONNECT from mukvz-host-"))
        << broker.transcript() << host.transcript();
}

const SignalCase kSignals[] = {{"Term", SIGTERM}, {"Int", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Signals, HostStops, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

struct AddressCase {
    const char* name;
    const char* host;
    int line;
    const char* reasonPattern;
};

class SmaAddress : public ::testing::TestWithParam<AddressCase> {};

// Catches the SMA address text not reaching the plugin unchanged, and log lines that lose the
// plugin's source and line or change its text.
TEST_P(SmaAddress, FailedConnectIsLoggedWithSourceAndLine) {
    const AddressCase& c = GetParam();
    const unsigned short port = freeLoopbackPort();
    // The plugin refuses a host name and the host then ends, so this waits for no listening line.
    ChildProcess host(MRP_HOST_PATH, {"--plugin", MRP_PLUGIN_PATH, "--http", "127.0.0.1:0", "--sma",
                                      std::string(c.host) + ":" + std::to_string(port)});
    const std::string expected =
        hostLine("Error src/pluginmrp/PluginMissionReplay:") + std::to_string(c.line) +
        " connect to sma micro service failed, address: " + literal(c.host) +
        ", port: " + std::to_string(port) + c.reasonPattern + "$";
    EXPECT_TRUE(host.waitForLine(Stream::err, std::regex(expected), 30s)) << expected << "\n"
                                                                          << host.transcript();
}

const AddressCase kAddresses[] = {
    {"NothingListening", "127.0.0.1", 219, ""},
    {"HostNameIsNotNumeric", "localhost", 229, ", reason: .+"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, SmaAddress, ::testing::ValuesIn(kAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches an IPv6 SMA address handed to the plugin with its brackets, or not at all.
TEST(E2eSmaAddress, Ipv6AddressReachesThePluginWithoutBrackets) {
    SimProcess sim("[::1]:0");
    HostProcess host({"--sma", "[::1]:" + std::to_string(sim.port())});
    EXPECT_TRUE(host.logged(
        std::regex(hostLine(R"(Information host/Listen sma micro service at \[::1\]:[0-9]+$)")),
        5s));
    HttpFrontEnd http(host.httpPort());
    EXPECT_EQ(3, parseObject(http.call("mrpGetPlanList", "{}"))->optValue<int>("count", -1));
}

// Catches a host that needs --sma, does not say where its embedded simulator listens, or whose
// health does not say that its answers are simulated (and says so of a real service).
TEST(E2eEmbeddedSimulator, ServesWithoutAnSmaAddress) {
    HostProcess host({});
    EXPECT_TRUE(host.logged(
        std::regex(hostLine(
            R"(Information host/Listen sma micro service at 127\.0\.0\.1:[0-9]+ \(embedded simulator\)$)")),
        5s));
    EXPECT_TRUE(host.logged(
        std::regex(hostLine(R"(Information host/Listen try: curl .*/mukvz/mrp/mrpGetRPFileDir$)")),
        5s));
    HttpFrontEnd http(host.httpPort());
    EXPECT_EQ(3, parseObject(http.call("mrpGetPlanList", "{}"))->optValue<int>("count", -1));
    HttpProbe probe(host.httpPort());
    const HttpProbe::Reply health = probe.request("GET", "/mukvz/mrp/health");
    EXPECT_TRUE(parseObject(health.body)->optValue<bool>("simulated", false)) << health.body;

    SimProcess sim;
    HostProcess real({"--sma", "127.0.0.1:" + std::to_string(sim.port())});
    const HttpProbe::Reply realHealth =
        HttpProbe(real.httpPort()).request("GET", "/mukvz/mrp/health");
    EXPECT_FALSE(parseObject(realHealth.body)->has("simulated")) << realHealth.body;
}

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    Stream stream;
    std::string pattern;
};

class HostStart : public ::testing::TestWithParam<StartCase> {};

// Catches a host that starts (or hangs) when it cannot do its work, exits 0 on an error, or does
// not say why.
TEST_P(HostStart, EndsWithTheReason) {
    const StartCase& c = GetParam();
    rpc_test_server busy{rpc_test_server::unresponsive()};
    std::vector<std::string> args;
    for (const auto& arg : c.args) {
        args.push_back(std::regex_replace(arg, std::regex("BUSY"), std::to_string(busy.port())));
    }
    ChildProcess process(MRP_HOST_PATH, args);
    const auto status = process.waitExit(20s);
    ASSERT_TRUE(status) << process.transcript();
    EXPECT_EQ(c.exitCode, *status) << process.transcript();
    EXPECT_TRUE(process.waitForLine(c.stream, std::regex(c.pattern), 5s)) << process.transcript();
}

const StartCase kStarts[] = {
    {"MissingModule",
     {"--plugin", "/nonexistent/libpluginmrp.so", "--sma", "127.0.0.1:9"},
     1,
     Stream::err,
     hostLine("Fatal host/Host mukvz-host cannot start: cannot load plugin module")},
    {"HttpPortInUse",
     {"--plugin", MRP_PLUGIN_PATH, "--sma", "localhost:9", "--http", "127.0.0.1:BUSY"},
     1,
     Stream::err,
     hostLine("Fatal host/Host mukvz-host cannot start: .*")},
    {"BadArgument", {"--http", "nowhere"}, 2, Stream::err, "^mukvz-host: expected ADDRESS:PORT"},
    {"Help", {"--help"}, 0, Stream::out, "^usage: mukvz-host "},
};

INSTANTIATE_TEST_SUITE_P(Arguments, HostStart, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
