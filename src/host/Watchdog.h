#pragma once

#include <chrono>
#include <string>

#include "rpc/link_times.h"

namespace Poco {
class Logger;
}

namespace kvz::host {

// Feeds the service manager's watchdog while the host makes progress: when the service manager
// asks for it (WATCHDOG_USEC in the environment, for this process), check() sends WATCHDOG=1
// each time it finds nothing stalled, and none while something is, so that a host whose loops
// hang is restarted instead of holding its port without answering. check() should run at least
// every interval(), half the watchdog time.
//
// What counts as stalled is the caller's to find, with these bounds: an I/O loop that has not
// run a posted no-op within kLoopBound; a worker pool whose every worker has been taken and none
// has ended a task within kPoolBound, longer than a call may legitimately take on a service that
// does not answer.
//
// Owned by the Host and used on its thread. Throws nothing.
class Watchdog {
  public:
    static constexpr std::chrono::seconds kLoopBound{5};
    static constexpr std::chrono::milliseconds kPoolBound = 2 * rpc::call_timeout;

    explicit Watchdog(Poco::Logger& log);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool enabled() const { return m_interval.count() > 0; }
    // Half the service manager's watchdog time; zero when it asks for none.
    std::chrono::milliseconds interval() const { return m_interval; }
    // `stalled` names what has stopped making progress, or is empty when nothing has. Logs when
    // something begins to stall and when all makes progress again.
    void check(const std::string& stalled);

  private:
    Poco::Logger& m_log;
    std::chrono::milliseconds m_interval{0};
    std::string m_stalled;
};

}  // namespace kvz::host
