#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every time that governs the link to the SMA micro service, in one place. Whatever is sized by one
// of them (the host's workers, the latency buckets, the tools' patience, the README and the manual
// page) takes it from here.
namespace kvz::rpc {

// How long every call waits for its answer before it fails with std::out_of_range "timeout or
// deferred": the TIMEOUT_MS of the plugin's invoke.
inline constexpr std::size_t call_timeout_ms = 5000;
inline constexpr std::chrono::milliseconds call_timeout{call_timeout_ms};

// While the link is up the plugin sends a heartbeat frame this often; the service does not answer
// it, it keeps data on the wire so that the kernel's user timeout sees a vanished peer.
inline constexpr std::uint64_t heartbeat_period_seconds = 5;
inline constexpr std::chrono::seconds heartbeat_period{heartbeat_period_seconds};

// How long the plugin's start waits for the first connection before it installs its front ends
// anyway (the link keeps connecting in the background).
inline constexpr unsigned connect_wait_seconds = 3;

// With automatic reconnection, one connect attempt starts at most this often.
inline constexpr std::uint64_t reconnect_pause_ms = 1000;

// How long one connect attempt may wait for the peer's answer: the first SYN and its
// retransmission after one second, and a second for the answer to that.
inline constexpr std::chrono::milliseconds connect_attempt_timeout{2000};

// Dead-peer detection on an open link (see rpc_link.h): a vanished peer takes the link down about
// link_user_timeout after it last acknowledged anything, at most one heartbeat period later, so
// within 10 to 15 s. The keepalive figures add up to the user timeout (idle, then count probes at
// the interval), which is what the kernel applies to a silent link once the user timeout is set.
inline constexpr std::chrono::seconds keepalive_idle{5};
inline constexpr std::chrono::seconds keepalive_interval{1};
inline constexpr int keepalive_count = 5;
inline constexpr std::chrono::milliseconds link_user_timeout{10000};

// A frame whose header or body has begun to arrive and then makes no progress for this long takes
// the link down: a peer that stops half-way through a frame would otherwise hold the read side,
// and with it every later answer, for ever.
inline constexpr std::chrono::seconds frame_progress_timeout{10};

// How long a caller may keep the write token its push was granted without starting to write (a
// thread descheduled, or stopped by a debugger, between its push and its write): then the I/O
// thread takes the token back and writes the queue itself. Other callers' frames wait behind such
// a caller at most this plus one watch period.
inline constexpr std::chrono::milliseconds write_token_hold_limit{200};

// How often the I/O thread, while the link is up, looks for a frame that stopped half-way and for
// a write token held too long (link_watch).
inline constexpr std::chrono::milliseconds link_watch_period{100};

// Liveness without traffic: when nothing has come over the link for longer than
// probe_after_silence, a health request starts one side-effect-free call (getConfig) that may wait
// probe_timeout; a probe that gets no answer marks the service as not answering until anything
// comes over the link.
inline constexpr std::chrono::seconds probe_after_silence{5};
inline constexpr std::chrono::milliseconds probe_timeout{2000};

}  // namespace kvz::rpc
