#include "host/http/HttpConnection.h"

#include <Poco/Net/HTTPResponse.h>

#include <asio/post.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/http/HttpIoHelpers.h"
#include "host/http/HttpIoLoop.h"
#include "host/http/HttpService.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;

using httpio::releaseIfLarge;
using httpio::wouldBlock;

// Reads one connection makes in a row before the others of its thread get their turn.
constexpr int kReadsPerTurn = 4;

Poco::Net::SocketAddress addressOf(const asio::ip::tcp::endpoint& endpoint) {
    return Poco::Net::SocketAddress(endpoint.address().to_string(), endpoint.port());
}

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, HttpIoLoop& loop, HttpService& service)
    : m_socket(std::move(socket)),
      m_executor(loop.context().get_executor()),
      m_loop(loop),
      m_service(service),
      m_slot(std::make_shared<HttpSlots::Slot>(Clock::now())),
      m_reader(*this, service.settings),
      m_writer(*this) {}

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
    m_writer.setDescriptor(m_socket.native_handle());
    m_slot->evict = [weak = weak_from_this(), executor = m_executor] {
        asio::post(executor, [weak] {
            if (const auto self = weak.lock()) {
                self->evicted();
            }
        });
    };
    m_service.slots.add(m_slot);
    setPhase(Phase::idle);
    readSome();
}

void HttpConnection::setPhase(Phase phase) {
    const Clock::time_point now = Clock::now();
    const HttpServerSettings& settings = m_service.settings;
    m_phase = phase;
    using State = HttpSlots::State;
    switch (phase) {
        case Phase::idle:
            m_deadline = now + settings.idleTimeout;
            m_reader.idleBegun();
            HttpSlots::enter(*m_slot, State::idle, now);
            break;
        case Phase::head:
            m_deadline = now + settings.requestDeadline;
            m_reader.phaseBegun(now);
            HttpSlots::enter(*m_slot, State::head, now);
            break;
        case Phase::body:
            // The head's deadline goes on: it bounds the whole request.
            m_reader.phaseBegun(now);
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
            m_writer.continueIfAnswered();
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
        m_writer.continueIfAnswered();
        return;
    }
    if (m_phase == Phase::idle || m_phase == Phase::head) {
        m_reader.countHeadBytes(bytes.size());
        HttpSlots::progress(*m_slot, Clock::now());
    }
    if (m_in.empty()) {
        const std::size_t used = m_reader.progress(bytes);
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
        m_writer.continueIfAnswered();
    }
}

bool HttpConnection::needsSweep(Clock::time_point now) const {
    return now >= m_deadline || m_reader.slowDue(now) || m_writer.answeredWhole();
}

void HttpConnection::sweep(Clock::time_point now) {
    if (m_writer.answeredWhole()) {
        m_writer.answer(std::string(), true, true);
    }
    if (now >= m_deadline) {
        expire();
    } else if (m_reader.slowDue(now) && m_reader.tooSlow(now)) {
        const HttpServerSettings& settings = m_service.settings;
        m_writer.refuse(
            HTTPResponse::HTTP_REQUEST_TIMEOUT,
            "request slower than " + std::to_string(settings.minBytesPerSecond) + " bytes/s",
            m_reader.requestSoFar());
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
            m_writer.refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                            "server full: the connection was given up for another",
                            m_reader.requestSoFar(), true);
            return;
        default:
            // It moved on before the news arrived; refused where it found out.
            return;
    }
}

// Goes on with the bytes kept from earlier reads (a pipelined request, or a head in pieces).
void HttpConnection::takeStored() {
    const std::size_t used = m_reader.progress(m_in);
    m_in.erase(0, used);
    releaseIfLarge(m_in);
    if (!m_in.empty()) {
        m_writer.continueIfAnswered();
    }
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

void HttpConnection::expire() {
    switch (m_phase) {
        case Phase::head:
        case Phase::body:
            m_writer.refuse(HTTPResponse::HTTP_REQUEST_TIMEOUT,
                            "request not complete within " +
                                std::to_string(m_service.settings.requestDeadline.count()) + " ms",
                            m_reader.requestSoFar());
            return;
        case Phase::idle:
        case Phase::answering:
        case Phase::draining:
            close();
            return;
        case Phase::working:
            m_writer.startTimeUp();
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
    setPhase(Phase::closed);
    m_writer.abandonWaiting();
    m_writer.closeSocket();
    m_reader.dropExchange();
    m_reader.dropParsed();
    std::string().swap(m_in);
    m_writer.dropOutput();
    m_loop.remove(this);
    m_service.slots.remove(m_slot);
}

}  // namespace kvz::host
