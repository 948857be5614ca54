#include "host/HttpAnswerWriter.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <asio/post.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "host/HttpAnswer.h"
#include "host/HttpConnection.h"
#include "host/HttpExchange.h"
#include "host/HttpIoHelpers.h"
#include "host/HttpService.h"
#include "host/LogText.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;
using Phase = HttpConnection::Phase;
using Clock = HttpConnection::Clock;

using httpio::releaseIfLarge;
using httpio::wouldBlock;

// The request line as it may appear in a log line.
std::string requestLine(const Poco::Net::HTTPRequest* request) {
    if (request == nullptr) {
        return "request";
    }
    return LogText::escaped(request->getMethod(), 32) + " " + LogText::escaped(request->getURI());
}

}  // namespace

void HttpAnswerWriter::continueIfAnswered() {
    if (m_connection.m_phase == Phase::working && m_handoff.exchange(kInputWaiting) == kAnswered) {
        answer(std::string(), true, true);
    }
}

bool HttpAnswerWriter::answeredWhole() const {
    return m_connection.m_phase == Phase::working && m_handoff.load() == kAnswered;
}

void HttpAnswerWriter::dispatch(std::shared_ptr<HttpExchange> exchange) {
    HttpConnection& connection = m_connection;
    HttpService& service = connection.m_service;
    service.slots.release(*connection.m_slot);
    if (!HttpSlots::enter(*connection.m_slot, HttpSlots::State::busy, Clock::now())) {
        refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
               "server full: the connection was given up for another", &exchange->request, true);
        return;
    }
    if (service.stopping.load()) {
        refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "server stopping", &exchange->request, true);
        return;
    }
    connection.setPhase(Phase::working);
    // Until a worker takes it; then the worker's call bounds it.
    const Clock::time_point takeBy = Clock::now() + service.settings.startBound;
    connection.m_deadline = takeBy;
    std::shared_ptr<HttpConnection> self = connection.shared_from_this();
    // The worker may write the answer itself only when nothing else is on its way out.
    const bool direct = m_out.empty();
    m_handoff.store(kNone);
    m_waiting = exchange;
    const std::size_t bodyBytes = exchange->request.body().size();
    WorkQueue& pool = service.routeHandler.isStatusRoute(exchange->request.getURI())
                          ? service.statusWorkers
                          : service.workers;
    if (pool.post([self, exchange, direct] { work(self, *exchange, direct); }, bodyBytes, takeBy)) {
        return;
    }
    m_waiting.reset();
    service.note(HttpService::Note::busy);
    std::string bytes =
        HttpAnswer::json(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                         "server busy: every worker is taken and the queue is full",
                         &exchange->request, exchange->keepAlive, HttpServerSettings::kRetryAfter);
    // Posted, not answered here: the caller is still taking bytes of the input.
    asio::post(connection.m_executor,
               [self, bytes = std::move(bytes), keepAlive = exchange->keepAlive]() mutable {
                   self->m_writer.answer(std::move(bytes), keepAlive, true);
               });
}

// From the sweep: the request's time to be taken by a worker has passed. Unless a worker took it
// in time, it is answered 503 here, while the workers may all still wait on the service.
void HttpAnswerWriter::startTimeUp() {
    const std::shared_ptr<HttpExchange> exchange = std::move(m_waiting);
    m_connection.m_deadline = Clock::time_point::max();
    if (!exchange || !exchange->claim(HttpExchange::Claim::expired)) {
        return;
    }
    HttpService& service = m_connection.m_service;
    service.note(HttpService::Note::busy);
    std::string bytes =
        HttpAnswer::json(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                         "server busy: no worker was free within " +
                             std::to_string(service.settings.startBound.count()) + " ms",
                         &exchange->request, exchange->keepAlive, HttpServerSettings::kRetryAfter);
    answer(std::move(bytes), exchange->keepAlive, true);
}

void HttpAnswerWriter::abandonWaiting() {
    if (m_waiting) {
        m_waiting->claim(HttpExchange::Claim::expired);
        m_waiting.reset();
    }
}

// On a worker thread: runs the route, writes what the socket takes of the answer at once (all of
// it, as a rule), and hands the rest, if any, and the connection back to the I/O thread. Writing
// here spares the client the hand-over's latency and spreads the cost of sending over the
// workers.
void HttpAnswerWriter::work(const std::shared_ptr<HttpConnection>& self, HttpExchange& exchange,
                            bool direct) {
    if (!exchange.claim(HttpExchange::Claim::started)) {
        // Its time had passed (the I/O thread answered it), or its connection closed.
        return;
    }
    HttpAnswerWriter& writer = self->m_writer;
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
    if (usable && direct) {
        usable = writer.writeNow(bytes);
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
        writer.m_handoff.compare_exchange_strong(expected, kAnswered)) {
        return;
    }
    asio::post(self->m_executor,
               [self, bytes = std::move(bytes), keepAlive = exchange.keepAlive, usable]() mutable {
                   self->m_writer.answer(std::move(bytes), keepAlive, usable);
               });
}

bool HttpAnswerWriter::writeNow(std::string& bytes) {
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

void HttpAnswerWriter::answer(std::string rest, bool keepAlive, bool usable) {
    m_handoff.store(kNone);
    m_waiting.reset();
    if (m_connection.m_phase != Phase::working) {
        return;
    }
    if (!usable) {
        m_connection.close();
        return;
    }
    m_closeAfterAnswer = !keepAlive;
    m_connection.setPhase(Phase::answering);
    if (rest.empty()) {
        finishAnswer();
        return;
    }
    send(std::move(rest));
}

void HttpAnswerWriter::refuse(int status, const std::string& message,
                              const Poco::Net::HTTPRequest* request, bool retryLater) {
    HttpConnection& connection = m_connection;
    const LogRateBound::Admission line =
        retryLater ? LogRateBound::Admission{} : connection.m_service.refusedLines.admit();
    if (line.write) {
        // Refusals that many connections meet at once under load are noted once a second
        // instead; the others are bounded, as any client can cause them.
        connection.m_service.log.warning("http %s: %s refused with %d: %s%s",
                                         connection.m_client.toString(), requestLine(request),
                                         status, message, LogRateBound::leftOutNote(line.leftOut));
    }
    std::string bytes =
        HttpAnswer::json(status, message, request, false,
                         retryLater ? HttpServerSettings::kRetryAfter : std::chrono::seconds(0));
    connection.m_service.slots.release(*connection.m_slot);
    // What the refused request had received goes at once (a stalled body given up for another's
    // above all).
    connection.m_reader.dropParsed();
    m_closeAfterAnswer = true;
    connection.setPhase(Phase::answering);
    send(std::move(bytes));
}

void HttpAnswerWriter::send(std::string bytes) {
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
void HttpAnswerWriter::flush() {
    while (m_outSent < m_out.size()) {
        asio::error_code error;
        const std::size_t count = m_connection.m_socket.write_some(
            asio::buffer(m_out.data() + m_outSent, m_out.size() - m_outSent), error);
        if (wouldBlock(error)) {
            waitWritable();
            return;
        }
        if (error) {
            m_connection.close();
            return;
        }
        m_outSent += count;
    }
    m_out.clear();
    m_outSent = 0;
    releaseIfLarge(m_out);
    if (m_connection.m_phase == Phase::answering) {
        finishAnswer();
    }
}

void HttpAnswerWriter::waitWritable() {
    m_writeWaiting = true;
    m_connection.m_socket.async_wait(
        asio::ip::tcp::socket::wait_write,
        [self = m_connection.shared_from_this()](const asio::error_code& error) {
            self->m_writer.m_writeWaiting = false;
            if (error == asio::error::operation_aborted || self->m_phase == Phase::closed) {
                return;
            }
            if (error) {
                self->close();
                return;
            }
            self->m_writer.flush();
        });
}

// The answer is out: the next request, or the end of the connection.
void HttpAnswerWriter::finishAnswer() {
    HttpConnection& connection = m_connection;
    if (m_closeAfterAnswer) {
        beginDrain();
        return;
    }
    connection.setPhase(Phase::idle);
    if (!connection.m_in.empty()) {
        connection.takeStored();
    }
    if (connection.m_peerDone && !connection.answerPending()) {
        // Nothing more can come to complete a request.
        connection.close();
        return;
    }
    connection.resumeReading();
}

void HttpAnswerWriter::beginDrain() {
    HttpConnection& connection = m_connection;
    connection.setPhase(Phase::draining);
    connection.m_reader.dropExchange();
    asio::error_code ignored;
    connection.m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (connection.m_peerDone) {
        connection.close();
        return;
    }
    connection.resumeReading();
}

void HttpAnswerWriter::closeSocket() {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    m_socketOpen = false;
    asio::error_code ignored;
    m_connection.m_socket.close(ignored);
}

}  // namespace kvz::host
