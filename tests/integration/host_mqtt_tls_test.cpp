// mukvz-host against a mosquitto broker of the test's own with a TLS listener that takes only a
// known user and password: commands answered over TLS, the password in neither the process list
// nor the log, and a login or certificate that fails logged once, in words, while the host keeps
// trying and HTTP keeps answering. The test's own MQTT probe uses the broker's plain listener.
#include <Poco/AutoPtr.h>
#include <gtest/gtest.h>
#include <mqtt/exception.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"
#include "e2e/TlsBrokerFiles.h"
#include "host/mqtt/ConnectFailureLog.h"
#include "host/mqtt/MqttSettings.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;
using kvz::test_support::TlsBrokerFiles;

const std::regex kConnected(
    hostLine("Information host/Mqtt mqtt connected to ssl://.*, 2 topics "
             "subscribed$"));
const std::regex kConnectFailed(hostLine("Warning host/Mqtt mqtt connect to .* failed: "));

std::size_t count(const std::vector<std::string>& lines, const std::regex& pattern) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        n += std::regex_search(line, pattern) ? 1 : 0;
    }
    return n;
}

// A broker with a TLS listener that takes only the known user, and, with kRequireCertificate,
// only clients with a certificate signed by the broker's CA; and the host started on it.
template <bool kRequireCertificate>
class TlsBrokerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << (host ? host->transcript() : "") << "--- the broker:\n"
                      << broker.transcript();
        }
    }

    void startHost(const std::string& hostName, const std::string& ca, const std::string& password,
                   const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--mqtt",
                                      "ssl://" + hostName + ":" + std::to_string(tlsPort),
                                      "--mqtt-ca",
                                      ca,
                                      "--mqtt-user",
                                      TlsBrokerFiles::kUser,
                                      "--mqtt-password-file",
                                      files.hostPasswordFile(password)};
        args.insert(args.end(), more.begin(), more.end());
        host = std::make_unique<kvz::test_support::HostProcess>(args);
    }

    // Waits until the broker has seen `n` connections on its TLS listener.
    bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) {
        const std::regex accepted("New connection from .* on port " + std::to_string(tlsPort) +
                                  "\\.$");
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(broker.logLines(), accepted) >= n) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TlsBrokerFiles files;
    unsigned short tlsPort = kvz::test_support::freeLoopbackPort();
    kvz::test_support::MosquittoBroker broker{files.listener(tlsPort, kRequireCertificate)};
    std::unique_ptr<kvz::test_support::HostProcess> host;
};

using HostMqttTls = TlsBrokerTest<false>;

// Catches a TLS connection or login that does not come about with the right CA and password, and
// a password that shows in the process list (/proc/PID/cmdline) or in the log.
TEST_F(HostMqttTls, AnswersCommandsAndShowsThePasswordNowhere) {
    startHost("localhost", files.caFile(), TlsBrokerFiles::kPassword);
    ASSERT_TRUE(host->logged(kConnected, 20s));
    kvz::test_support::MqttProbe probe(broker.uri());
    probe.subscribe(kvz::test_support::kCommandTopic);
    kvz::test_support::MqttFrontEnd mqtt(probe);
    EXPECT_NE(std::string::npos, mqtt.call("mrpGetPlanList", "{}").find("plan-001"));

    std::ifstream cmdline("/proc/" + std::to_string(host->process().pid()) + "/cmdline");
    const std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
    EXPECT_NE(std::string::npos, arguments.find("--mqtt-password-file"));
    EXPECT_EQ(std::string::npos, arguments.find(TlsBrokerFiles::kPassword));
    EXPECT_EQ(std::string::npos, host->transcript().find(TlsBrokerFiles::kPassword));
}

// Catches a host that says why its connects fail only once for good: started while the broker is
// down, it says that it cannot connect, and once the broker is up and refuses the login, it says
// that too, once.
TEST_F(HostMqttTls, SaysAgainWhenTheReasonChanges) {
    broker.stop();
    startHost("localhost", files.caFile(), "wrong-password");
    ASSERT_TRUE(host->logged(std::regex(hostLine("Warning host/Mqtt mqtt connect to ssl://[^ ]+ "
                                                 "failed: cannot connect: Connection refused; ")),
                             20s));
    broker.start();
    ASSERT_TRUE(host->logged(std::regex("failed: not authorised \\(user mrp-tls-user\\); "), 20s));
    ASSERT_TRUE(waitForConnections(4, 30s));
    EXPECT_EQ(2u, count(host->process().lines(ChildProcess::Stream::err), kConnectFailed));
}

// Catches a failure logged a second time, in Paho's words, when what was wrong is mended between
// Paho's attempt and the probe that tells why it failed (the CA file replaced in that moment: the
// probe then finds nothing wrong), and a failure that stays unexplained and is never logged.
TEST_F(HostMqttTls, ConnectFailureLogTakesAProbeThatFindsNothingWrongAsNoNews) {
    Poco::AutoPtr<kvz::test_support::LogCapture> capture(
        new kvz::test_support::LogCapture("test.mqtt-connect-failures"));
    auto settings = kvz::host::MqttSettings::of("ssl://localhost:" + std::to_string(tlsPort));
    settings.caFile = files.copyOf(files.otherCaFile());
    kvz::host::ConnectFailureLog log(settings, capture->logger(), 1000);
    // What Paho says of a TLS handshake that failed.
    const mqtt::exception paho(-1, "TCP/TLS connect failure");
    const auto never = [] { return false; };

    log.failed(paho, never);
    files.overwrite(settings.caFile, files.caFile());
    log.failed(paho, never);
    std::vector<std::string> lines = capture->lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("failed: TLS handshake failed: the "
                                                       "broker's certificate is not accepted: ")))
        << lines[0];
    EXPECT_EQ("TLS handshake failed: ", log.lastReason().substr(0, 22));

    log.failed(paho, never);
    lines = capture->lines();
    capture->detach();
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("failed: MQTT error \\[-1\\]: TCP/TLS "
                                                       "connect failure; retrying every 1000 ms$")))
        << lines[1];
}

struct Failure {
    const char* name;
    const char* hostName;
    bool trustedCa;
    bool rightPassword;
    // The rest of the one line that says why, after "failed: ".
    const char* reason;
    // Whether the test can then mend what was wrong, and the host must connect.
    bool mendable;
    friend void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }
};

class HostMqttTlsFails : public HostMqttTls, public ::testing::WithParamInterface<Failure> {};

// The "mqtt" member of the health route's body, and the mrp_mqtt_connected gauge.
std::pair<std::string, std::string> mqttHealth(unsigned short port) {
    kvz::test_support::HttpProbe probe(port);
    const kvz::test_support::HttpProbe::Reply health = probe.request("GET", "/mukvz/mrp/health");
    std::smatch m;
    const std::string state =
        std::regex_search(health.body, m, std::regex(R"re("mqtt":"([^"]*)")re"))
            ? m[1].str()
            : "no mqtt in " + health.body;
    const kvz::test_support::HttpProbe::Reply metrics = probe.request("GET", "/mukvz/mrp/metrics");
    const std::string gauge =
        std::regex_search(metrics.body, m, std::regex("\nmrp_mqtt_connected ([0-9]+)")) ? m[1].str()
                                                                                        : "none";
    return {state, gauge};
}

// Catches a failed login or TLS handshake that is logged once per attempt, or not said in words
// (which of the two, and why), that ends the host's attempts or stops HTTP, or that health and
// metrics call healthy MQTT; and, once what was wrong is mended, a host that does not connect on
// its next attempt, or whose health does not say so.
TEST_P(HostMqttTlsFails, LogsOnceKeepsTryingAndServesHttp) {
    const Failure& c = GetParam();
    const std::string ca = files.copyOf(c.trustedCa ? files.caFile() : files.otherCaFile());
    startHost(c.hostName, ca, c.rightPassword ? TlsBrokerFiles::kPassword : "wrong-password");
    ASSERT_TRUE(host->logged(std::regex(hostLine(std::string("Warning host/Mqtt mqtt connect to "
                                                             "ssl://[^ ]+ failed: ") +
                                                 c.reason + "; retrying every 1000 ms$")),
                             20s));
    kvz::test_support::HttpFrontEnd http(host->httpPort());
    EXPECT_NE(std::string::npos, http.call("mrpGetPlanList", "{}").find("plan-001"));
    // Several attempts later there is still the one line.
    ASSERT_TRUE(waitForConnections(6, 30s));
    EXPECT_EQ(1u, count(host->process().lines(ChildProcess::Stream::err), kConnectFailed));
    const auto [down, downGauge] = mqttHealth(host->httpPort());
    EXPECT_TRUE(std::regex_match(down, std::regex(std::string("down: ") + c.reason))) << down;
    EXPECT_EQ("0", downGauge);
    if (!c.mendable) {
        return;
    }
    if (!c.trustedCa) {
        files.overwrite(ca, files.caFile());
    }
    if (!c.rightPassword) {
        files.setBrokerPassword("wrong-password");
        broker.reload();
    }
    ASSERT_TRUE(host->logged(kConnected, 20s));
    EXPECT_EQ(1u, count(host->process().lines(ChildProcess::Stream::err), kConnectFailed));
    EXPECT_EQ(std::string::npos, host->transcript().find("wrong-password"));
    EXPECT_EQ((std::pair<std::string, std::string>{"connected", "1"}),
              mqttHealth(host->httpPort()));
}

const Failure kFailures[] = {
    {"WrongPassword", "localhost", true, false, R"(not authorised \(user mrp-tls-user\))", true},
    {"UntrustedCertificate", "localhost", false, true,
     R"(TLS handshake failed: the broker's certificate is not accepted: .* \(trusted: the CA )"
     R"(certificates in /.*\))",
     true},
    {"CertificateForAnotherName", "127.0.0.1", true, true,
     R"(TLS handshake failed: the broker's certificate is not accepted: IP address mismatch )"
     R"(\(it must name 127\.0\.0\.1\))",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostMqttTlsFails, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClientCertificate {
    const char* name;
    // The host's --mqtt-cert and --mqtt-key options: files of TlsBrokerFiles.
    std::vector<std::string (TlsBrokerFiles::*)() const> files;
    // Empty: the host connects; else the rest of its one line on why not, after "failed: ".
    const char* reason;
    friend void PrintTo(const ClientCertificate& c, std::ostream* os) { *os << c.name; }
};

class HostMqttClientCertificate : public TlsBrokerTest<true>,
                                  public ::testing::WithParamInterface<ClientCertificate> {};

// Catches a client certificate that is not presented (with its key in a file of its own or in the
// certificate's file), and a broker's refusal of a missing or untrusted one that is not said in
// words, or said again for each attempt (Paho's own text for it differs from one attempt to the
// next, as the alert comes at different moments).
TEST_P(HostMqttClientCertificate, IsPresentedToABrokerThatWantsOne) {
    const ClientCertificate& c = GetParam();
    std::vector<std::string> more;
    const char* names[] = {"--mqtt-cert", "--mqtt-key"};
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        more.insert(more.end(), {names[i], (files.*c.files[i])()});
    }
    startHost("localhost", files.caFile(), TlsBrokerFiles::kPassword, more);
    if (*c.reason == '\0') {
        EXPECT_TRUE(host->logged(kConnected, 20s));
        return;
    }
    ASSERT_TRUE(host->logged(std::regex(hostLine("Warning host/Mqtt mqtt connect to ssl://[^ ]+ "
                                                 "failed: ") +
                                        c.reason + "; retrying every 1000 ms$"),
                             20s));
    ASSERT_TRUE(waitForConnections(6, 30s));
    EXPECT_EQ(1u, count(host->process().lines(ChildProcess::Stream::err), kConnectFailed));
}

const ClientCertificate kClientCertificates[] = {
    {"CertificateAndKey", {&TlsBrokerFiles::clientCertFile, &TlsBrokerFiles::clientKeyFile}, ""},
    {"KeyInTheCertificateFile", {&TlsBrokerFiles::clientPemFile}, ""},
    {"NoCertificate", {}, "TLS handshake failed: .*certificate required"},
    {"CertificateOfAnotherCa",
     {&TlsBrokerFiles::otherClientPemFile},
     "TLS handshake failed: .*unknown ca"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostMqttClientCertificate, ::testing::ValuesIn(kClientCertificates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
