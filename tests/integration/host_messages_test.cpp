// What mukvz-host as a process tells the operator about a broker that is down and about secret
// files under its unit: the words of the line, and the fix it leads to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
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

}  // namespace
