#pragma once

#include <Poco/Net/SocketAddress.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "host/http/HttpAnswerWriter.h"
#include "host/http/HttpRequestReader.h"
#include "host/http/HttpSlots.h"

namespace kvz::host {

class HttpIoLoop;
struct HttpService;

// One client connection of the HTTP server. It reads requests one after another (keep-alive,
// pipelined ones in order), hands each complete request to a worker and writes the answer back:
//
//   idle ──first byte──▶ head ──head read──▶ body ──body whole──▶ working ──answer──▶ answering
//    ▲                                                                                  │
//    └─────────────────────────── keep-alive ◀──────────────────────────────────────────┘
//   a refusal, "Connection: close" or HTTP/1.0: answering ──▶ draining ──▶ closed
//
// Deadlines, checked by the loop's sweep: idle (waiting for a request) the idle timeout; head and
// body together the request deadline (then 408); working, until a worker takes the request, the
// start bound (then 503 with Retry-After); answering the answer deadline; draining the refusal
// drain. A head or body that arrives slower than the minimum rate once its grace has
// passed is given up (408) before that. The connection's slot in the server's HttpSlots follows
// the phases; a connection given up there for another (while idle, or before its request is
// whole) is closed, with 503 and Retry-After when it had begun a request. While a worker has the
// request, what arrives is kept but not parsed, up to the maximum head size, so a connection holds
// at most one request and the start of the next.
//
// The request being received is the HttpRequestReader's (HttpRequestReader.h); the request with
// its worker and its answer on the way out are the HttpAnswerWriter's (HttpAnswerWriter.h). Both
// are parts of the connection, on its thread, and move it from phase to phase through it.
//
// Shared ownership (std::shared_ptr): the loop's registry, its pending operations and the worker
// that runs its request. Every member runs on the loop's thread, except the answer writer's worker
// step (see HttpAnswerWriter.h). Throws nothing but std::bad_alloc.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    using Clock = std::chrono::steady_clock;
    // The phases of the diagram above.
    enum class Phase { idle, head, body, working, answering, draining, closed };

    HttpConnection(asio::ip::tcp::socket socket, HttpIoLoop& loop, HttpService& service);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();
    // For the loop's sweep: whether sweep() has something to do, and doing it: going on after an
    // answer a worker wrote whole, and ending what is past its deadline (closing, or refusing an
    // unfinished request with 408).
    bool needsSweep(Clock::time_point now) const;
    void sweep(Clock::time_point now);
    void close();
    // Whether a request has begun to arrive, is with a worker, or its answer is being written or
    // the connection drains after it: what a graceful stop waits for (a request that arrives
    // whole then is answered 503 rather than cut off).
    bool requestUnderWay() const { return m_phase != Phase::idle && m_phase != Phase::closed; }

  private:
    friend class HttpRequestReader;
    friend class HttpAnswerWriter;

    bool answerPending() const;
    bool wantsInput() const;
    void readSome();
    void take(std::string_view bytes);
    void takeStored();
    void evicted();
    void expire();
    void waitReadable();
    void resumeReading();
    void setPhase(Phase phase);

    asio::ip::tcp::socket m_socket;
    const asio::io_context::executor_type m_executor;
    HttpIoLoop& m_loop;
    HttpService& m_service;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Phase m_phase = Phase::idle;
    Clock::time_point m_deadline = Clock::time_point::max();
    // Bytes received and not yet taken; starts at the current request's first byte.
    std::string m_in;
    const std::shared_ptr<HttpSlots::Slot> m_slot;
    // The client shut its sending side while its request was being answered.
    bool m_peerDone = false;
    bool m_readWaiting = false;
    bool m_readPosted = false;
    HttpRequestReader m_reader;
    HttpAnswerWriter m_writer;
};

}  // namespace kvz::host
