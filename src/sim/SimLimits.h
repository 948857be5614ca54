#pragma once

// How much of its host one client of the simulator can take: connections, buffered input and
// unwritten answers. The embedded simulator lives in mukvz-host's process, so these bound what a
// flood of connections costs the host. Plain constants; no state.

#include <chrono>
#include <cstddef>

#include "rpc/frame_header.h"

namespace kvz::sim::limits {

// Connections served at once. The plugin keeps one link per started plugin; tools and tests add a
// few. At the limit the server stops accepting: further clients wait in the kernel's listen
// backlog, costing the process nothing, and are accepted as soon as a connection ends.
constexpr std::size_t maxConnections = 64;

// While at the limit (or after a failed accept) the server looks again this often.
constexpr std::chrono::milliseconds acceptPause{100};

// A connection's unhandled input never exceeds one whole frame: the longest a valid frame can be.
// Input grows only by the bytes that arrive; a declared body length reserves nothing.
constexpr std::size_t maxFrameInput = rpc::frame_header_size + rpc::max_body_length;

// The most one read takes from a socket, into a buffer of each I/O thread, not of each connection.
constexpr std::size_t readChunk = 64 * 1024;

// A client that sends calls but does not read its answers is no longer read from, and its
// received calls are no longer handled, while more than this many bytes of answers wait to be
// written to it. So its answers take at most this plus one answer (at most one frame).
constexpr std::size_t maxUnwrittenAnswerBytes = 1024 * 1024;

}  // namespace kvz::sim::limits
