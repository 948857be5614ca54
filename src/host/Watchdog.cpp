#include "host/Watchdog.h"

#include <Poco/Logger.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace kvz::host {

Watchdog::Watchdog(Poco::Logger& log) : m_log(log) {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        m_interval = std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::microseconds(usec / 2)));
    }
}

void Watchdog::check(const std::string& stalled) {
    if (!enabled()) {
        return;
    }
    if (stalled.empty()) {
        if (!m_stalled.empty()) {
            m_log.notice("watchdog: %s makes progress again; WATCHDOG=1 sent again", m_stalled);
            m_stalled.clear();
        }
        ::sd_notify(0, "WATCHDOG=1");
        return;
    }
    if (m_stalled != stalled) {
        m_stalled = stalled;
        m_log.error(
            "watchdog: %s makes no progress; WATCHDOG=1 is no longer sent, and the service "
            "manager restarts the host if it does not recover",
            stalled);
    }
}

}  // namespace kvz::host
