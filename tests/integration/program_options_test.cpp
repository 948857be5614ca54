// mukvz-host and sma-sim as processes, for what their command lines print before they serve
// anything: the version line, the usage text, and which option lacks its value.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace {

using kvz::test_support::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kExitWait = 10s;

struct Outcome {
    std::optional<int> status;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Runs the program to its end and collects both of its streams whole.
Outcome run(const std::string& path, const std::vector<std::string>& args) {
    ChildProcess process(path, args);
    process.closeInput();
    Outcome outcome;
    outcome.status = process.waitExit(kExitWait);
    // A pattern that matches no line: waits until the stream is closed.
    const std::regex never("x^");
    process.waitForLine(ChildProcess::Stream::out, never, kExitWait);
    process.waitForLine(ChildProcess::Stream::err, never, kExitWait);
    outcome.out = process.lines(ChildProcess::Stream::out);
    outcome.err = process.lines(ChildProcess::Stream::err);
    return outcome;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

enum class Stream { out, err };

struct CommandLineCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int status;
    // The stream that must carry the text (after an error: the reason, then the usage); the
    // other one must stay empty.
    Stream stream;
    // The first line of that stream, as a whole-line pattern.
    const char* firstLine;
    // A line that must be somewhere in that stream; empty: none.
    const char* alsoLine;
    friend void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kVersion = MRP_PROJECT_VERSION;

// A case's pattern with "@VERSION@" standing for the project version, dots escaped.
std::regex pattern(const char* text) {
    const std::string escaped = std::regex_replace(kVersion, std::regex("\\."), "\\.");
    return std::regex(std::regex_replace(std::string(text), std::regex("@VERSION@"), escaped));
}

class ProgramCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Catches a version that is not the project's, --help treated as an unknown argument (exit 2),
// help text sent to standard error, a missing value reported as an unknown argument or without
// naming the option, and an option taken as the value of the one before it.
TEST_P(ProgramCommandLine, PrintsWhatItShouldAndExits) {
    const CommandLineCase& c = GetParam();
    const Outcome outcome = run(c.program, c.args);
    ASSERT_EQ(std::optional<int>(c.status), outcome.status) << joined(outcome.err);
    const auto& lines = c.stream == Stream::out ? outcome.out : outcome.err;
    const auto& other = c.stream == Stream::out ? outcome.err : outcome.out;
    EXPECT_TRUE(other.empty()) << joined(other);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.front(), pattern(c.firstLine))) << joined(lines);
    if (*c.alsoLine != '\0') {
        const std::regex also = pattern(c.alsoLine);
        bool found = false;
        for (const auto& line : lines) {
            found = found || std::regex_match(line, also);
        }
        EXPECT_TRUE(found) << c.alsoLine << " not in:\n" << joined(lines);
    }
}

const char* const kHost = MRP_HOST_PATH;
const char* const kSim = MRP_SIM_PATH;

const CommandLineCase kCommandLines[] = {
    {"HostVersion",
     kHost,
     {"--version"},
     0,
     Stream::out,
     R"(mukvz-host @VERSION@( \(git [-A-Za-z0-9._+~]+\))?)",
     ""},
    {"SimVersion",
     kSim,
     {"--version"},
     0,
     Stream::out,
     R"(sma-sim @VERSION@( \(git [-A-Za-z0-9._+~]+\))?)",
     ""},
    {"HostHelp", kHost, {"--help"}, 0, Stream::out, R"(usage: mukvz-host .*)", R"( *--version .*)"},
    {"SimHelp",
     kSim,
     {"--help"},
     0,
     Stream::out,
     R"(usage: sma-sim .*)",
     R"(Without arguments it listens on 127\.0\.0\.1 \(this machine only\) on a free port.*)"},
    {"SimShortHelp", kSim, {"-h"}, 0, Stream::out, R"(usage: sma-sim .*)", ""},
    {"HostPluginLast",
     kHost,
     {"--plugin"},
     2,
     Stream::err,
     R"(mukvz-host: --plugin needs a value)",
     R"(usage: mukvz-host .*)"},
    {"HostHttpLast", kHost, {"--http"}, 2, Stream::err, R"(mukvz-host: --http needs a value)", ""},
    {"HostSmaEmpty", kHost, {"--sma="}, 2, Stream::err, R"(mukvz-host: --sma needs a value)", ""},
    {"HostMqttLast",
     kHost,
     {"--bus-stdin", "--mqtt"},
     2,
     Stream::err,
     R"(mukvz-host: --mqtt needs a value)",
     ""},
    {"HostLogLevelBeforeOption",
     kHost,
     {"--log-level", "--bus-stdin"},
     2,
     Stream::err,
     R"(mukvz-host: --log-level needs a value)",
     ""},
    {"HostPluginBeforeOption",
     kHost,
     {"--plugin", "--http", "127.0.0.1:0"},
     2,
     Stream::err,
     R"(mukvz-host: --plugin needs a value)",
     ""},
    {"HostMqttScheme",
     kHost,
     {"--mqtt", "foo://x:1"},
     2,
     Stream::err,
     R"(mukvz-host: --mqtt takes tcp://HOST:PORT or ssl://HOST:PORT \(also mqtt://, mqtts://, )"
     R"(ws://, wss://\), not 'foo://x:1')",
     R"(usage: mukvz-host .*)"},
    {"SimListenLast",
     kSim,
     {"--listen"},
     2,
     Stream::err,
     R"(sma-sim: --listen needs a value)",
     R"(usage: sma-sim .*)"},
    {"SimListenEmpty",
     kSim,
     {"--listen="},
     2,
     Stream::err,
     R"(sma-sim: --listen needs a value)",
     ""},
    {"SimListenBeforeOption",
     kSim,
     {"--listen", "--version"},
     2,
     Stream::err,
     R"(sma-sim: --listen needs a value)",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct JournalUsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
    friend void PrintTo(const JournalUsageCase& c, std::ostream* os) { *os << c.name; }
};

class HostUsageUnderJournal : public ::testing::TestWithParam<JournalUsageCase> {};

// Catches a refused command line whose reason reaches the journal at information priority (no
// "<3>"), and the usage text written to the journal line by line instead of one line saying
// where it is.
TEST_P(HostUsageUnderJournal, ReasonAtErrPriorityAndNoUsage) {
    const JournalUsageCase& c = GetParam();
    // The shell that becomes the host names its own standard error in JOURNAL_STREAM, as the
    // service manager does for the stream it reads.
    std::vector<std::string> args{
        "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) exec \"$0\" \"$@\"", kHost};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run("/bin/sh", args);
    ASSERT_EQ(std::optional<int>(2), outcome.status) << joined(outcome.err);
    EXPECT_TRUE(outcome.out.empty()) << joined(outcome.out);
    const std::vector<std::string> expected{std::string("<3>mukvz-host: ") + c.reason,
                                            "<6>mukvz-host: mukvz-host --help shows the options"};
    EXPECT_EQ(expected, outcome.err) << joined(outcome.err);
}

const JournalUsageCase kJournalUsage[] = {
    {"LogLevel", {"--log-level", "warn"}, "unknown log level 'warn'"},
    {"BrokerScheme",
     {"--mqtt", "foo://x:1"},
     "--mqtt takes tcp://HOST:PORT or ssl://HOST:PORT (also mqtt://, mqtts://, ws://, wss://), "
     "not 'foo://x:1'"},
};

INSTANTIATE_TEST_SUITE_P(Reasons, HostUsageUnderJournal, ::testing::ValuesIn(kJournalUsage),
                         [](const auto& info) { return std::string(info.param.name); });

// The standard output of a shell command, without its trailing line break; empty if it failed.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return "";
    }
    std::string text;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
        text += chunk.data();
    }
    if (::pclose(pipe.release()) != 0) {
        return "";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Catches a version line that names no commit of the sources (a description made up, cut or
// taken from another repository), programs of one build that describe different commits, and a
// git description claimed for sources that are not a git work tree of their own. Which commit the
// build describes is left open: one may commit (or check out another commit) without rebuilding.
TEST(ProgramVersion, DescribesACommitOfTheSources) {
    const std::string source = MRP_SOURCE_DIR;
    const std::string top =
        commandOutput("git -C '" + source + "' rev-parse --show-toplevel 2>/dev/null");
    const bool ownTree = !top.empty() && commandOutput("realpath '" + top + "'") ==
                                             commandOutput("realpath '" + source + "'");
    std::set<std::string> descriptions;
    for (const auto& [program, path] : {std::pair{"mukvz-host", kHost}, {"sma-sim", kSim}}) {
        const Outcome outcome = run(path, {"--version"});
        ASSERT_EQ(1u, outcome.out.size()) << joined(outcome.out);
        const std::string expected = std::string(program) + " " + kVersion;
        const std::string line = outcome.out.front();
        if (!ownTree) {
            EXPECT_EQ(expected, line);
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match,
                                     pattern("[a-z-]+ @VERSION@ \\(git ([A-Za-z0-9._+~-]+?)"
                                             "(-dirty)?\\)")))
            << line;
        EXPECT_EQ(expected, line.substr(0, expected.size())) << line;
        descriptions.insert(match[1]);
        // git reads its own descriptions (TAG-N-gHASH, or the abbreviated hash) as revisions.
        EXPECT_NE("", commandOutput("git -C '" + source + "' rev-parse --verify --quiet '" +
                                    std::string(match[1]) + "^{commit}' 2>/dev/null"))
            << line << " names no commit of " << source;
    }
    EXPECT_LE(descriptions.size(), 1u) << "the programs describe different commits";
}

}  // namespace
