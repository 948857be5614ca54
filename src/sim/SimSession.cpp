#include "sim/SimSession.h"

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

SimSession::SimSession(asio::ip::tcp::socket socket, const FrameResponder& responder,
                       UsageGauges& gauges)
    : m_socket(std::move(socket)), m_responder(responder), m_gauges(gauges) {
    ++m_gauges.connections;
}

SimSession::~SimSession() {
    m_gauges.inputBytes -= m_inputCounted;
    m_gauges.answerBytes -= m_queuedBytes;
    --m_gauges.connections;
}

void SimSession::prepareThread() {
    if (!threadReadBuffer()) {
        threadReadBuffer().reset(new char[limits::readChunk]);
    }
}

void SimSession::start() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        std::error_code ignored;
        self->m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->m_socket.non_blocking(true, ignored);
        self->awaitInput();
    });
}

void SimSession::close() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->shutdown(); });
}

// Waits until the socket is readable, without a buffer: an idle connection holds none.
void SimSession::awaitInput() {
    if (m_ending || m_waiting || !m_socket.is_open() ||
        m_queuedBytes > limits::maxUnwrittenAnswerBytes) {
        return;
    }
    m_waiting = true;
    m_socket.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](std::error_code error) { self->onReadable(error); });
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

// One read, of at most what the thread's buffer holds and what keeps the kept input within one
// frame. Whole frames are handled straight from the thread's buffer; only the rest is kept.
void SimSession::readInput() {
    char* buffer = readBuffer();
    const std::size_t room = std::min(limits::readChunk, limits::maxFrameInput - m_input.size());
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

// Answers the whole frames at the start of data[0, size) while the unwritten answers are within
// their bound; stops at a frame that is incomplete or cannot be delimited.
std::size_t SimSession::handleFrames(const char* data, std::size_t size) {
    std::size_t used = 0;
    while (!m_ending && m_queuedBytes <= limits::maxUnwrittenAnswerBytes) {
        const rpc::parsed_frame frame =
            rpc::parse_frame(data + used, size - used, rpc::server_frame_rules);
        if (frame.status == rpc::frame_status::need_more) {
            break;
        }
        if (frame.status == rpc::frame_status::bad_length) {
            m_ending = true;  // the stream cannot be delimited any more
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

// Keeps received bytes that are not handled yet. The buffer grows by doubling, up to one frame.
void SimSession::keepInput(const char* data, std::size_t size) {
    if (m_ending) {
        releaseInput();
        return;
    }
    const std::size_t needed = m_input.size() + size;
    if (needed > m_input.capacity()) {
        m_input.reserve(std::min(std::max(2 * m_input.capacity(), needed), limits::maxFrameInput));
    }
    m_input.insert(m_input.end(), data, data + size);
    countInput();
}

void SimSession::handleKeptInput() {
    const std::size_t used = handleFrames(m_input.data(), m_input.size());
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(used));
    if (m_ending || m_input.empty()) {
        releaseInput();
    }
}

void SimSession::releaseInput() {
    std::vector<char>().swap(m_input);
    countInput();
}

void SimSession::countInput() {
    const std::size_t capacity = m_input.capacity();
    m_gauges.inputBytes += capacity;
    m_gauges.inputBytes -= m_inputCounted;
    m_inputCounted = capacity;
}

void SimSession::queue(std::string frame) {
    if (frame.empty()) {
        return;
    }
    m_queuedBytes += frame.size();
    m_gauges.answerBytes += frame.size();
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

// After a read or a write: read on, or close once the answers owed have been written.
void SimSession::goOn() {
    if (!m_ending) {
        awaitInput();
    } else if (m_output.empty()) {
        shutdown();
    }
}

void SimSession::fail(const char* what, const std::exception& e) noexcept {
    SimLog::error(what, e);
    shutdown();
}

// Closes the socket and gives back the input at once; queued answers go when no write uses them.
void SimSession::shutdown() noexcept {
    m_ending = true;
    std::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    std::vector<char>().swap(m_input);
    m_gauges.inputBytes -= m_inputCounted;
    m_inputCounted = 0;
    if (m_writing == 0) {
        m_gauges.answerBytes -= m_queuedBytes;
        m_queuedBytes = 0;
        m_output.clear();
    }
}

}  // namespace kvz::sim
