#include "rpc/link_watch.h"

#include <chrono>
#include <string>

#include "rpc/link_times.h"

namespace kvz::rpc {

void link_watch::arm(std::uint64_t gen) {
    timer.expires_after(link_watch_period);
    timer.async_wait([this, gen](const asio::error_code& ec) { on_tick(ec, gen); });
}

void link_watch::on_tick(const asio::error_code& ec, std::uint64_t gen) {
    if (ec == asio::error::operation_aborted || core.stopping || gen != core.generation ||
        core.state != link_state::up) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (reader.stalled_mid_frame(now)) {
        core.events.link_failed(
            "frame made no progress for " + std::to_string(frame_progress_timeout.count()) + " s",
            0);
        return;
    }
    core.guarded([&] {
        const std::uint64_t epoch = core.queue.reclaim_unused(now - write_token_hold_limit);
        if (epoch != 0) {
            writer.start_write(epoch);
        }
    });
    core.guarded([&] { arm(gen); });
}

}  // namespace kvz::rpc
