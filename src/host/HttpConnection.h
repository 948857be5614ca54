#pragma once

#include <Poco/Net/SocketAddress.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/HttpRequestParser.h"
#include "host/HttpSlots.h"

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

class HttpIoLoop;
struct HttpExchange;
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
// body together the request deadline (then 408); answering the answer deadline; draining the
// refusal drain. A head or body that arrives slower than the minimum rate once its grace has
// passed is given up (408) before that. The connection's slot in the server's HttpSlots follows
// the phases; a connection given up there for another (while idle, or before its request is
// whole) is closed, with 503 and Retry-After when it had begun a request. Body bytes beyond the
// allowance of each body are counted against the server's budget (503 and Retry-After beyond).
// While a worker has the request, what arrives is kept but not parsed, up to the maximum head size,
// so a connection holds at most one request and the start of the next. The body grows with the
// bytes that arrive, whatever the head announced. A connection that closes after an answer shuts
// its sending side and reads and drops what still comes for a while, so the client gets the answer
// rather than a reset.
//
// The worker that ran a request writes its answer itself as far as the socket takes it at once
// (all of it, as a rule) and leaves the rest to the I/O thread. When it wrote it all and the
// connection stays open, it does not wake the I/O thread for it: that thread goes on when the
// client's next bytes arrive, or at its next sweep.
//
// Shared ownership (std::shared_ptr): the loop's registry, its pending operations and the worker
// that runs its request. Every member runs on the loop's thread, except the worker step, which
// uses the immutable service, executor and descriptor, its own exchange, and the socket only
// under the socket mutex. Throws nothing but std::bad_alloc.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    using Clock = std::chrono::steady_clock;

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

  private:
    enum class Phase { idle, head, body, working, answering, draining, closed };
    // Between a worker that wrote a kept-alive answer whole and the I/O thread, without a post:
    // whichever of the two comes second goes on with the connection. kNone when a request goes
    // to its worker and when the I/O thread goes on; kAnswered set only by the worker, only from
    // kNone; kInputWaiting set only by the I/O thread while the request is with its worker.
    enum Handoff : int { kNone, kAnswered, kInputWaiting };

    bool answerPending() const;
    bool wantsInput() const;
    void readSome();
    void take(std::string_view bytes);
    void takeStored();
    void continueIfAnswered();
    void expire();
    void waitReadable();
    void resumeReading();

    std::size_t progress(std::string_view input);
    std::size_t takeHead(std::string_view input);
    std::size_t takeBody(std::string_view input);
    void startRequest();
    void headArrived(bool bodyWaiting);
    bool chargeBody(std::uint64_t before, std::uint64_t after);
    bool slowDue(Clock::time_point now) const;
    bool tooSlow(Clock::time_point now) const;
    void evicted();
    void dispatch();
    static void work(const std::shared_ptr<HttpConnection>& self, HttpExchange& exchange,
                     bool direct);
    bool writeNow(std::string& bytes);
    void answer(std::string rest, bool keepAlive, bool usable);
    void refuse(int status, const std::string& message, const Poco::Net::HTTPRequest* request,
                bool retryLater = false);

    void send(std::string bytes);
    void flush();
    void waitWritable();
    void finishAnswer();
    void beginDrain();
    void setPhase(Phase phase);

    // Closed under the mutex, so a worker writing an answer never meets a descriptor that has
    // been closed (or reused) under it.
    std::mutex m_socketMutex;
    asio::ip::tcp::socket m_socket;
    bool m_socketOpen = true;
    int m_fd = -1;
    const asio::io_context::executor_type m_executor;
    HttpIoLoop& m_loop;
    HttpService& m_service;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Phase m_phase = Phase::idle;
    Clock::time_point m_deadline = Clock::time_point::max();
    // Bytes received and not yet taken; starts at the current request's first byte.
    std::string m_in;
    HttpRequestParser m_parser;
    const std::shared_ptr<HttpSlots::Slot> m_slot;
    // When the head (or the body) began, and the bytes that arrived for the head so far: the
    // minimum rate is measured from there.
    Clock::time_point m_phaseStart;
    std::uint64_t m_headBytes = 0;
    std::shared_ptr<HttpExchange> m_exchange;
    std::string m_out;
    std::size_t m_outSent = 0;
    bool m_closeAfterAnswer = false;
    // The client shut its sending side while its request was being answered.
    bool m_peerDone = false;
    bool m_readWaiting = false;
    bool m_readPosted = false;
    bool m_writeWaiting = false;
    std::atomic<int> m_handoff{kNone};
};

}  // namespace kvz::host
