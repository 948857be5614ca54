#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abuse/ProcessFigures.h"

namespace kvz::test_support {
class ChildProcess;
}

namespace kvz::abuse {

// Where the programs are and how the host is started. Plain data.
struct HostSetup {
    std::string hostPath;
    std::string pluginPath;
    std::string tasksetPath;  // with cpus: the host runs under "taskset -c cpus"
    std::string cpus;
    std::string workDir;  // the host's log goes here
};

// One mukvz-host process for one attack, with its HTTP server on a free port of 127.0.0.1 and,
// unless the arguments say otherwise (--sma), its embedded simulator. The constructor waits until
// the host has said where it listens; the destructor stops it by its id.
//
// Used by the run's thread. The constructor throws std::runtime_error when the host does not come
// up within the start limit, and std::system_error when it cannot be started at all.
class AttackedHost {
  public:
    AttackedHost(const HostSetup& setup, const std::string& name,
                 const std::vector<std::string>& extraArgs);
    AttackedHost(const AttackedHost&) = delete;
    AttackedHost& operator=(const AttackedHost&) = delete;
    ~AttackedHost();

    pid_t pid() const;
    std::uint16_t httpPort() const { return m_httpPort; }
    // The embedded simulator's port; 0 when the host was pointed at another service.
    std::uint16_t simPort() const { return m_simPort; }
    const std::string& logPath() const { return m_logPath; }

    bool running();
    // SIGTERM, SIGKILL after a grace period; the exit code (128 + signal when killed).
    int stop();
    ProcessFigures now() const { return ProcessFigures::of(pid()); }
    // The figures once the descriptor and thread counts stay the same over 100 ms.
    ProcessFigures atRest(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    std::string m_logPath;
    std::unique_ptr<test_support::ChildProcess> m_process;
    std::uint16_t m_httpPort = 0;
    std::uint16_t m_simPort = 0;
};

}  // namespace kvz::abuse
