// What the host says about an SMA micro service address that is not numeric: the name check and
// the bounded lookup on their own, and mukvz-host started with such an address, which it hands to
// the plugin unchanged after a warning.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/HostLogLine.h"
#include "host/HostNameLookup.h"
#include "support/ChildProcess.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
namespace HostNameLookup = kvz::host::HostNameLookup;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;

struct AddressText {
    const char* name;
    const char* host;
    bool numeric;
    friend void PrintTo(const AddressText& c, std::ostream* os) { *os << c.name; }
};

class HostNameCheck : public ::testing::TestWithParam<AddressText> {};

// Catches a name taken for an address (so no warning is given), or an address the plugin takes
// that is warned about.
TEST_P(HostNameCheck, TellsNumericAddressesFromNames) {
    EXPECT_EQ(GetParam().numeric, HostNameLookup::isNumeric(GetParam().host));
}

const AddressText kAddressTexts[] = {
    {"Ipv4", "127.0.0.1", true},
    {"Ipv6", "::1", true},
    {"Ipv6Scoped", "fe80::1%lo", true},
    {"Ipv4MappedIpv6", "::ffff:10.0.0.1", true},
    {"Localhost", "localhost", false},
    {"DottedName", "sma.local", false},
    {"ShortIpv4", "127.1", false},
    {"Ipv4WithSpace", "127.0.0.1 ", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, HostNameCheck, ::testing::ValuesIn(kAddressTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a lookup that loses the IPv4 address of a name the system knows, or one that gives no
// reason for a name that cannot resolve (the .invalid domain never does).
TEST(HostNameLookupTest, ResolvesKnownNamesAndExplainsUnknownOnes) {
    const HostNameLookup::Result local = HostNameLookup::resolve("localhost");
    ASSERT_FALSE(local.addresses.empty()) << local.error;
    EXPECT_EQ("127.0.0.1", local.addresses.front());
    const HostNameLookup::Result unknown = HostNameLookup::resolve("no-such-host.invalid");
    EXPECT_TRUE(unknown.addresses.empty());
    EXPECT_FALSE(unknown.error.empty());
}

struct HostNameCase {
    const char* name;
    const char* host;
    // The warning after the address, or empty when none may be given.
    const char* warning;
    friend void PrintTo(const HostNameCase& c, std::ostream* os) { *os << c.name; }
};

class SmaHostName : public ::testing::TestWithParam<HostNameCase> {};

// Catches a host that hands a host name on without a word, warns only after the plugin has
// refused it, names no numeric address to use instead, warns about a numeric address, or calls an
// address that is numeric but invalid "not numeric".
TEST_P(SmaHostName, IsWarnedAboutBeforeThePluginStarts) {
    const HostNameCase& c = GetParam();
    const std::string port = std::to_string(kvz::test_support::freeLoopbackPort());
    // The plugin refuses a name, and the host then ends; so no waiting for it to listen.
    ChildProcess host(MRP_HOST_PATH, {"--plugin", MRP_PLUGIN_PATH, "--http", "127.0.0.1:0", "--sma",
                                      std::string(c.host) + ":" + port});
    const std::regex started("PluginMissionReplay:2[12]9 connect to sma micro service failed");
    ASSERT_TRUE(host.waitForLine(ChildProcess::Stream::err, started, 30s)) << host.transcript();
    const std::vector<std::string> lines = host.lines(ChildProcess::Stream::err);
    const std::regex warning(hostLine("Warning host/Host sma micro service address ") +
                             std::regex_replace(std::string(c.host), std::regex("\\."), "\\.") +
                             std::regex_replace(std::string(c.warning), std::regex("PORT"), port) +
                             "$");
    std::size_t warned = lines.size();
    std::size_t refused = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_search(lines[i], std::regex("sma micro service address "))) {
            EXPECT_TRUE(std::regex_search(lines[i], warning)) << lines[i];
            warned = std::min(warned, i);
        }
        if (std::regex_search(lines[i], started)) {
            refused = std::min(refused, i);
        }
    }
    if (*c.warning == '\0') {
        EXPECT_EQ(lines.size(), warned) << host.transcript();
    } else {
        EXPECT_LT(warned, refused) << host.transcript();
    }
}

const HostNameCase kHostNames[] = {
    {"Localhost", "localhost",
     " is not numeric: the plugin takes only numeric addresses and will refuse it; it resolves to "
     "127\\.0\\.0\\.1:PORT(, [^ ]+)* \\(give --sma 127\\.0\\.0\\.1:PORT\\)"},
    {"Unresolvable", "no-such-host.invalid",
     " is not numeric: the plugin takes only numeric addresses and will refuse it, and it does "
     "not resolve: .+"},
    {"BadIpv4", "999.1.1.1",
     " is not a valid IPv4 address \\(four numbers from 0 to 255\\): the plugin will refuse it"},
    {"Numeric", "127.0.0.1", ""},
};

INSTANTIATE_TEST_SUITE_P(Addresses, SmaHostName, ::testing::ValuesIn(kHostNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
