#pragma once

#include <Poco/Net/SocketAddress.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/http/HttpRequestReader.h"
#include "host/http/HttpSlots.h"

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

class HttpIoLoop;
struct HttpExchange;
struct HttpService;

// One client connection of the HTTP server, as one state machine. It reads requests one after
// another (keep-alive, pipelined ones in order), hands each complete request to a worker and
// writes the answer back:
//
//   idle ──first byte──▶ head ──head read──▶ body ──body whole──▶ working ──answer──▶ answering
//    ▲                                                                                  │
//    └─────────────────────────── keep-alive ◀──────────────────────────────────────────┘
//   a refusal, "Connection: close" or HTTP/1.0: answering ──▶ draining ──▶ closed
//
// Every change of phase is one of these transitions: nextPhase() holds the table, move() is the
// only place the phase changes, and only the leader of the connection's loop ("I/O", whichever
// thread leads it: see HttpIoLoop) makes them:
//
//   phase           event          next       by      what brings it
//   idle            requestBegun   head       I/O     a byte other than the empty lines before
//                                                     a request
//   head            bodyFollows    body       I/O     the head is whole and announces a body
//   head, body      requestWhole   working    I/O     the request is whole; a worker is to run it
//   head, body      refused        answering  I/O     a bad or slow request, its deadline, the
//                                                     server full or stopping, no body budget
//   working         (handoff)      working    worker  the worker wrote the whole answer and the
//                                                     connection stays open: it leaves word only
//   working         answered       answering  I/O     the answer came back (posted, or the word
//                                                     found), or 503: no worker took it in time
//   answering       answerOut      idle       I/O     the answer is written; the connection stays
//   answering       lastAnswerOut  draining   I/O     the answer is written; the connection closes
//   any but closed  closing        closed     I/O     a deadline (idle, answering, draining), a
//                                                     socket error, the client gone, eviction
//                                                     while idle, the server's stop
//
// A worker changes no phase. It runs the route and writes the answer itself as far as the socket
// takes it at once (all of it, as a rule), under the socket mutex; when it wrote all of it and
// the connection stays open, it leaves word in the handoff (no post, no wake-up) and the I/O
// thread makes the `answered` transition when the client's next bytes arrive or at its next
// sweep; any other answer it posts to the I/O thread. See work() for the handoff's protocol.
//
// Deadlines, set on entering a phase and checked by the loop's sweep: idle the idle timeout; head
// and body together the request deadline (then 408); working, until a worker takes the request,
// the start bound (then 503 with Retry-After); answering the answer deadline; draining the
// refusal drain. A head or body that arrives slower than the minimum rate once its grace has
// passed is given up (408) before that. The connection's slot in the server's HttpSlots follows
// the phases; a connection given up there for another (while idle, or before its request is
// whole) is closed, with 503 and Retry-After when it had begun a request. While a worker has the
// request, what arrives is kept but not parsed, up to the maximum head size, so a connection holds
// at most one request and the start of the next. A connection that closes after an answer shuts
// its sending side and reads and drops what still comes for a while (draining), so the client
// gets the answer rather than a reset.
//
// The request being received is parsed by the HttpRequestReader, which only reports what each
// step came to; the connection alone decides what follows.
//
// Shared ownership (std::shared_ptr): the loop's registry, its pending operations and the worker
// that runs its request. Every member runs on the loop's leader except work() and writeNow(),
// which run on a worker (or on the thread that read the request, once it has handed the loop on:
// the same as a worker for the connection) and use the immutable service, executor and
// descriptor, their own exchange, the handoff, and the socket only under the socket mutex. Throws
// nothing but std::bad_alloc.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    using Clock = std::chrono::steady_clock;
    // The phases and events of the table above.
    enum class Phase { idle, head, body, working, answering, draining, closed };
    enum class Event {
        requestBegun,
        bodyFollows,
        requestWhole,
        refused,
        answered,
        answerOut,
        lastAnswerOut,
        closing
    };
    // The table: the phase that `event` leads to from `phase`; `phase` itself for an event that
    // has no transition there (which the connection never makes).
    static Phase nextPhase(Phase phase, Event event);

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
    // Between a worker that wrote a kept-alive answer whole and the I/O thread, without a post:
    // whichever of the two comes second goes on with the connection. kNone when a request goes
    // to its worker and when the I/O thread goes on; kAnswered set only by the worker, only from
    // kNone; kInputWaiting set only by the I/O thread while the request is with its worker.
    enum Handoff : int { kNone, kAnswered, kInputWaiting };

    void move(Event event);
    void enter(Phase phase);

    // Input.
    bool answerPending() const;
    bool wantsInput() const;
    void readSome();
    void take(std::string_view bytes);
    void takeStored();
    std::size_t readRequest(std::string_view input);
    std::size_t takeHead(std::string_view input);
    std::size_t takeBody(std::string_view input);
    bool chargeBody(std::uint64_t before, std::uint64_t after);
    const Poco::Net::HTTPRequest* requestSoFar() const;
    void waitReadable();
    void resumeReading();

    // The request with its worker.
    void dispatch(std::shared_ptr<HttpExchange> exchange);
    static void work(const std::shared_ptr<HttpConnection>& self, HttpExchange& exchange,
                     bool direct);
    bool writeNow(std::string& bytes);
    void continueIfAnswered();
    bool answeredWhole() const;
    void startTimeUp();
    void abandonWaiting();

    // Output and the ends of a request.
    void answer(std::string rest, bool keepAlive, bool usable);
    void refuse(int status, const std::string& message, const Poco::Net::HTTPRequest* request,
                bool retryLater = false);
    void send(std::string bytes);
    void flush();
    void waitWritable();
    void finishAnswer();
    void evicted();
    void expire();
    void closeSocket();

    asio::ip::tcp::socket m_socket;
    const asio::io_context::executor_type m_executor;
    HttpIoLoop& m_loop;
    HttpService& m_service;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Phase m_phase = Phase::idle;
    Clock::time_point m_deadline = Clock::time_point::max();
    const std::shared_ptr<HttpSlots::Slot> m_slot;
    HttpRequestReader m_reader;

    // Bytes received and not yet taken; starts at the current request's first byte.
    std::string m_in;
    // The client shut its sending side while its request was being answered.
    bool m_peerDone = false;
    bool m_readWaiting = false;
    bool m_readPosted = false;

    // The request handed to a worker, until it is answered: for startTimeUp() and
    // abandonWaiting() to claim it.
    std::shared_ptr<HttpExchange> m_waiting;
    std::atomic<int> m_handoff{kNone};

    // The socket's descriptor for the worker's writes, set once when the connection starts, and
    // whether the socket is still open, under the mutex.
    std::mutex m_socketMutex;
    bool m_socketOpen = true;
    int m_fd = -1;
    std::string m_out;
    std::size_t m_outSent = 0;
    bool m_closeAfterAnswer = false;
    bool m_writeWaiting = false;
};

}  // namespace kvz::host
