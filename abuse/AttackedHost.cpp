/*
 * Starts one host process, learns its ports from its log and reads its figures while it runs. The
 * host picks free ports itself, so the constructor has to wait for the log lines before either
 * port is known. A host that is pinned to CPUs is started through taskset, which changes both the
 * program and the arguments.
 */
#include "abuse/AttackedHost.h"

#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "abuse/AbuseLimits.h"
#include "support/ChildProcess.h"

namespace kvz::abuse {
namespace {

// With CPUs set, the arguments are those of taskset and the host's path becomes one of them: CPUs
// 0-1 give "-c 0-1 hostPath --plugin ...".
std::vector<std::string> commandLine(const HostSetup& setup,
                                     const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args;
    if (!setup.cpus.empty()) {
        args = {"-c", setup.cpus, setup.hostPath};
    }
    for (const std::string& a :
         {std::string("--plugin"), setup.pluginPath, std::string("--http"),
          std::string("127.0.0.1:0"), std::string("--log-level"), std::string("error")}) {
        args.push_back(a);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

// No matching line gives 0, which the constructor takes as "not found".
std::uint16_t portFrom(const std::optional<std::string>& text) {
    return text ? static_cast<std::uint16_t>(std::stoi(*text)) : 0;
}

}  // namespace

AttackedHost::AttackedHost(const HostSetup& setup, const std::string& name,
                           const std::vector<std::string>& extraArgs)
    : m_logPath(setup.workDir + "/host-" + name + ".log") {
    // taskset replaces itself with the program it runs, so the process id is still the host's and
    // the figures are not those of a wrapper.
    const std::string program = setup.cpus.empty() ? setup.hostPath : setup.tasksetPath;
    m_process = std::make_unique<test_support::ChildProcess>(
        program, commandLine(setup, extraArgs), test_support::ChildProcess::LogFile{m_logPath});
    m_httpPort = portFrom(m_process->waitForLogLine(
        std::regex("http listening on 127\\.0\\.0\\.1:([0-9]+)"), kHostStartLimit));
    if (m_httpPort == 0) {
        throw std::runtime_error("mukvz-host did not start; see " + m_logPath);
    }
    // A limit of zero adds no wait, so the simulator's line must be in the log by the time the
    // HTTP line is.
    m_simPort = portFrom(m_process->waitForLogLine(
        std::regex("sma micro service at 127\\.0\\.0\\.1:([0-9]+) \\(embedded simulator\\)"),
        std::chrono::milliseconds(0)));
}

// Defined here because ChildProcess is an incomplete type in the header, and unique_ptr needs the
// full type to delete it.
AttackedHost::~AttackedHost() = default;

pid_t AttackedHost::pid() const {
    return m_process->pid();
}

bool AttackedHost::running() {
    return m_process->running();
}

int AttackedHost::stop() {
    return m_process->stop(std::chrono::seconds(10));
}

ProcessFigures AttackedHost::atRest(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessFigures previous = now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ProcessFigures current = now();
        // Memory is left out of the comparison, as it may keep moving. Descriptors of 30, 32 and
        // 32 with steady threads return the third reading; past the deadline the latest one is
        // returned, settled or not.
        if ((current.fds == previous.fds && current.threads == previous.threads) ||
            std::chrono::steady_clock::now() > deadline) {
            return current;
        }
        previous = current;
    }
}

}  // namespace kvz::abuse
