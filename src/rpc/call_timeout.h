#pragma once

#include <chrono>
#include <cstddef>

namespace kvz::rpc {

// How long every call to the SMA micro service waits for its answer before it fails with
// std::out_of_range "timeout or deferred": the TIMEOUT_MS of the plugin's invoke. Whatever is sized
// by that wait (the host's workers, the latency buckets, the tools' patience) is sized from here.
inline constexpr std::size_t call_timeout_ms = 5000;
inline constexpr std::chrono::milliseconds call_timeout{call_timeout_ms};

}  // namespace kvz::rpc
