/*
 * Starts the host and simulator programs as child processes and holds each constructor until the
 * program has printed its listening line. The port is cut out of that line, so a test can ask for
 * port 0 and still learn the real one.
 */
#include "e2e/HostProcess.h"

#include "e2e/HostLogLine.h"

#include <stdexcept>

namespace kvz::test_support {

HostProcess::HostProcess(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    std::vector<std::string> all{"--plugin", MRP_PLUGIN_PATH, "--http", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    m_process = std::make_unique<ChildProcess>(MRP_HOST_PATH, all);
    const auto line = m_process->waitForLine(
        ChildProcess::Stream::err,
        std::regex(hostLine("Information host/Listen http listening on 127\\.0\\.0\\.1:([0-9]+)$")),
        timeout);
    if (!line) {
        throw std::runtime_error("mukvz-host did not come up\n" + m_process->transcript());
    }
    m_httpPort = static_cast<unsigned short>(std::stoi(line->groups[1]));
}

bool HostProcess::logged(const std::regex& pattern, std::chrono::milliseconds timeout,
                         std::size_t skip) {
    // To see only new lines, take logLines() before the action and pass it as the skip count.
    return m_process->waitForLineAfter(ChildProcess::Stream::err, skip, pattern, timeout)
        .has_value();
}

SimProcess::SimProcess(const std::string& listen) {
    m_process =
        std::make_unique<ChildProcess>(MRP_SIM_PATH, std::vector<std::string>{"--listen", listen});
    // The greedy ".*:" runs to the last colon, so the address may hold colons itself.
    const auto line = m_process->waitForLine(ChildProcess::Stream::out,
                                             std::regex("^sma-sim listening on .*:([0-9]+)$"),
                                             std::chrono::seconds(20));
    if (!line) {
        throw std::runtime_error("sma-sim did not come up\n" + m_process->transcript());
    }
    m_port = static_cast<unsigned short>(std::stoi(line->groups[1]));
}

}  // namespace kvz::test_support
