// mukvz-host as a service manager runs it: a start that the plugin refuses, signals other than
// the two that stop it, the journal's priority prefixes, the service manager's notifications, and
// the plugin's standard output and a burst of failed calls as bounded log lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "e2e/HttpProbe.h"
#include "e2e/NotifySocket.h"
#include "support/ChildProcess.h"
#include "support/loopback_acceptor.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;
using Stream = ChildProcess::Stream;

std::vector<std::string> hostArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"--plugin", MRP_PLUGIN_PATH, "--http", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::optional<unsigned short> listening(ChildProcess& host) {
    const auto line = host.waitForLine(
        Stream::err, std::regex("host/Listen http listening on 127\\.0\\.0\\.1:([0-9]+)$"), 30s);
    if (!line) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(std::stoi(line->groups[1]));
}

std::size_t countMatching(const std::vector<std::string>& lines, const std::regex& pattern) {
    std::size_t count = 0;
    for (const auto& line : lines) {
        count += std::regex_search(line, pattern) ? 1 : 0;
    }
    return count;
}

// Catches a host that the plugin refused (it installs no route for a host name) and that says it
// listens and runs on, answering every path with 404, instead of failing with a reason and 1.
TEST(HostOperation, RefusedStartExitsWithAFatalLine) {
    const std::string port = std::to_string(kvz::test_support::freeLoopbackPort());
    ChildProcess host(MRP_HOST_PATH, hostArgs({"--sma", "localhost:" + port}));
    const auto status = host.waitExit(30s);
    ASSERT_TRUE(status) << host.transcript();
    EXPECT_EQ(1, *status) << host.transcript();
    const auto fatal = host.waitForLine(
        Stream::err,
        std::regex(hostLine("Fatal host/Host mukvz-host cannot start: plugin installed no "
                            "route: it refused to start \\(see its line above\\)$")),
        5s);
    EXPECT_TRUE(fatal) << host.transcript();
    const std::vector<std::string> lines = host.lines(Stream::err);
    EXPECT_EQ(1u, countMatching(lines, std::regex("PluginMissionReplay:229 connect to sma micro "
                                                  "service failed")))
        << host.transcript();
    EXPECT_EQ(0u, countMatching(lines, std::regex("http listening|try: curl")))
        << host.transcript();
}

// Catches SIGHUP (a service manager's reload), SIGUSR1 or SIGUSR2 ending the host by their default
// action, a host that goes on without a word about them, one that stops serving after them, one
// that no longer stops cleanly on SIGTERM, or one that does not tell the service manager that it
// is ready (only once it listens) and that it stops.
TEST(HostOperation, OtherSignalsAreLoggedAndTheHostServesOn) {
    kvz::test_support::NotifySocket notify;
    std::vector<std::string> args{"NOTIFY_SOCKET=" + notify.path(), MRP_HOST_PATH};
    for (auto& arg : hostArgs({})) {
        args.push_back(arg);
    }
    ChildProcess host("/usr/bin/env", args);
    EXPECT_EQ("READY=1", notify.nextState(30s).value_or("(none)"));
    const auto port = listening(host);
    ASSERT_TRUE(port) << host.transcript();
    struct Case {
        int signal;
        const char* line;
    };
    const Case cases[] = {
        {SIGHUP, "signal 1 \\(SIGHUP\\): nothing to reload; going on$"},
        {SIGUSR1, "signal 10 \\(SIGUSR1\\): no use for it; going on$"},
        {SIGUSR2, "signal 12 \\(SIGUSR2\\): no use for it; going on$"},
    };
    kvz::test_support::HttpFrontEnd http(*port);
    for (const Case& c : cases) {
        host.signal(c.signal);
        EXPECT_TRUE(
            host.waitForLine(Stream::err, std::regex(hostLine("Notice host/Host ") + c.line), 10s))
            << host.transcript();
        EXPECT_EQ(3, kvz::test_support::parseObject(http.call("mrpGetPlanList", "{}"))
                         ->optValue<int>("count", -1))
            << c.line;
    }
    EXPECT_TRUE(host.running());
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.waitExit(30s).value_or(-1)) << host.transcript();
    EXPECT_EQ("STOPPING=1", notify.nextState(5s).value_or("(none)"));
    EXPECT_TRUE(
        host.waitForLine(Stream::err, std::regex(hostLine("Information host/Host stopped$")), 5s))
        << host.transcript();
}

struct WatchdogCase {
    const char* name;
    // MUKVZ_HOST_STALL_HTTP_LOOP_MS: how long the first HTTP I/O loop is kept busy; 0: never.
    int stallMs;
    friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }
};

class HostWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

// Counts the WATCHDOG=1 notifications until the time, the others dropped.
std::size_t watchdogPings(kvz::test_support::NotifySocket& notify,
                          std::chrono::steady_clock::time_point until) {
    std::size_t pings = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return pings;
        }
        const auto message = notify.next(left);
        pings += message && *message == "WATCHDOG=1" ? 1 : 0;
    }
}

// Catches a host that sends no WATCHDOG=1 when the service manager asks for them, or one that
// goes on sending them while an HTTP I/O loop hangs (the service manager would never restart it).
TEST_P(HostWatchdog, PingsOnlyWhileTheLoopsMakeProgress) {
    const WatchdogCase& c = GetParam();
    kvz::test_support::NotifySocket notify;
    std::vector<std::string> args{"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=1000000",
                                  "MUKVZ_HOST_STALL_HTTP_LOOP_MS=" + std::to_string(c.stallMs),
                                  MRP_HOST_PATH};
    for (auto& arg : hostArgs({})) {
        args.push_back(arg);
    }
    ChildProcess host("/usr/bin/env", args);
    ASSERT_EQ("READY=1", notify.nextState(30s).value_or("(none)")) << host.transcript();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    if (c.stallMs > 0) {
        // The host's bound for a loop is 5 s; the line says the pings have stopped.
        ASSERT_TRUE(host.waitForLine(
            Stream::err,
            std::regex(hostLine("Error host/Host watchdog: http I/O loop 1 makes no progress; "
                                "WATCHDOG=1 is no longer sent")),
            30s))
            << host.transcript();
        while (notify.next(0ms)) {
            // those sent before the line
        }
        EXPECT_EQ(0u, watchdogPings(notify, now() + 3s)) << host.transcript();
        EXPECT_TRUE(host.running());
        host.signal(SIGKILL);
    } else {
        // A ping every 0.5 s: three within 20 s, and more after them.
        const auto until = now() + 20s;
        std::size_t pings = 0;
        while (pings < 3 && now() < until) {
            pings += watchdogPings(notify, std::min(until, now() + 500ms));
        }
        EXPECT_LE(3u, pings) << host.transcript();
        EXPECT_LE(1u, watchdogPings(notify, now() + 3s)) << host.transcript();
        EXPECT_EQ(0, host.stop()) << host.transcript();
    }
}

const WatchdogCase kWatchdogCases[] = {
    {"Healthy", 0},
    {"FirstIoLoopStalled", 60000},
};
INSTANTIATE_TEST_SUITE_P(Loops, HostWatchdog, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct JournalCase {
    const char* name;
    // Shell text for JOURNAL_STREAM, run by the shell that then becomes the host.
    const char* value;
    bool prefixed;
    friend void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }
};

class HostJournal : public ::testing::TestWithParam<JournalCase> {};

// Catches lines without the journal's priority prefix while the journal reads standard error, a
// prefix that does not match the line's priority, or a prefix when JOURNAL_STREAM names another
// file (standard output, another inode) or is not DEV:INODE at all.
TEST_P(HostJournal, PrefixesLinesOnlyWhenTheJournalReadsStandardError) {
    const JournalCase& c = GetParam();
    std::vector<std::string> args{
        "-c", std::string("JOURNAL_STREAM=") + c.value + " exec \"$0\" \"$@\"", MRP_HOST_PATH};
    // Refused by the plugin: information, warning, error and fatal lines, then exit 1.
    for (auto& arg : hostArgs({"--sma", "localhost:1"})) {
        args.push_back(arg);
    }
    ChildProcess host("/bin/sh", args);
    ASSERT_EQ(1, host.waitExit(30s).value_or(-1)) << host.transcript();
    ASSERT_TRUE(host.waitForLine(Stream::err, std::regex("Fatal host/Host"), 5s))
        << host.transcript();
    const std::regex line("^(<([0-9])>)?" + hostLine("(\\w+) ").substr(1));
    const std::map<std::string, std::string> syslog{
        {"Fatal", "2"}, {"Error", "3"}, {"Warning", "4"}, {"Notice", "5"}, {"Information", "6"}};
    std::set<std::string> seen;
    for (const auto& text : host.lines(Stream::err)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, line)) << text;
        EXPECT_EQ(c.prefixed, m[1].matched) << text;
        if (c.prefixed) {
            EXPECT_EQ(syslog.at(m[3]), m[2].str()) << text;
        }
        seen.insert(m[3]);
    }
    EXPECT_EQ((std::set<std::string>{"Fatal", "Error", "Warning", "Information"}), seen);
}

const JournalCase kJournalCases[] = {
    {"StandardError", "$(stat -L -c %d:%i /proc/$$/fd/2)", true},
    {"StandardOutput", "$(stat -L -c %d:%i /proc/$$/fd/1)", false},
    {"OtherInode", "$(stat -L -c %d:%i /proc/$$/fd/2)0", false},
    {"NotDevInode", "journal", false},
};

INSTANTIATE_TEST_SUITE_P(Streams, HostJournal, ::testing::ValuesIn(kJournalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the RPC client's bare "End of file" reaching the output without time stamp, priority or
// source, and failed calls that each write a warning however many there are, or whose burst does
// not say how many lines it left out (the written lines and the counts must add up to the calls).
TEST(HostOperation, PluginOutputAndFailedCallsAreBoundedLogLines) {
    // A peer that takes each connection and closes it: every link ends in a failed header read.
    kvz::test_support::loopback_acceptor peer(asio::ip::make_address("127.0.0.1"), true,
                                              [](asio::ip::tcp::socket socket) { socket.close(); });
    ChildProcess host(MRP_HOST_PATH,
                      hostArgs({"--sma", "127.0.0.1:" + std::to_string(peer.port())}));
    const auto port = listening(host);
    ASSERT_TRUE(port) << host.transcript();
    EXPECT_TRUE(host.waitForLine(Stream::err,
                                 std::regex(hostLine("Warning plugin/stdout End of file$")), 20s))
        << host.transcript();
    constexpr std::size_t kCalls = 30;
    kvz::test_support::HttpProbe http(*port);
    for (std::size_t i = 0; i < kCalls; ++i) {
        EXPECT_NE(200, http.post("/mukvz/mrp/mrpGetPlanList", "{}").status);
    }
    EXPECT_EQ(0, host.stop());
    ASSERT_TRUE(
        host.waitForLine(Stream::err, std::regex(hostLine("Information host/Host stopped$")), 5s))
        << host.transcript();
    const std::regex failed(hostLine("Warning host/Http POST /mukvz/mrp/mrpGetPlanList failed: "));
    const std::regex leftOut("host/Http .*lines left out since the last one: ([0-9]+)\\)?$");
    std::size_t written = 0;
    std::size_t counted = 0;
    for (const auto& line : host.lines(Stream::err)) {
        written += std::regex_search(line, failed) ? 1 : 0;
        std::smatch m;
        if (std::regex_search(line, m, leftOut)) {
            counted += std::stoul(m[1]);
        }
    }
    EXPECT_LE(written, 10u) << host.transcript();
    EXPECT_EQ(kCalls, written + counted) << host.transcript();
    const std::regex bare("^End of file$");
    EXPECT_EQ(0u, countMatching(host.lines(Stream::err), bare)) << host.transcript();
    EXPECT_EQ(0u, countMatching(host.lines(Stream::out), bare)) << host.transcript();
}

}  // namespace
