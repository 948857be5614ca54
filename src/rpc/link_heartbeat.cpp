#include "rpc/link_heartbeat.h"

#include <algorithm>
#include <chrono>

namespace kvz::rpc {

namespace {

// Longest period accepted, so that "now + period" cannot overflow the clock.
constexpr std::uint64_t max_period_seconds = 100ull * 365 * 24 * 3600;

}  // namespace

void link_heartbeat::arm(std::uint64_t seconds) {
    if (core.stopping || seconds == 0) {
        return;
    }
    period_seconds = std::min(seconds, max_period_seconds);
    timer.expires_after(std::chrono::seconds(period_seconds));
    timer.async_wait([this](const asio::error_code& ec) { on_heartbeat(ec); });
}

// Queues a heartbeat while the link is up (never a second one while one still waits), then arms
// the next period whatever happened.
void link_heartbeat::on_heartbeat(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || core.stopping) {
        return;
    }
    if (core.state == link_state::up) {
        core.guarded([this] {
            core.fault(fault_site::heartbeat);
            const send_queue::pushed pushed = core.queue.push_heartbeat();
            if (pushed.result == send_queue::push_result::queued_start_writer) {
                writer.start_write(pushed.token_epoch);
            }
            reader.watch();
        });
    }
    core.guarded([this] { arm(period_seconds); });
}

}  // namespace kvz::rpc
