// What mukvz-host as a process tells the operator about a broker that is down and about secret
// files under its unit: the words of the line, and the fix it leads to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "e2e/NotifySocket.h"
#include "e2e/TlsBrokerFiles.h"
#include "support/ChildProcess.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;
using kvz::test_support::HostProcess;
using kvz::test_support::TlsBrokerFiles;
using Stream = ChildProcess::Stream;

struct DownCase {
    const char* name;
    const char* scheme;
    bool withCa;
    friend void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }
};

class BrokerDown : public ::testing::TestWithParam<DownCase> {};

// Catches a broker that is down told of as Paho's "TCP/TLS connect failure" for one scheme and as
// a refused connection for the other: an operator should read the same words for both.
TEST_P(BrokerDown, SaysTheConnectionIsRefused) {
    const DownCase& c = GetParam();
    TlsBrokerFiles files;
    const std::string uri = std::string(c.scheme) +
                            "localhost:" + std::to_string(kvz::test_support::freeLoopbackPort());
    std::vector<std::string> args{"--mqtt", uri};
    if (c.withCa) {
        args.insert(args.end(), {"--mqtt-ca", files.caFile()});
    }
    HostProcess host(args);
    EXPECT_TRUE(host.logged(std::regex(hostLine("Warning host/Mqtt mqtt connect to ") + uri +
                                       " failed: cannot connect: Connection refused; retrying "
                                       "every [0-9]+ ms$"),
                            20s))
        << host.transcript();
}

const DownCase kDown[] = {
    {"Tcp", "tcp://", false},
    {"Ssl", "ssl://", true},
};

INSTANTIATE_TEST_SUITE_P(Schemes, BrokerDown, ::testing::ValuesIn(kDown),
                         [](const auto& info) { return std::string(info.param.name); });

struct SecretCase {
    const char* name;
    // The --mqtt-password-file, given a private file of the test's own (0644) in a folder of its
    // own.
    std::string (*path)(const std::string& readable);
    // The reason, after "--mqtt-password-file PATH: ".
    const char* reason;
    friend void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }
};

class SecretUnderUnit : public ::testing::TestWithParam<SecretCase> {};

// Catches hints that lead an operator running the unit to a dead end: "chmod 600" for a file the
// service's user then cannot read, "No such file" for a credential without the /etc/credstore
// file to create, and a file in /home or /tmp that the sandbox hides without a word of it.
TEST_P(SecretUnderUnit, NamesTheFixUnderTheUnit) {
    const SecretCase& c = GetParam();
    TlsBrokerFiles files;
    const std::string readable = files.copyOf(files.caFile());
    const std::string path = c.path(readable);
    // The environment the service manager gives a unit with credentials.
    ChildProcess host("/usr/bin/env", {"CREDENTIALS_DIRECTORY=/run/credentials/mukvz-host.service",
                                       MRP_HOST_PATH, "--plugin", MRP_PLUGIN_PATH, "--http",
                                       "127.0.0.1:0", "--mqtt", "ssl://localhost:8883",
                                       "--mqtt-user", "replay", "--mqtt-password-file", path});
    ASSERT_EQ(std::optional<int>(1), host.waitExit(20s)) << host.transcript();
    const std::string reason = std::regex_replace(std::string(c.reason), std::regex("PATH"), path);
    EXPECT_TRUE(host.waitForLine(
        Stream::err, std::regex(hostLine("Fatal host/Host mukvz-host cannot start: ")), 5s));
    bool found = false;
    for (const auto& line : host.lines(Stream::err)) {
        found =
            found || line.find("--mqtt-password-file " + path + ": " + reason) != std::string::npos;
    }
    EXPECT_TRUE(found) << reason << "\nnot in\n" << host.transcript();
}

const SecretCase kSecrets[] = {
    {"OthersMayRead", [](const std::string& readable) { return readable; },
     "other users may read or change it (mode 0644); under the service, put it in "
     "/etc/credstore/mukvz-host.mqtt-password (owned by root, mode 0600) and give "
     "/run/credentials/mukvz-host.service/mqtt-password, the copy that the service may read"},
    {"CredentialMissing",
     [](const std::string&) {
         return std::string("/run/credentials/mukvz-host.service/mqtt-password");
     },
     "cannot read: No such file or directory; the service gets this file from "
     "/etc/credstore/mukvz-host.mqtt-password: create it there, owned by root, mode 0600"},
    {"UnderHome",
     [](const std::string&) { return std::string("/home/mrp-no-such-user/mqtt-password"); },
     "cannot read: No such file or directory; the service does not see /root, /home and "
     "/run/user (ProtectHome=yes): put the file elsewhere, such as /etc/mukvz"},
    {"UnderTmp", [](const std::string& readable) { return readable + ".gone"; },
     "cannot read: No such file or directory; the service has a /tmp and /var/tmp of its own "
     "(PrivateTmp=yes) and does not see this one: put the file elsewhere, such as /etc/mukvz"},
};

INSTANTIATE_TEST_SUITE_P(Files, SecretUnderUnit, ::testing::ValuesIn(kSecrets),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines that match `written`, and the counts of lines left out that match `leftOut` (its
// first group), added up.
std::pair<std::size_t, std::size_t> linesAndLeftOut(const std::vector<std::string>& lines,
                                                    const std::regex& written,
                                                    const std::regex& leftOut) {
    std::size_t shown = 0;
    std::size_t counted = 0;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, leftOut)) {
            counted += std::stoul(m[1]);
        }
        shown += std::regex_search(line, written) ? 1 : 0;
    }
    return {shown, counted};
}

// Catches lines that any client can cause without a bound (a request the host refuses, a GET on
// an operation route: one line each, however many), and a bound whose lines do not say how many
// they left out (the lines written and the counts must add up to the requests, at stop included).
TEST(ClientCausedLines, AreBoundedAndCounted) {
    constexpr std::size_t kRequests = 40;
    HostProcess host({});
    kvz::test_support::HttpProbe http(host.httpPort());
    for (std::size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(200, http.request("GET", "/mukvz/mrp/mrpGetPlanList").status);
        EXPECT_EQ("HTTP/1.1 400 Bad Request",
                  kvz::test_support::rawStatusLine(host.httpPort(),
                                                   "GET /mukvz/mrp/health HTTP/1.1\r\n\r\n"));
    }
    EXPECT_EQ(0, host.process().stop());
    ASSERT_TRUE(host.logged(std::regex(hostLine("Information host/Host stopped$")), 5s))
        << host.transcript();
    const std::vector<std::string> lines = host.process().lines(Stream::err);
    const auto [methodLines, methodLeftOut] = linesAndLeftOut(
        lines,
        std::regex(
            hostLine("Error src/pluginmrp/PluginMissionReplay:597 use form-data, only POST "
                     "method is allowed( \\(lines left out since the last one: [0-9]+\\))?$")),
        std::regex("PluginMissionReplay:597 use form-data, only POST method is allowed.*lines left "
                   "out since the last one: ([0-9]+)\\)?$"));
    EXPECT_LE(methodLines, 10u) << host.transcript();
    EXPECT_EQ(kRequests, methodLines + methodLeftOut) << host.transcript();
    const auto [refusedLines, refusedLeftOut] = linesAndLeftOut(
        lines,
        std::regex(hostLine("Warning host/Http http 127\\.0\\.0\\.1:[0-9]+: .* refused with "
                            "400: no Host field")),
        std::regex("host/Http .*refused.*lines left out since the last one: ([0-9]+)\\)?$"));
    EXPECT_LE(refusedLines, 10u) << host.transcript();
    EXPECT_EQ(kRequests, refusedLines + refusedLeftOut) << host.transcript();
}

// Catches a STATUS= line that the service manager never gets, or one that does not follow the
// link to the SMA micro service (still "up" after the service stopped, not "up" again after it
// came back).
TEST(ServiceStatus, FollowsTheLinkToTheService) {
    kvz::test_support::NotifySocket notify;
    kvz::test_support::SimProcess sim;
    const std::string sma = "127.0.0.1:" + std::to_string(sim.port());
    ChildProcess host("/usr/bin/env", {"NOTIFY_SOCKET=" + notify.path(), MRP_HOST_PATH, "--plugin",
                                       MRP_PLUGIN_PATH, "--http", "127.0.0.1:0", "--sma", sma});
    ASSERT_EQ("READY=1", notify.nextState(30s).value_or("(none)")) << host.transcript();
    const std::string up = "sma micro service " + sma + " link up";
    EXPECT_TRUE(notify.nextStatus(up, 20s)) << host.transcript();
    EXPECT_EQ(0u, notify.statuses().back().rfind("serving http on 127.0.0.1:", 0))
        << notify.statuses().back();
    sim.stop();
    EXPECT_TRUE(notify.nextStatus(sma + " link down", 20s)) << host.transcript();
    EXPECT_NE(std::string::npos, notify.statuses().back().find("not healthy (503)"))
        << notify.statuses().back();
    kvz::test_support::SimProcess again(sim.port());
    EXPECT_TRUE(notify.nextStatus(up, 20s)) << host.transcript();
    EXPECT_EQ(0, host.stop());
    EXPECT_EQ("STOPPING=1", notify.nextState(5s).value_or("(none)"));
}

}  // namespace
