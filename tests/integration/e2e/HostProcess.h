#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace kvz::test_support {

// The built mukvz-host program run by a test: loads the built plugin module, listens for HTTP on
// 127.0.0.1 at a port it picks, plus the arguments the test gives. The constructor waits until
// the host says where it listens and reads the port from that line.
//
// Used by one test thread. The constructor throws std::runtime_error (with the host's output)
// when the host does not come up within the timeout.
class HostProcess {
  public:
    explicit HostProcess(std::vector<std::string> args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

    unsigned short httpPort() const { return m_httpPort; }
    ChildProcess& process() { return *m_process; }
    std::string transcript() const { return m_process->transcript(); }

    // Waits for a line on standard error, after the first `skip` lines.
    bool logged(const std::regex& pattern, std::chrono::milliseconds timeout, std::size_t skip = 0);
    std::size_t logLines() const { return m_process->lineCount(ChildProcess::Stream::err); }

  private:
    std::unique_ptr<ChildProcess> m_process;
    unsigned short m_httpPort = 0;
};

// The built sma-sim program, listening at the given address (port 0: one it picks). The
// constructor waits until it says where it listens and reads the port from that line.
class SimProcess {
  public:
    explicit SimProcess(unsigned short port = 0)
        : SimProcess("127.0.0.1:" + std::to_string(port)) {}
    explicit SimProcess(const std::string& listen);

    unsigned short port() const { return m_port; }
    void stop() { m_process->stop(); }
    // SIGSTOP holds the simulator as a hung service would be (its kernel still accepts and
    // acknowledges), SIGCONT lets it go on.
    void signal(int number) { m_process->signal(number); }

  private:
    std::unique_ptr<ChildProcess> m_process;
    unsigned short m_port = 0;
};

}  // namespace kvz::test_support
