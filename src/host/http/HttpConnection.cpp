#include "host/http/HttpConnection.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "host/http/HttpAnswer.h"
#include "host/http/HttpExchange.h"
#include "host/http/HttpIoLoop.h"
#include "host/http/HttpService.h"
#include "host/log/LogRateBound.h"
#include "host/log/LogText.h"
#include "kvz/Common.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;
using Phase = HttpConnection::Phase;
using Event = HttpConnection::Event;

// Reads one connection makes in a row before the others of its thread get their turn.
constexpr int kReadsPerTurn = 4;

// An input or output buffer larger than this is given back once empty, so idle connections hold
// no memory for what an earlier request or answer needed.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

bool wouldBlock(const asio::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

void releaseIfLarge(std::string& buffer) {
    if (buffer.empty() && buffer.capacity() > kKeptBufferBytes) {
        std::string().swap(buffer);
    }
}

Poco::Net::SocketAddress addressOf(const asio::ip::tcp::endpoint& endpoint) {
    return Poco::Net::SocketAddress(endpoint.address().to_string(), endpoint.port());
}

// The request line as it may appear in a log line.
std::string requestLine(const Poco::Net::HTTPRequest* request) {
    if (request == nullptr) {
        return "request";
    }
    return LogText::escaped(request->getMethod(), 32) + " " + LogText::escaped(request->getURI());
}

}  // namespace

// The table of the header, row by row.
Phase HttpConnection::nextPhase(Phase phase, Event event) {
    switch (event) {
        case Event::requestBegun:
            return phase == Phase::idle ? Phase::head : phase;
        case Event::bodyFollows:
            return phase == Phase::head ? Phase::body : phase;
        case Event::requestWhole:
            return phase == Phase::head || phase == Phase::body ? Phase::working : phase;
        case Event::refused:
            return phase == Phase::head || phase == Phase::body ? Phase::answering : phase;
        case Event::answered:
            return phase == Phase::working ? Phase::answering : phase;
        case Event::answerOut:
            return phase == Phase::answering ? Phase::idle : phase;
        case Event::lastAnswerOut:
            return phase == Phase::answering ? Phase::draining : phase;
        case Event::closing:
            return Phase::closed;
    }
    return phase;
}

void HttpConnection::move(Event event) {
    const Phase next = nextPhase(m_phase, event);
    assert(next != m_phase);
    enter(next);
}

// What entering a phase means: its deadline, the rate measured from its start, the slot's state.
void HttpConnection::enter(Phase phase) {
    const Clock::time_point now = Clock::now();
    const HttpServerSettings& settings = m_service.settings;
    const bool wasUnderWay = requestUnderWay();
    m_phase = phase;
    if (requestUnderWay() != wasUnderWay) {
        wasUnderWay ? m_loop.requestEnded() : m_loop.requestBegun();
    }
    using State = HttpSlots::State;
    switch (phase) {
        case Phase::idle:
            m_deadline = now + settings.idleTimeout;
            m_reader.idleBegun();
            HttpSlots::enter(*m_slot, State::idle, now);
            break;
        case Phase::head:
            m_deadline = now + settings.requestDeadline;
            m_reader.begin(std::make_shared<HttpExchange>(*m_service.params, m_client, m_server),
                           now);
            HttpSlots::enter(*m_slot, State::head, now);
            break;
        case Phase::body:
            // The head's deadline goes on: it bounds the whole request.
            m_reader.bodyBegun(now);
            HttpSlots::enter(*m_slot, State::awaitingBody, now);
            break;
        case Phase::answering:
            m_deadline = now + settings.answerDeadline;
            HttpSlots::enter(*m_slot, State::busy, now);
            break;
        case Phase::draining:
            m_deadline = now + settings.refusalDrain;
            HttpSlots::enter(*m_slot, State::busy, now);
            break;
        case Phase::working:
        case Phase::closed:
            m_deadline = Clock::time_point::max();
            break;
    }
}

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, HttpIoLoop& loop, HttpService& service)
    : m_socket(std::move(socket)),
      m_executor(loop.context().get_executor()),
      m_loop(loop),
      m_service(service),
      m_slot(std::make_shared<HttpSlots::Slot>(Clock::now())),
      m_reader(service.settings) {}

void HttpConnection::start() {
    asio::error_code error;
    const asio::ip::tcp::endpoint client = m_socket.remote_endpoint(error);
    const asio::ip::tcp::endpoint server = m_socket.local_endpoint(error);
    m_socket.non_blocking(true, error);
    if (error) {
        close();
        return;
    }
    asio::error_code ignored;
    m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    m_client = addressOf(client);
    m_server = addressOf(server);
    m_fd = m_socket.native_handle();
    m_slot->evict = [weak = weak_from_this(), executor = m_executor] {
        asio::post(executor, [weak] {
            if (const auto self = weak.lock()) {
                self->evicted();
            }
        });
    };
    m_service.slots.add(m_slot);
    enter(Phase::idle);
    readSome();
}

// ---- Input -------------------------------------------------------------------------------------

bool HttpConnection::answerPending() const {
    return m_phase == Phase::working || m_phase == Phase::answering;
}

// Whether to read now. While a request is with its worker or being answered, what arrives is
// kept for later, up to the maximum head size; the read stays armed meanwhile, so a client that
// waits for its answer costs no read after it.
bool HttpConnection::wantsInput() const {
    if (m_phase == Phase::closed || m_peerDone) {
        return false;
    }
    return !answerPending() || m_in.size() < m_service.settings.maxHeadBytes;
}

// Reads what the socket holds until it would block, then waits for more. The read buffer is the
// loop's; only the bytes received are kept.
void HttpConnection::readSome() {
    if (!wantsInput() || m_readWaiting) {
        return;
    }
    std::vector<char>& buffer = m_loop.readBuffer();
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        asio::error_code error;
        const std::size_t count = m_socket.read_some(asio::buffer(buffer), error);
        if (wouldBlock(error)) {
            waitReadable();
            return;
        }
        if (error == asio::error::eof && answerPending()) {
            // The client has sent all it will; it still gets its answer.
            m_peerDone = true;
            continueIfAnswered();
            return;
        }
        if (error) {
            close();
            return;
        }
        take(std::string_view(buffer.data(), count));
        if (!wantsInput()) {
            return;
        }
    }
    resumeReading();
}

void HttpConnection::take(std::string_view bytes) {
    if (m_phase == Phase::draining) {
        return;
    }
    if (answerPending()) {
        m_in.append(bytes);
        continueIfAnswered();
        return;
    }
    if (m_phase == Phase::idle || m_phase == Phase::head) {
        m_reader.countHeadBytes(bytes.size());
        HttpSlots::progress(*m_slot, Clock::now());
    }
    if (m_in.empty()) {
        const std::size_t used = readRequest(bytes);
        if (m_phase == Phase::head || m_phase == Phase::body || m_phase == Phase::working) {
            m_in.assign(bytes.substr(std::min(used, bytes.size())));
        }
    } else {
        m_in.append(bytes);
        takeStored();
    }
    if (m_phase == Phase::draining || m_phase == Phase::closed) {
        m_in.clear();
    }
    if (!m_in.empty()) {
        // A pipelined request is already here: the worker must hand the connection back.
        continueIfAnswered();
    }
}

// Goes on with the bytes kept from earlier reads (a pipelined request, or a head in pieces).
void HttpConnection::takeStored() {
    const std::size_t used = readRequest(m_in);
    m_in.erase(0, used);
    releaseIfLarge(m_in);
    if (!m_in.empty()) {
        continueIfAnswered();
    }
}

// Takes what it can of `input` for the request being read; returns how many bytes it took.
// Stops when the request has gone to a worker, was refused, or needs more bytes.
std::size_t HttpConnection::readRequest(std::string_view input) {
    std::size_t used = 0;
    for (;;) {
        const std::string_view rest = input.substr(used);
        switch (m_phase) {
            case Phase::idle: {
                // Empty lines between requests are allowed and skipped.
                const std::size_t skipped = HttpRequestReader::emptyLines(rest);
                used += skipped;
                if (skipped == rest.size()) {
                    return used;
                }
                move(Event::requestBegun);
                break;
            }
            case Phase::head:
                used += takeHead(rest);
                if (m_phase == Phase::head) {
                    return used;
                }
                break;
            case Phase::body:
                used += takeBody(rest);
                if (m_phase == Phase::body) {
                    return used;
                }
                break;
            default:
                return used;
        }
    }
}

std::size_t HttpConnection::takeHead(std::string_view input) {
    const HttpRequestReader::Step step = m_reader.feedHead(input);
    switch (step.outcome) {
        case HttpRequestReader::Outcome::needMore:
            break;
        case HttpRequestReader::Outcome::whole:
            dispatch(m_reader.takeRequest());
            break;
        case HttpRequestReader::Outcome::bodyFollows:
            HttpSlots::beginBody(*m_slot, m_reader.announcedBody(), Clock::now());
            move(Event::bodyFollows);
            if (input.size() == step.used && m_reader.expectsContinue()) {
                send(std::string(HttpAnswer::continueLine()));
            }
            break;
        case HttpRequestReader::Outcome::bad:
            refuse(m_reader.errorStatus(), m_reader.error(), nullptr);
            break;
    }
    return step.used;
}

std::size_t HttpConnection::takeBody(std::string_view input) {
    const std::uint64_t before = m_reader.bodyBytes();
    const HttpRequestReader::Step step = m_reader.feedBody(input);
    const std::uint64_t after = m_reader.bodyBytes();
    if (after > before && !chargeBody(before, after)) {
        return input.size();
    }
    switch (step.outcome) {
        case HttpRequestReader::Outcome::needMore:
        case HttpRequestReader::Outcome::bodyFollows:
            break;
        case HttpRequestReader::Outcome::whole:
            dispatch(m_reader.takeRequest());
            break;
        case HttpRequestReader::Outcome::bad:
            refuse(m_reader.errorStatus(), m_reader.error(), &m_reader.request());
            break;
    }
    return step.used;
}

// Body bytes arrived: progress for the slot, and what goes beyond the allowance against the
// budget; false when the budget has no room and the request was refused.
bool HttpConnection::chargeBody(std::uint64_t before, std::uint64_t after) {
    const Clock::time_point now = Clock::now();
    HttpSlots::received(*m_slot, after);
    HttpSlots::enter(*m_slot, HttpSlots::State::body, now);
    const std::uint64_t allowance = m_service.settings.bodyAllowance;
    const auto above = [allowance](std::uint64_t bytes) {
        return bytes > allowance ? bytes - allowance : 0;
    };
    const std::uint64_t more = above(after) - above(before);
    if (more == 0 || m_service.slots.charge(*m_slot, more, now)) {
        return true;
    }
    m_service.note(HttpService::Note::overBudget);
    refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
           "server busy: request bodies hold all the memory set aside for them",
           &m_reader.request(), true);
    return false;
}

// The request being received, for a refusal's answer, once its head is complete (null before).
const Poco::Net::HTTPRequest* HttpConnection::requestSoFar() const {
    return m_phase == Phase::body ? &m_reader.request() : nullptr;
}

void HttpConnection::waitReadable() {
    m_readWaiting = true;
    m_socket.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](
                                                              const asio::error_code& error) {
        self->m_readWaiting = false;
        if (error == asio::error::operation_aborted || self->m_phase == Phase::closed) {
            return;
        }
        if (error) {
            self->close();
            return;
        }
        self->readSome();
    });
}

// Reads again later on this thread, after the handlers that are already queued.
void HttpConnection::resumeReading() {
    if (m_readWaiting || m_readPosted || !wantsInput()) {
        return;
    }
    m_readPosted = true;
    asio::post(m_executor, [self = shared_from_this()] {
        self->m_readPosted = false;
        self->readSome();
    });
}

// ---- The request with its worker ---------------------------------------------------------------

// The request is whole: a worker runs its route (a status route on the status pool). Nothing
// more is read until it is answered. A request that no worker has taken within the start bound
// is answered 503 by startTimeUp(), from the sweep; while the server stops, a request is
// answered 503 and its connection closed.
void HttpConnection::dispatch(std::shared_ptr<HttpExchange> exchange) {
    m_service.slots.release(*m_slot);
    if (!HttpSlots::enter(*m_slot, HttpSlots::State::busy, Clock::now())) {
        refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
               "server full: the connection was given up for another", &exchange->request, true);
        return;
    }
    if (m_service.stopping.load()) {
        refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "server stopping", &exchange->request, true);
        return;
    }
    move(Event::requestWhole);
    // Until a worker takes it; then the worker's call bounds it.
    const Clock::time_point takeBy = Clock::now() + m_service.settings.startBound;
    m_deadline = takeBy;
    std::shared_ptr<HttpConnection> self = shared_from_this();
    // The worker may write the answer itself only when nothing else is on its way out.
    const bool direct = m_out.empty();
    m_handoff.store(kNone);
    m_waiting = exchange;
    const std::size_t bodyBytes = exchange->request.body().size();
    WorkQueue& pool = m_service.routeHandler.isStatusRoute(exchange->request.getURI())
                          ? m_service.statusWorkers
                          : m_service.workers;
    std::function<void()> task = [self, exchange, direct] { work(self, *exchange, direct); };
    // A call with a worker free runs on this thread, which hands the loop to that worker.
    if (&pool == &m_service.workers && m_loop.runHere(task)) {
        return;
    }
    if (pool.post(std::move(task), bodyBytes, takeBy)) {
        return;
    }
    m_waiting.reset();
    m_service.note(HttpService::Note::busy);
    std::string bytes =
        HttpAnswer::json(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                         "server busy: every worker is taken and the queue is full",
                         &exchange->request, exchange->keepAlive, HttpServerSettings::kRetryAfter);
    countHttpAnswer(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    // Posted, not answered here: the caller is still taking bytes of the input.
    asio::post(m_executor,
               [self, bytes = std::move(bytes), keepAlive = exchange->keepAlive]() mutable {
                   self->answer(std::move(bytes), keepAlive, true);
               });
}

// On a worker thread: runs the route, writes what the socket takes of the answer at once (all of
// it, as a rule), and hands the rest, if any, and the connection back to the I/O thread. Writing
// here spares the client the hand-over's latency and spreads the cost of sending over the
// workers.
void HttpConnection::work(const std::shared_ptr<HttpConnection>& self, HttpExchange& exchange,
                          bool direct) {
    if (!exchange.claim(HttpExchange::Claim::started)) {
        // Its time had passed (the I/O thread answered it), or its connection closed.
        return;
    }
    if (self->m_service.stopping.load()) {
        exchange.keepAlive = false;
    }
    std::string bytes;
    bool usable = true;
    try {
        bytes = self->m_service.routeHandler.serve(exchange);
    } catch (const std::exception& e) {
        try {
            bytes = HttpAnswer::json(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.what(),
                                     &exchange.request, exchange.keepAlive);
        } catch (const std::exception&) {
            usable = false;  // Out of memory: the connection is closed instead.
        }
    }
    if (usable) {
        countHttpAnswer(HttpAnswer::statusOf(bytes));
    }
    if (usable && direct) {
        usable = self->writeNow(bytes);
    }
    // All written and the connection goes on: the I/O thread learns of it when the client's
    // next bytes arrive, or at its next sweep, rather than being woken for it now. This is the
    // only place that sets kAnswered, and only from kNone, so for each request exactly one of
    // the two goes on with the connection:
    //   kNone → kAnswered here, nothing posted: the I/O thread goes on, once, when it finds it
    //     (continueIfAnswered() or the sweep), and sets kNone again in answer();
    //   kInputWaiting (the I/O thread has already left word that it waits): the exchange fails
    //     and the answer is posted; the word stays, so the I/O thread never finds kAnswered for
    //     this request and goes on only through the posted answer(). Overwriting the word here
    //     (an unconditional exchange) would let it go on a second time, with the next request.
    // Any other answer (partly written, closing, broken) is posted and leaves the word as it is.
    int expected = kNone;
    if (usable && bytes.empty() && exchange.keepAlive &&
        self->m_handoff.compare_exchange_strong(expected, kAnswered)) {
        return;
    }
    asio::post(self->m_executor,
               [self, bytes = std::move(bytes), keepAlive = exchange.keepAlive, usable]() mutable {
                   self->answer(std::move(bytes), keepAlive, usable);
               });
}

// On a worker thread: writes what the socket takes at once; false when the connection broke or
// has closed.
bool HttpConnection::writeNow(std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (!m_socketOpen) {
        return false;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    bytes.erase(0, sent);
    return true;
}

// The I/O thread has something to do while a worker has the request: it goes on at once if the
// worker has already written the answer whole, and otherwise leaves word that the worker is to
// hand the connection back when it has.
void HttpConnection::continueIfAnswered() {
    if (m_phase == Phase::working && m_handoff.exchange(kInputWaiting) == kAnswered) {
        answer(std::string(), true, true);
    }
}

// Whether the worker wrote a kept-alive answer whole and left the connection to the I/O thread,
// which is to go on with answer() (from the sweep).
bool HttpConnection::answeredWhole() const {
    return m_phase == Phase::working && m_handoff.load() == kAnswered;
}

// From the sweep: the request's time to be taken by a worker has passed. Unless a worker took it
// in time, it is answered 503 here, while the workers may all still wait on the service.
void HttpConnection::startTimeUp() {
    const std::shared_ptr<HttpExchange> exchange = std::move(m_waiting);
    m_deadline = Clock::time_point::max();
    if (!exchange || !exchange->claim(HttpExchange::Claim::expired)) {
        return;
    }
    m_service.note(HttpService::Note::busy);
    std::string bytes =
        HttpAnswer::json(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                         "server busy: no worker was free within " +
                             std::to_string(m_service.settings.startBound.count()) + " ms",
                         &exchange->request, exchange->keepAlive, HttpServerSettings::kRetryAfter);
    countHttpAnswer(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    answer(std::move(bytes), exchange->keepAlive, true);
}

// The connection closes: a request still waiting for a worker is not to be run.
void HttpConnection::abandonWaiting() {
    if (m_waiting) {
        m_waiting->claim(HttpExchange::Claim::expired);
        m_waiting.reset();
    }
}

// ---- Output and the ends of a request ----------------------------------------------------------

// Back on the I/O thread: `rest` is what the worker could not write (all of it when it wrote
// nothing); `usable` false when the connection broke or the answer could not be made.
void HttpConnection::answer(std::string rest, bool keepAlive, bool usable) {
    m_handoff.store(kNone);
    m_waiting.reset();
    if (m_phase != Phase::working) {
        return;
    }
    if (!usable) {
        close();
        return;
    }
    m_closeAfterAnswer = !keepAlive;
    move(Event::answered);
    if (rest.empty()) {
        finishAnswer();
        return;
    }
    send(std::move(rest));
}

void HttpConnection::refuse(int status, const std::string& message,
                            const Poco::Net::HTTPRequest* request, bool retryLater) {
    const LogRateBound::Admission line =
        retryLater ? LogRateBound::Admission{} : m_service.refusedLines.admit();
    if (line.write) {
        // Refusals that many connections meet at once under load are noted once a second
        // instead; the others are bounded, as any client can cause them.
        m_service.log.warning("http %s: %s refused with %d: %s%s", m_client.toString(),
                              requestLine(request), status, message,
                              LogRateBound::leftOutNote(line.leftOut));
    }
    std::string bytes =
        HttpAnswer::json(status, message, request, false,
                         retryLater ? HttpServerSettings::kRetryAfter : std::chrono::seconds(0));
    countHttpAnswer(status);
    m_service.slots.release(*m_slot);
    // What the refused request had received goes at once (a stalled body given up for another's
    // above all).
    m_reader.dropParsed();
    m_closeAfterAnswer = true;
    move(Event::refused);
    send(std::move(bytes));
}

void HttpConnection::send(std::string bytes) {
    if (m_out.empty()) {
        m_out = std::move(bytes);
    } else {
        m_out.append(bytes);
    }
    if (!m_writeWaiting) {
        flush();
    }
}

// Writes what it can at once; waits for the socket to take the rest.
void HttpConnection::flush() {
    while (m_outSent < m_out.size()) {
        asio::error_code error;
        const std::size_t count = m_socket.write_some(
            asio::buffer(m_out.data() + m_outSent, m_out.size() - m_outSent), error);
        if (wouldBlock(error)) {
            waitWritable();
            return;
        }
        if (error) {
            close();
            return;
        }
        m_outSent += count;
    }
    m_out.clear();
    m_outSent = 0;
    releaseIfLarge(m_out);
    if (m_phase == Phase::answering) {
        finishAnswer();
    }
}

void HttpConnection::waitWritable() {
    m_writeWaiting = true;
    m_socket.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](
                                                               const asio::error_code& error) {
        self->m_writeWaiting = false;
        if (error == asio::error::operation_aborted || self->m_phase == Phase::closed) {
            return;
        }
        if (error) {
            self->close();
            return;
        }
        self->flush();
    });
}

// The answer is out: the next request, or the end of the connection (after draining).
void HttpConnection::finishAnswer() {
    if (m_closeAfterAnswer) {
        move(Event::lastAnswerOut);
        m_reader.dropExchange();
        asio::error_code ignored;
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        if (m_peerDone) {
            close();
            return;
        }
        resumeReading();
        return;
    }
    move(Event::answerOut);
    if (!m_in.empty()) {
        takeStored();
    }
    if (m_peerDone && !answerPending()) {
        // Nothing more can come to complete a request.
        close();
        return;
    }
    resumeReading();
}

bool HttpConnection::needsSweep(Clock::time_point now) const {
    const bool receiving = m_phase == Phase::head || m_phase == Phase::body;
    return now >= m_deadline || (receiving && m_reader.slowDue(now, m_phase == Phase::body)) ||
           answeredWhole();
}

void HttpConnection::sweep(Clock::time_point now) {
    if (answeredWhole()) {
        answer(std::string(), true, true);
    }
    const bool receiving = m_phase == Phase::head || m_phase == Phase::body;
    const bool inBody = m_phase == Phase::body;
    if (now >= m_deadline) {
        expire();
    } else if (receiving && m_reader.slowDue(now, inBody) && m_reader.tooSlow(now, inBody)) {
        refuse(HTTPResponse::HTTP_REQUEST_TIMEOUT,
               "request slower than " + std::to_string(m_service.settings.minBytesPerSecond) +
                   " bytes/s",
               requestSoFar());
    }
}

// The server gave this connection's slot to another one, or its stalled body's bytes to
// another body.
void HttpConnection::evicted() {
    m_service.note(HttpService::Note::evicted);
    switch (m_phase) {
        case Phase::idle:
            close();
            return;
        case Phase::head:
        case Phase::body:
            refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                   "server full: the connection was given up for another", requestSoFar(), true);
            return;
        default:
            // It moved on before the news arrived; refused where it found out.
            return;
    }
}

void HttpConnection::expire() {
    switch (m_phase) {
        case Phase::head:
        case Phase::body:
            refuse(HTTPResponse::HTTP_REQUEST_TIMEOUT,
                   "request not complete within " +
                       std::to_string(m_service.settings.requestDeadline.count()) + " ms",
                   requestSoFar());
            return;
        case Phase::idle:
        case Phase::answering:
        case Phase::draining:
            close();
            return;
        case Phase::working:
            startTimeUp();
            return;
        case Phase::closed:
            return;
    }
}

void HttpConnection::close() {
    if (m_phase == Phase::closed) {
        return;
    }
    // The registry may hold the last reference; keep this object until the end of the call.
    const std::shared_ptr<HttpConnection> self = shared_from_this();
    move(Event::closing);
    abandonWaiting();
    closeSocket();
    m_reader.dropExchange();
    m_reader.dropParsed();
    std::string().swap(m_in);
    std::string().swap(m_out);
    m_loop.remove(this);
    m_service.slots.remove(m_slot);
}

// Closes the socket under the mutex, so that a worker writing an answer never meets a descriptor
// that has been closed (or reused) under it.
void HttpConnection::closeSocket() {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_socketOpen = false;
    asio::error_code ignored;
    m_socket.close(ignored);
}

}  // namespace kvz::host
