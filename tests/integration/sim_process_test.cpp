// The sma-sim program as a process: the line it prints, serving, and its exit on signals and on
// bad arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_client.h"

extern char** environ;

namespace {

using kvz::test_support::SimTestClient;
using namespace std::chrono_literals;

// sma-sim started with its standard output and standard error on pipes; killed by its id if a
// test leaves it.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& arguments) {
        int pipeFds[2];
        int errFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (::pipe2(errFds, O_CLOEXEC) != 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
        std::vector<std::string> args = {SMA_SIM_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, SMA_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        ::close(errFds[1]);
        m_out = pipeFds[0];
        m_err = errFds[0];
        if (spawned != 0) {
            ::close(m_out);
            ::close(m_err);
            throw std::runtime_error("cannot start sma-sim");
        }
    }

    ~SimProcess() {
        if (!m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // Everything the process wrote to standard output until it closed it or `timeout` passed.
    std::string readOutput(std::chrono::milliseconds timeout, bool untilNewline) {
        return readFrom(m_out, timeout, untilNewline);
    }

    // Everything the process wrote to standard error until it closed it (at its exit) or
    // `timeout` passed.
    std::string readErrors(std::chrono::milliseconds timeout) {
        return readFrom(m_err, timeout, false);
    }

    void signal(int number) { ::kill(m_pid, number); }

    // The exit status, or nullopt if the process is still running after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    static std::string readFrom(int fd, std::chrono::milliseconds timeout, bool untilNewline) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!(untilNewline && text.find('\n') != std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_exited = false;
};

struct SignalCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string address;  // where the printed line must say it listens
    std::string connect;  // where a client reaches it
    int signal;
    bool warns;  // that it is reachable from the network, on standard error
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class SmaSimProcess : public ::testing::TestWithParam<SignalCase> {};

// Catches a missing, late or wrongly formatted listening line, a program that does not serve
// where it says, one that does not exit 0 on SIGINT and SIGTERM, and one that is reachable from
// the network without a warning (or warns on a loopback address).
TEST_P(SmaSimProcess, PrintsWhereItListensServesAndExitsOnSignal) {
    const SignalCase& c = GetParam();
    SimProcess process(c.arguments);
    const std::string line = process.readOutput(10000ms, true);
    if (c.address == "::1" && line.empty()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string host = c.address == "::1" ? "[::1]" : c.address;
    const std::string prefix = "sma-sim listening on " + host + ":";
    ASSERT_EQ(0u, line.rfind(prefix, 0)) << line;
    const std::string portText = line.substr(prefix.size());
    ASSERT_TRUE(portText.size() >= 2 && portText.back() == '\n' &&
                portText.find_first_not_of("0123456789") == portText.size() - 1)
        << line;
    const auto port = static_cast<unsigned short>(std::stoi(portText));
    ASSERT_NE(0, port);
    {
        SimTestClient client(c.connect, port);
        EXPECT_EQ(R"({"speed":1})", client.call("mrpGetRPSpeed", "{}").text);
        process.signal(c.signal);
        EXPECT_EQ(std::optional<int>(0), process.waitExit(10000ms));
        EXPECT_TRUE(client.closedByServer());
    }
    EXPECT_EQ("", process.readOutput(100ms, false)) << "only one line on standard output";
    const std::string errors = process.readErrors(10000ms);
    if (c.warns) {
        const std::string warning = "sma-sim: warning: listening on " + host + ":" +
                                    std::to_string(port) + ", which is reachable from the network";
        EXPECT_EQ(0u, errors.rfind(warning, 0)) << errors;
        EXPECT_EQ(1, std::count(errors.begin(), errors.end(), '\n')) << errors;
    } else {
        EXPECT_EQ("", errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SmaSimProcess,
    ::testing::Values(
        SignalCase{"DefaultSigterm", {}, "127.0.0.1", "127.0.0.1", SIGTERM, false},
        SignalCase{
            "ListenSigint", {"--listen", "127.0.0.1:0"}, "127.0.0.1", "127.0.0.1", SIGINT, false},
        SignalCase{"Ipv6Sigterm", {"--listen", "[::1]:0"}, "::1", "::1", SIGTERM, false},
        SignalCase{
            "AllAddressesWarn", {"--listen", "0.0.0.0:0"}, "0.0.0.0", "127.0.0.1", SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    friend void PrintTo(const BadArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class SmaSimBadArguments : public ::testing::TestWithParam<BadArgumentsCase> {};

// Catches a program that starts serving, or exits 0, on an address it cannot use.
TEST_P(SmaSimBadArguments, ExitsWithAnErrorAndPrintsNothing) {
    SimProcess process(GetParam().arguments);
    EXPECT_EQ(std::optional<int>(GetParam().status), process.waitExit(10000ms));
    EXPECT_EQ("", process.readOutput(100ms, false));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SmaSimBadArguments,
    ::testing::Values(BadArgumentsCase{"HostName", {"--listen", "localhost:0"}, 2},
                      BadArgumentsCase{"NoPort", {"--listen", "127.0.0.1"}, 2},
                      BadArgumentsCase{"PortTooLarge", {"--listen", "127.0.0.1:65536"}, 2},
                      BadArgumentsCase{"Ipv6WithoutBrackets", {"--listen", "::1:0"}, 2},
                      BadArgumentsCase{"UnknownOption", {"--port", "1"}, 2},
                      BadArgumentsCase{"AddressNotLocal", {"--listen", "192.0.2.1:0"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
