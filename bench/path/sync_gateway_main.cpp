// path-sync-gateway RPC_PORT [THREADS]: the bound for the host's HTTP path. A synchronous gateway
// built from a bare Poco::Net::HTTPServer with THREADS worker threads (128 by default) on
// 127.0.0.1, a free port; each worker thread keeps its own blocking RPC connection to
// 127.0.0.1:RPC_PORT and forwards every request body as the one argument of a getConfig call on
// it, waiting for the answer in recv() before it writes the answer's text back (200), or 502 when
// the call fails. No thread hands a request to another: the thread that parsed the request makes
// the call and writes the answer. Runs until SIGINT/SIGTERM.
//
// Frames are the link's own (rpc/frame_header.h, rpc/frame_codec.h). A connection that fails or
// answers out of turn is closed and opened again by the next request on that thread; a call waits
// at most the link's call timeout for its answer.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "HandlerFactory.h"
#include "PathTools.h"
#include "host/http/HttpFrontServer.h"
#include "host/http/HttpServerSettings.h"
#include "rpc/frame_codec.h"
#include "rpc/frame_header.h"
#include "rpc/link_times.h"

namespace {

// One blocking RPC connection, used by the one worker thread that owns it (thread_local below).
// Throws nothing: every failure closes the socket and shows as an empty answer.
class BlockingRpcConnection {
  public:
    explicit BlockingRpcConnection(std::uint16_t port) : m_port(port) {}
    ~BlockingRpcConnection() { close(); }
    BlockingRpcConnection(const BlockingRpcConnection&) = delete;
    BlockingRpcConnection& operator=(const BlockingRpcConnection&) = delete;

    // Calls `function_id` with the one string argument; the answer's result, or nothing when the
    // connection failed, timed out or answered something else.
    std::optional<kvz::rpc::call_result> call(std::uint32_t function_id,
                                              const std::string& argument) {
        if (m_fd < 0 && !open()) {
            return std::nullopt;
        }
        auto result = exchange(function_id, argument);
        if (!result) {
            close();
        }
        return result;
    }

  private:
    bool open() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval wait{};
        wait.tv_sec = static_cast<time_t>(kvz::rpc::call_timeout_ms / 1000);
        wait.tv_usec = static_cast<suseconds_t>(kvz::rpc::call_timeout_ms % 1000 * 1000);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    std::optional<kvz::rpc::call_result> exchange(std::uint32_t function_id,
                                                  const std::string& argument) {
        const msgpack::sbuffer body = kvz::rpc::encode_arguments(argument);
        kvz::rpc::frame_header header;
        header.body_length = kvz::rpc::sendable_body_length(body.size());
        header.call_id = ++m_lastId;
        header.function_id = function_id;
        const kvz::rpc::header_bytes head = kvz::rpc::encode_header(header);
        if (!sendAll(head.data(), head.size(), body.data(), body.size())) {
            return std::nullopt;
        }
        char answerHead[kvz::rpc::frame_header_size];
        if (!readExactly(answerHead, sizeof answerHead)) {
            return std::nullopt;
        }
        const kvz::rpc::frame_header answer = kvz::rpc::decode_header(answerHead);
        if (answer.call_id != header.call_id || answer.body_length < kvz::rpc::min_body_length ||
            answer.body_length > kvz::rpc::max_body_length) {
            return std::nullopt;
        }
        m_answer.resize(answer.body_length);
        if (!readExactly(m_answer.data(), m_answer.size())) {
            return std::nullopt;
        }
        try {
            return kvz::rpc::decode_result(m_answer.data(), m_answer.size());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Header and body in one gather write, as the link writes a lone call.
    bool sendAll(const void* head, std::size_t headSize, const char* body, std::size_t bodySize) {
        iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<char*>(body), bodySize}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        std::size_t left = headSize + bodySize;
        while (left > 0) {
            const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            left -= static_cast<std::size_t>(sent);
            auto done = static_cast<std::size_t>(sent);
            while (done > 0 && message.msg_iovlen > 0) {
                const std::size_t step = std::min(done, message.msg_iov->iov_len);
                message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
                message.msg_iov->iov_len -= step;
                done -= step;
                if (message.msg_iov->iov_len == 0) {
                    ++message.msg_iov;
                    --message.msg_iovlen;
                }
            }
        }
        return true;
    }

    bool readExactly(char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t got = ::recv(m_fd, data, size, 0);
            if (got <= 0) {
                return false;
            }
            data += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    std::uint16_t m_port;
    int m_fd = -1;
    std::uint64_t m_lastId = 0;
    std::string m_answer;
};

std::uint16_t g_rpcPort = 0;
const std::uint32_t g_getConfig = kvz::rpc::rpc_function_id("getConfig");

// The calling worker thread's own connection, opened on its first request.
BlockingRpcConnection& threadConnection() {
    thread_local BlockingRpcConnection connection(g_rpcPort);
    return connection;
}

// Reads at most `limit` bytes of the body; false when there are more.
bool readBody(std::istream& in, std::string& body, std::size_t limit) {
    char chunk[16384];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        body.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (body.size() > limit) {
            return false;
        }
    }
    return true;
}

class ForwardHandler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        using Poco::Net::HTTPResponse;
        std::string body;
        if (request.hasContentLength()) {
            body.reserve(static_cast<std::size_t>(std::min<std::streamsize>(
                request.getContentLength(), kvz::host::HttpServerSettings::kMaxRequestBody)));
        }
        response.setContentType("application/json");
        if (!readBody(request.stream(), body, kvz::host::HttpServerSettings::kMaxRequestBody)) {
            answer(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                   R"({"message":"request body over 16 MiB"})");
            return;
        }
        const auto result = threadConnection().call(g_getConfig, body);
        if (!result) {
            answer(response, HTTPResponse::HTTP_BAD_GATEWAY, R"({"message":"rpc call failed"})");
            return;
        }
        answer(response, HTTPResponse::HTTP_OK, result->text);
    }

  private:
    static void answer(Poco::Net::HTTPServerResponse& response,
                       Poco::Net::HTTPResponse::HTTPStatus status, const std::string& text) {
        response.setStatus(status);
        response.sendBuffer(text.data(), text.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: path-sync-gateway RPC_PORT [THREADS]\n");
        return 2;
    }
    const sigset_t signals = kvz::bench::blockStopSignals();
    g_rpcPort = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int threads = argc > 2 ? std::atoi(argv[2]) : 128;
    Poco::ThreadPool pool("gateway", threads, threads);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params = kvz::host::HttpFrontServer::serverParams();
    params->setMaxThreads(threads);
    params->setServerName("path-sync-gateway");
    Poco::Net::HTTPServer server(new kvz::bench::HandlerFactory<ForwardHandler>, pool, socket,
                                 params);
    server.start();
    kvz::bench::announcePort(socket.address().port());
    kvz::bench::waitForStop(signals);
    server.stopAll(true);
    pool.joinAll();
    return 0;
}
