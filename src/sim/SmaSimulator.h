#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimUsage.h"

namespace kvz::sim {

class ReplayService;
class SimServer;

// The SMA micro service simulator: a TCP server that speaks the RPC wire format and carries out
// the replay operations (operations/Operations.h) in memory. Used embedded (the host starts one
// when it is given no server address) and by the sma-sim program.
//
// Owned by its creator. start and stop are called by the owner's thread(s); they are safe to call
// from several threads, and stop may be called while clients are connected and calls are in
// flight; usage may be called from any thread. Serving runs on threads of its own, within the
// bounds of SimLimits.h. start throws std::system_error when it cannot bind
// and std::logic_error when the simulator is already running.
class SmaSimulator {
  public:
    SmaSimulator();
    ~SmaSimulator();  // stops if running
    SmaSimulator(const SmaSimulator&) = delete;
    SmaSimulator& operator=(const SmaSimulator&) = delete;

    // Binds address:port (numeric IPv4 or IPv6; port 0 picks a free port), starts serving on its
    // own threads, returns the bound port.
    unsigned short start(const std::string& address, unsigned short port);
    // Idempotent; closes every connection and joins the threads. The replay state is kept, so a
    // later start serves the same data.
    void stop();

    // What the running server holds for its clients now; all zero while stopped.
    SimUsage usage();

  private:
    std::mutex m_mutex;
    std::unique_ptr<ReplayService> m_service;  // outlives every server that uses it
    std::unique_ptr<SimServer> m_server;       // present while running
};

}  // namespace kvz::sim
