#include "sim/SimSession.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <cstring>

#include "rpc/frame_codec.h"
#include "sim/FrameResponder.h"

namespace kvz::sim {
namespace {

constexpr std::size_t readChunk = 64 * 1024;
// A client that sends calls without reading the answers is not read from while this many bytes
// of answers wait, so its backlog cannot grow without bound.
constexpr std::size_t maxQueuedBytes = 16 * 1024 * 1024;

}  // namespace

SimSession::SimSession(asio::ip::tcp::socket socket, const FrameResponder& responder)
    : m_socket(std::move(socket)), m_responder(responder), m_input(readChunk) {}

void SimSession::start() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] {
        std::error_code ignored;
        self->m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->doRead();
    });
}

void SimSession::close() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->shutdown(); });
}

void SimSession::doRead() {
    if (m_ending || !m_socket.is_open()) {
        return;
    }
    if (m_input.size() - m_filled < readChunk) {
        m_input.resize(m_filled + readChunk);
    }
    m_reading = true;
    m_socket.async_read_some(asio::buffer(m_input.data() + m_filled, m_input.size() - m_filled),
                             [self = shared_from_this()](std::error_code error, std::size_t bytes) {
                                 self->onRead(error, bytes);
                             });
}

void SimSession::onRead(std::error_code error, std::size_t bytes) {
    m_reading = false;
    if (error) {
        shutdown();
        return;
    }
    m_filled += bytes;
    if (!handleFrames()) {
        m_ending = true;
        if (m_output.empty()) {
            shutdown();
        }
        return;
    }
    if (m_queuedBytes <= maxQueuedBytes) {
        doRead();
    }
}

bool SimSession::handleFrames() {
    std::size_t used = 0;
    bool keep = true;
    while (keep) {
        const rpc::parsed_frame frame =
            rpc::parse_frame(m_input.data() + used, m_filled - used, rpc::server_frame_rules);
        if (frame.status == rpc::frame_status::need_more) {
            break;
        }
        if (frame.status == rpc::frame_status::bad_length) {
            keep = false;  // the stream cannot be delimited any more
            break;
        }
        queue(frame.status == rpc::frame_status::complete
                  ? m_responder.respond(frame.header, frame.body, frame.header.body_length)
                  : m_responder.rejectType(frame.header));
        used += frame.size;
    }
    std::memmove(m_input.data(), m_input.data() + used, m_filled - used);
    m_filled -= used;
    if (m_filled == 0 && m_input.size() > 4 * readChunk) {
        m_input.resize(readChunk);  // give back what one large frame needed
        m_input.shrink_to_fit();
    }
    return keep;
}

void SimSession::queue(std::string frame) {
    if (frame.empty()) {
        return;
    }
    m_queuedBytes += frame.size();
    m_output.push_back(std::move(frame));
    if (m_writing == 0) {
        doWrite();
    }
}

// Writes every queued answer in one gather write, so a burst of calls costs one system call.
void SimSession::doWrite() {
    std::vector<asio::const_buffer> buffers;
    for (const std::string& frame : m_output) {
        buffers.push_back(asio::buffer(frame));
    }
    m_writing = m_output.size();
    asio::async_write(
        m_socket, buffers,
        [self = shared_from_this()](std::error_code error, std::size_t) { self->onWrite(error); });
}

void SimSession::onWrite(std::error_code error) {
    if (error) {
        shutdown();
        return;
    }
    for (; m_writing > 0; --m_writing) {
        m_queuedBytes -= m_output.front().size();
        m_output.pop_front();
    }
    if (!m_output.empty()) {
        doWrite();
    } else if (m_ending) {
        shutdown();
    } else if (!m_reading && m_queuedBytes <= maxQueuedBytes) {
        doRead();
    }
}

void SimSession::shutdown() {
    m_ending = true;
    std::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace kvz::sim
