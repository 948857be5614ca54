#include "sim/SimSession.h"

#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "rpc/frame_codec.h"
#include "sim/FrameResponder.h"
#include "sim/SimLimits.h"
#include "sim/SimLog.h"
#include "sim/UsageGauges.h"

namespace kvz::sim {
namespace {

// Each I/O thread reads into one buffer of its own, so a connection needs none of its own until
// a frame stays incomplete. Only the handler that reads uses it, and it runs to the end before the
// thread runs another.
std::unique_ptr<char[]>& threadReadBuffer() {
    thread_local std::unique_ptr<char[]> buffer;
    return buffer;
}

char* readBuffer() {
    SimSession::prepareThread();
    return threadReadBuffer().get();
}

}  // namespace

SimSession::SimSession(SimSocket socket, const FrameResponder& responder, UsageGauges& gauges)
    : m_socket(std::move(socket)),
      m_sharePause(m_socket.get_executor()),
      m_responder(responder),
      m_gauges(gauges) {
    ++m_gauges.connections;
}

SimSession::~SimSession() {
    returnShare();
    m_gauges.inputBytes -= m_inputCounted;
    m_gauges.answerBytes -= m_queuedBytes;
    --m_gauges.connections;
    m_gauges.giveBackIfLow();
}

void SimSession::prepareThread() {
    if (!threadReadBuffer()) {
        threadReadBuffer().reset(new char[limits::readChunk]);
    }
}

// A connection that its client reset before it was served (while it waited in the listen
// backlog behind the connection limit, say) is closed at once, unread: the calls it left there
// can never be answered. Reading and answering them first would cost a turn of answers for each
// such connection, and after a flood the backlog is full of them.
void SimSession::start() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        if (self->resetByClient()) {
            self->shutdown();
            return;
        }
        std::error_code ignored;
        self->m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->m_socket.non_blocking(true, ignored);
        try {
            self->awaitInput();
        } catch (const std::exception& e) {
            self->fail("a new connection is closed: it could not be served", e);
        }
    });
}

// The error the socket holds once the peer has reset it (ECONNRESET, or EPIPE after its FIN).
// A peer that only finished sending (FIN) leaves none, and its calls are answered.
bool SimSession::resetByClient() {
    int pending = 0;
    socklen_t size = sizeof pending;
    return ::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 &&
           pending != 0;
}

void SimSession::close() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->shutdown(); });
}

// Waits until the socket is readable, without a buffer: an idle connection holds none. The wait
// counts as in flight only once it has started: starting it allocates, and a wait that could not
// start must not keep later calls from starting one.
void SimSession::awaitInput() {
    if (m_ending || m_waiting || !m_socket.is_open() ||
        m_queuedBytes > limits::maxUnwrittenAnswerBytes) {
        return;
    }
    m_socket.async_wait(SimSocket::wait_read, [self = shared_from_this()](std::error_code error) {
        self->onReadable(error);
    });
    m_waiting = true;
}

void SimSession::onReadable(std::error_code error) {
    m_waiting = false;
    if (error) {
        shutdown();
        return;
    }
    try {
        readInput();
    } catch (const std::exception& e) {
        fail("a connection is closed after an error while reading", e);
    }
}

// One read, of at most what the thread's buffer holds and what the kept input may grow to.
// Whole frames are handled straight from the thread's buffer; only the rest is kept. A large
// frame takes its share of the common allowance only once it fills the connection's own input:
// a header alone, or a frame that stops coming before then, holds none.
void SimSession::readInput() {
    char* buffer = readBuffer();
    const std::size_t limit = inputLimit();
    const bool full = m_input.size() >= limits::ownInputBytes;
    if (full && limit > limits::ownInputBytes && !takeShare(limit - limits::ownInputBytes)) {
        awaitShare();
        return;
    }
    const std::size_t ceiling = m_share != 0 ? limit : limits::ownInputBytes;
    const std::size_t room = std::min(limits::readChunk, ceiling - m_input.size());
    std::error_code error;
    const std::size_t bytes = m_socket.read_some(asio::buffer(buffer, room), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        awaitInput();
        return;
    }
    if (error) {
        shutdown();
        return;
    }
    if (m_input.empty()) {
        const std::size_t used = handleFrames(buffer, bytes);
        keepInput(buffer + used, bytes - used);
    } else {
        keepInput(buffer, bytes);
        handleKeptInput();
    }
    goOn();
}

// Answers the whole frames at the start of data[0, size), for one turn at most and while the
// unwritten answers are within their bound; stops at a frame that is incomplete or cannot be
// delimited.
std::size_t SimSession::handleFrames(const char* data, std::size_t size) {
    std::size_t used = 0;
    m_turnOver = false;
    for (std::size_t frames = 0; !m_ending && m_queuedBytes <= limits::maxUnwrittenAnswerBytes;
         ++frames) {
        const rpc::parsed_frame frame =
            rpc::parse_frame(data + used, size - used, rpc::server_frame_rules);
        if (frame.status == rpc::frame_status::need_more) {
            break;
        }
        if (frame.status == rpc::frame_status::bad_length) {
            m_ending = true;  // the stream cannot be delimited any more
            break;
        }
        if (frames == limits::maxFramesPerTurn) {
            m_turnOver = true;
            break;
        }
        answer(frame);
        used += frame.size;
    }
    return used;
}

void SimSession::answer(const rpc::parsed_frame& frame) {
    std::string response;
    try {
        response = frame.status == rpc::frame_status::complete
                       ? m_responder.respond(frame.header, frame.body, frame.header.body_length)
                       : m_responder.rejectType(frame.header);
    } catch (const std::exception& e) {
        SimLog::error("a call is answered with an internal error", e);
        response = m_responder.internalError(frame.header, e.what());
    }
    queue(std::move(response));
}

// The most the kept input may hold before the next read: the connection's own input while the
// incomplete frame at its start is small or its header has not come yet, or else that frame.
std::size_t SimSession::inputLimit() const {
    if (m_input.size() < rpc::frame_header_size) {
        return limits::ownInputBytes;
    }
    const std::size_t frame =
        rpc::frame_header_size + rpc::decode_header(m_input.data()).body_length;
    return std::max(limits::ownInputBytes, std::min(frame, limits::maxFrameInput));
}

// Keeps received bytes that are not handled yet. The buffer grows by doubling, up to the limit:
// the connection's own input, or the frame in progress once it has its share.
void SimSession::keepInput(const char* data, std::size_t size) {
    if (m_ending) {
        releaseInput();
        return;
    }
    const std::size_t needed = m_input.size() + size;
    if (needed > m_input.capacity()) {
        const std::size_t ceiling = m_share != 0 ? inputLimit() : limits::ownInputBytes;
        m_input.reserve(std::max(needed, std::min(2 * m_input.capacity(), ceiling)));
    }
    m_input.insert(m_input.end(), data, data + size);
    countInput();
}

// Once the frame at the start has been handled, its share goes back, and what is left (the start
// of the next frame) keeps no more room than it needs.
void SimSession::handleKeptInput() {
    const std::size_t used = handleFrames(m_input.data(), m_input.size());
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(used));
    if (used > 0) {
        returnShare();
    }
    if (m_ending || m_input.empty()) {
        releaseInput();
    } else if (used > 0 && m_input.capacity() > limits::ownInputBytes) {
        m_input.shrink_to_fit();
        countInput();
    }
}

void SimSession::releaseInput() {
    std::vector<char, InputAllocator>().swap(m_input);
    returnShare();
    countInput();
}

// The share of the common input allowance for the frame in progress, taken once per frame.
bool SimSession::takeShare(std::size_t bytes) {
    if (m_share == 0 && m_gauges.takeInputShare(bytes)) {
        m_share = bytes;
    }
    return m_share != 0;
}

void SimSession::returnShare() noexcept {
    m_gauges.returnInputShare(m_share);
    m_share = 0;
}

// Not read from until the pause is over; then it waits for input again and asks once more.
void SimSession::awaitShare() {
    m_sharePause.expires_after(limits::acceptPause);
    m_sharePause.async_wait([self = shared_from_this()](std::error_code error) {
        self->m_waiting = false;
        if (error) {
            return;
        }
        try {
            self->awaitInput();
        } catch (const std::exception& e) {
            self->fail("a connection is closed after an error while reading", e);
        }
    });
    m_waiting = true;
}

void SimSession::countInput() {
    const std::size_t capacity = m_input.capacity();
    m_gauges.inputBytes += capacity;
    m_gauges.inputBytes -= m_inputCounted;
    if (capacity < m_inputCounted) {
        m_gauges.giveBackIfLow();
    }
    m_inputCounted = capacity;
    m_gauges.noteHeld(capacity);
}

void SimSession::queue(std::string frame) {
    if (frame.empty()) {
        return;
    }
    m_queuedBytes += frame.size();
    m_gauges.answerBytes += frame.size();
    m_gauges.noteHeld(m_queuedBytes);
    m_output.push_back(std::move(frame));
    if (m_writing == 0) {
        doWrite();
    }
}

// Writes every queued answer in one gather write, so a burst of calls costs one system call.
void SimSession::doWrite() {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(m_output.size());
    for (const std::string& frame : m_output) {
        buffers.push_back(asio::buffer(frame));
    }
    asio::async_write(
        m_socket, buffers,
        [self = shared_from_this()](std::error_code error, std::size_t) { self->onWrite(error); });
    m_writing = m_output.size();
}

void SimSession::onWrite(std::error_code error) {
    if (error) {
        m_writing = 0;
        shutdown();
        return;
    }
    try {
        for (; m_writing > 0; --m_writing) {
            m_queuedBytes -= m_output.front().size();
            m_gauges.answerBytes -= m_output.front().size();
            m_output.pop_front();
        }
        m_gauges.giveBackIfLow();
        if (!m_output.empty()) {
            doWrite();
        }
        if (!m_input.empty() && m_queuedBytes <= limits::maxUnwrittenAnswerBytes) {
            handleKeptInput();
        }
        goOn();
    } catch (const std::exception& e) {
        fail("a connection is closed after an error while writing", e);
    }
}

// After a read or a write: handle the frames left over from a turn after the other connections'
// turns, read on, or close once the answers owed have been written.
void SimSession::goOn() {
    if (m_ending) {
        if (m_output.empty()) {
            shutdown();
        }
    } else if (m_turnOver) {
        nextTurn();
    } else {
        awaitInput();
    }
}

void SimSession::nextTurn() {
    if (m_turnPending || m_queuedBytes > limits::maxUnwrittenAnswerBytes) {
        return;  // already queued, or resumed by the write that drains the answers
    }
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        self->m_turnPending = false;
        try {
            self->handleKeptInput();
            self->goOn();
        } catch (const std::exception& e) {
            self->fail("a connection is closed after an error while answering", e);
        }
    });
    m_turnPending = true;
}

void SimSession::fail(const char* what, const std::exception& e) noexcept {
    SimLog::error(what, e);
    shutdown();
}

// Closes the socket and gives back the input at once; queued answers go when no write uses them.
void SimSession::shutdown() noexcept {
    m_ending = true;
    std::error_code ignored;
    m_socket.shutdown(SimSocket::shutdown_both, ignored);
    m_socket.close(ignored);
    try {
        m_sharePause.cancel();
    } catch (const std::exception&) {
        // the pause then ends on its own and finds the connection closed
    }
    std::vector<char, InputAllocator>().swap(m_input);
    returnShare();
    m_gauges.inputBytes -= m_inputCounted;
    m_inputCounted = 0;
    if (m_writing == 0) {
        m_gauges.answerBytes -= m_queuedBytes;
        m_queuedBytes = 0;
        m_output.clear();
    }
}

}  // namespace kvz::sim
