// mukvz-host --check-config as a process: what it prints for a command line the host can run with,
// and the first problem it names (exit 2) for one that the host would fail on at its start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/TlsBrokerFiles.h"
#include "support/ChildProcess.h"
#include "support/loopback_acceptor.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::TlsBrokerFiles;
using Stream = ChildProcess::Stream;

struct Outcome {
    std::optional<int> status;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Runs `mukvz-host --check-config` with the arguments to its end; `shellPrefix` (shell text) runs
// before the host in the shell that becomes it.
Outcome checkConfig(const std::vector<std::string>& args, const std::string& shellPrefix = "") {
    // A free HTTP port unless the case names its own (the last one counts): 8080 may be taken by
    // anything on the machine.
    std::vector<std::string> all{"-c",          shellPrefix + "exec \"$0\" \"$@\"",
                                 MRP_HOST_PATH, "--check-config",
                                 "--plugin",    MRP_PLUGIN_PATH,
                                 "--http",      "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess process("/bin/sh", all);
    process.closeInput();
    Outcome outcome;
    outcome.status = process.waitExit(20s);
    const std::regex never("x^");
    process.waitForLine(Stream::out, never, 5s);
    process.waitForLine(Stream::err, never, 5s);
    outcome.out = process.lines(Stream::out);
    outcome.err = process.lines(Stream::err);
    return outcome;
}

bool anyMatch(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex wanted(pattern);
    for (const auto& line : lines) {
        if (std::regex_search(line, wanted)) {
            return true;
        }
    }
    return false;
}

class CheckConfig : public ::testing::Test {
  protected:
    std::string privateFile(const std::string& text, mode_t mode) {
        const std::string path = m_files.copyOf(m_files.caFile());
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    TlsBrokerFiles m_files;
};

// Catches a check that fails a command line the host runs with, that does not say what the host
// would run with (every file it read among it), that prints the password, or that leaves
// something listening on the HTTP address.
TEST_F(CheckConfig, PrintsWhatTheHostWouldRunWith) {
    const std::string password = m_files.hostPasswordFile(TlsBrokerFiles::kPassword);
    const Outcome outcome =
        checkConfig({"--http", "127.0.0.1:0", "--sma", "127.0.0.1:7000", "--mqtt",
                     "ssl://localhost:8883", "--mqtt-ca", m_files.caFile(), "--mqtt-cert",
                     m_files.clientCertFile(), "--mqtt-key", m_files.clientKeyFile(), "--mqtt-user",
                     TlsBrokerFiles::kUser, "--mqtt-password-file", password});
    ASSERT_EQ(std::optional<int>(0), outcome.status) << joined(outcome.err);
    const std::string text = joined(outcome.out);
    EXPECT_EQ("configuration ok", outcome.out.back()) << text;
    for (const std::string& line :
         {std::string("^  http +127\\.0\\.0\\.1:0 \\(free to listen on\\)$"),
          std::string("^  sma +127\\.0\\.0\\.1:7000$"),
          std::string("^  mqtt +ssl://localhost:8883 \\(localhost resolves to "),
          "^  mqtt-ca +" + m_files.caFile() + " \\(1 certificates\\)$",
          "^  mqtt-cert +" + m_files.clientCertFile() + " \\(.*CN ?= ?mrp-client, key in " +
              m_files.clientKeyFile() + "\\)$",
          "^  mqtt-user +" + std::string(TlsBrokerFiles::kUser) + ", password from " + password +
              "$"}) {
        EXPECT_TRUE(anyMatch(outcome.out, line)) << line << " not in\n" << text;
    }
    EXPECT_EQ(std::string::npos, (text + joined(outcome.err)).find(TlsBrokerFiles::kPassword));
}

struct ProblemCase {
    const char* name;
    // The arguments, given the test's files.
    std::function<std::vector<std::string>(TlsBrokerFiles&, const std::string& taken)> args;
    // What the one line on standard error says after "mukvz-host: configuration refused: ".
    std::string problem;
    friend void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }
};

class CheckConfigProblems : public ::testing::TestWithParam<ProblemCase> {};

// Catches a check that passes a command line the host would fail on at its start (a file it cannot
// read or use, an address it cannot listen on or pass to the plugin), or that names the problem
// without the option and file, prints a summary after all, or exits with the start's code 1.
TEST_P(CheckConfigProblems, NamesTheFirstProblemAndExits2) {
    const ProblemCase& c = GetParam();
    TlsBrokerFiles files;
    // A port that something listens on.
    kvz::test_support::loopback_acceptor listener(asio::ip::make_address("127.0.0.1"), true,
                                                  [](asio::ip::tcp::socket) {});
    const std::string taken = "127.0.0.1:" + std::to_string(listener.port());
    std::vector<std::string> args = c.args(files, taken);
    std::string problem = std::regex_replace(c.problem, std::regex("FOLDER"),
                                             files.caFile().substr(0, files.caFile().rfind('/')));
    problem = std::regex_replace(problem, std::regex("TAKEN"), taken);
    const Outcome outcome = checkConfig(args);
    ASSERT_EQ(std::optional<int>(2), outcome.status) << joined(outcome.err);
    EXPECT_TRUE(outcome.out.empty()) << joined(outcome.out);
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_TRUE(std::regex_match(outcome.err.back(),
                                 std::regex("mukvz-host: configuration refused: " + problem)))
        << joined(outcome.err);
}

const ProblemCase kProblems[] = {
    {"HttpTaken",
     [](TlsBrokerFiles&, const std::string& taken) -> std::vector<std::string> {
         return {"--http", taken};
     },
     "http: cannot listen on TAKEN: address already in use .*"},
    {"SmaInvalidIpv4",
     [](TlsBrokerFiles&, const std::string&) -> std::vector<std::string> {
         return {"--sma", "999.1.1.1:7000"};
     },
     "--sma 999\\.1\\.1\\.1:7000: not a valid IPv4 address \\(four numbers from 0 to 255\\)"},
    {"SmaName",
     [](TlsBrokerFiles&, const std::string&) -> std::vector<std::string> {
         return {"--sma", "localhost:7000"};
     },
     "--sma localhost:7000: not numeric: the plugin takes only numeric addresses \\(give --sma "
     "127\\.0\\.0\\.1:7000\\)"},
    {"PluginMissing",
     [](TlsBrokerFiles& f, const std::string&) -> std::vector<std::string> {
         return {"--plugin", f.caFile() + ".so"};
     },
     "--plugin FOLDER/ca\\.crt\\.so: cannot read: No such file or directory"},
    {"PasswordMissing",
     [](TlsBrokerFiles& f, const std::string&) -> std::vector<std::string> {
         return {"--mqtt", "tcp://127.0.0.1:1883", "--mqtt-user",
                 "u",      "--mqtt-password-file", f.caFile() + ".none"};
     },
     "--mqtt-password-file FOLDER/ca\\.crt\\.none: cannot read: No such file or directory"},
    {"PasswordReadable",
     [](TlsBrokerFiles& f, const std::string&) -> std::vector<std::string> {
         return {"--mqtt", "ssl://localhost:8883", "--mqtt-user",
                 "u",      "--mqtt-password-file", f.copyOf(f.caFile())};
     },
     "--mqtt-password-file FOLDER/copy-1: other users may read or change it \\(mode 0644\\).*"},
    {"CaNotPem",
     [](TlsBrokerFiles& f, const std::string&) -> std::vector<std::string> {
         return {"--mqtt", "ssl://localhost:8883", "--mqtt-ca", f.clientKeyFile()};
     },
     "--mqtt-ca FOLDER/client\\.key: holds no PEM certificate"},
    {"KeyOfAnotherCertificate",
     [](TlsBrokerFiles& f, const std::string&) -> std::vector<std::string> {
         return {"--mqtt",           "ssl://localhost:8883", "--mqtt-cert",
                 f.clientCertFile(), "--mqtt-key",           f.otherClientPemFile()};
     },
     "--mqtt-key FOLDER/other-client\\.pem: the private key does not belong to the certificate "
     "in FOLDER/client\\.crt"},
};

INSTANTIATE_TEST_SUITE_P(Problems, CheckConfigProblems, ::testing::ValuesIn(kProblems),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the problem reaching the journal at information priority when the journal reads
// standard error.
TEST(CheckConfigJournal, TheProblemIsAtErrPriority) {
    const Outcome outcome = checkConfig({"--sma", "999.1.1.1:7000"},
                                        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) ");
    ASSERT_EQ(std::optional<int>(2), outcome.status) << joined(outcome.err);
    ASSERT_EQ(1u, outcome.err.size()) << joined(outcome.err);
    EXPECT_EQ(0u, outcome.err.front().rfind("<3>mukvz-host: configuration refused: --sma ", 0))
        << outcome.err.front();
}

}  // namespace
