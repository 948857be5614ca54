#pragma once

#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>

namespace kvz::sim {

// The strand that the simulator's acceptor, sockets and timers run their handlers on, and those
// I/O objects bound to it. asio::io_context::strand rather than asio::strand, because the server
// must survive a time in which no allocation succeeds:
// - io_context::strand takes its state from a fixed pool of the io_context (each entry made once,
//   on first use) and hands a strand on to the scheduler, and to the next waiting handler, without
//   allocating. Only wrapping a handler allocates, and that throws std::bad_alloc where the
//   handler is being dispatched, which ends that handler (and the connection it owns) alone.
// - asio::strand allocates its state for every new strand, and dies on a null pointer when the
//   second of the two allocations fails; it allocates to schedule the strand after a handler was
//   queued, and when that fails the strand stays locked with its handlers queued and none of them
//   ever runs; and it allocates to schedule the next handler in a destructor, where a failure
//   calls std::terminate.
using SimStrand = asio::io_context::strand;
using SimSocket = asio::basic_stream_socket<asio::ip::tcp, SimStrand>;
using SimAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, SimStrand>;
using SimTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, SimStrand>;

}  // namespace kvz::sim
