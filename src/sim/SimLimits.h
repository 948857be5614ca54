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

// While at the limit (or after a failed accept) the server looks again this often; so does a
// connection waiting for a share of sharedInputBytes.
constexpr std::chrono::milliseconds acceptPause{100};

// A connection's unhandled input never exceeds one whole frame: the longest a valid frame can be.
// Input grows only by the bytes that arrive; a declared body length reserves no memory.
constexpr std::size_t maxFrameInput = rpc::frame_header_size + rpc::max_body_length;

// The most one read takes from a socket, into a buffer of each I/O thread, not of each connection.
constexpr std::size_t readChunk = 64 * 1024;

// Input a connection may keep on its own: enough for every frame the plugin sends in practice.
constexpr std::size_t ownInputBytes = 64 * 1024;

// Input beyond that, for larger frames, comes from one allowance that all connections share: a
// frame takes its share for its whole declared length before its body is read past its own
// input (so frames in progress never wait for each other), and gives it back once handled. A
// connection whose frame finds no share left is not read from for a while (acceptPause) and
// tries again. So all connections together keep at most this plus ownInputBytes each, instead
// of a whole frame each; six of the largest frames fit at once.
constexpr std::size_t sharedInputBytes = 64 * 1024 * 1024;

// The most frames of one connection handled in a row; then the thread turns to the others and
// the connection goes on after them. So a burst of calls on one connection (or the calls a closed
// client left behind) cannot hold up the other connections for long.
constexpr std::size_t maxFramesPerTurn = 64;

// A client that sends calls but does not read its answers is no longer read from, and its
// received calls are no longer handled, while more than this many bytes of answers wait to be
// written to it. So its answers take at most this plus one answer (at most one frame).
constexpr std::size_t maxUnwrittenAnswerBytes = 1024 * 1024;

// Once a connection has held this much (input or unwritten answers), the allocator's free
// memory is given back to the system the next time all connections together hold less than this:
// after a flood the host's resident memory comes back, not only its address space.
constexpr std::size_t giveBackBytes = 1024 * 1024;

}  // namespace kvz::sim::limits
