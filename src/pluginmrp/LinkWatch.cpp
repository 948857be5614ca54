#include "pluginmrp/LinkWatch.h"

#include "pluginmrp/PluginLog.h"

namespace kvz {

LinkWatch::LinkWatch(const std::string& address, unsigned short port)
    : m_server(serverText(address, port)), m_schedule(m_server, Clock::now()) {}

std::string LinkWatch::serverText(const std::string& address, unsigned short port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::optional<LinkWatch::Clock::time_point> LinkWatch::closedAt() const {
    const Clock::rep ticks = m_closedAt.load(std::memory_order_relaxed);
    // Zero ticks stands for "not closed yet", matching the member's initial value.
    if (ticks == 0) {
        return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
}

void LinkWatch::serviceAnswering(bool answering, const std::string& why) noexcept {
    logLine([&] { return m_schedule.serviceAnswering(Clock::now(), answering, why); });
}

void LinkWatch::on_link_up(bool awaited) {
    // The schedule runs inside the lambda, so an exception from building the text is caught in
    // logLine as well.
    logLine([&] { return m_schedule.linkUp(Clock::now(), awaited); });
}

void LinkWatch::on_link_down(const std::string& reason, std::size_t failed_calls) {
    logLine([&] { return m_schedule.linkDown(Clock::now(), reason, failed_calls); });
}

void LinkWatch::on_attempt_failed(const std::string& reason) {
    logLine([&] { return m_schedule.attemptFailed(Clock::now(), reason); });
}

void LinkWatch::on_closed() {
    // Relaxed order is enough because no other data is published along with this number.
    m_closedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// A line that cannot be written (no memory, a failing log channel) is lost; the link goes on.
template <typename Decide>
void LinkWatch::logLine(Decide&& decide) noexcept {
    try {
        // Written under the lock, so that the lines keep the order of their events.
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::optional<LinkLogLine> line = decide();
        m_saidSilent.store(m_schedule.silent(), std::memory_order_relaxed);
        if (line) {
            PluginLog::write(line->priority, line->line, line->text);
        }
    } catch (...) {
    }
}

}  // namespace kvz
