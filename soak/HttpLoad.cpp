#include "HttpLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace kvz::soak {
namespace {

struct Operation {
    const char* name;
    const char* argument;
};

// Operations that succeed whatever the service's state.
constexpr std::array<Operation, 6> kOperations{{
    {"getConfig", "{}"},
    {"mrpGetPlanList", "{}"},
    {"mrpGetRPSpeed", "{}"},
    {"mrpGetRPFileDir", "{}"},
    {"mrpGetPlanInfo", "{\"plan_id\":\"plan-001\"}"},
    {"mrpGetRPRecords", "{}"},
}};

std::string request(const Operation& op) {
    const std::string body = op.argument;
    return std::string("POST /mukvz/mrp/") + op.name +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A call lasts at most its 5 s timeout; a silent host counts as a failed connection.
    const timeval limit{15, 0};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool readMore(int fd, std::string& buffer) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A whole response: status code, body, and whether the server closes the connection after it.
struct Response {
    int status = 0;
    std::string body;
    bool closes = false;
};

bool readResponse(int fd, Response& response) {
    std::string buffer;
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buffer)) {
            return false;
        }
    }
    const std::string head = lowered(buffer.substr(0, headerEnd));
    if (head.rfind("http/1.", 0) != 0 || head.size() < 12) {
        return false;
    }
    response.status = std::atoi(head.c_str() + 9);
    response.closes = head.find("\r\nconnection: close") != std::string::npos;
    const std::size_t length = head.find("\r\ncontent-length:");
    const std::size_t size =
        length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10);
    response.body = buffer.substr(headerEnd + 4);
    while (response.body.size() < size) {
        if (!readMore(fd, response.body)) {
            return false;
        }
    }
    return response.body.size() == size;
}

HttpLoad::Outcome classify(const Response& response) {
    switch (response.status) {
        case 200:
            return HttpLoad::ok;
        case 504:
            return HttpLoad::timeout;
        case 502:
            return lowered(response.body).find("broken promise") != std::string::npos
                       ? HttpLoad::brokenPromise
                       : HttpLoad::otherGatewayError;
        default:
            return HttpLoad::otherStatus;
    }
}

}  // namespace

const char* HttpLoad::outcomeName(Outcome outcome) {
    static const char* names[outcomeCount] = {"ok",        "504 timeout",  "502 broken promise",
                                              "502 other", "other status", "connection failed"};
    return names[outcome];
}

HttpLoad::HttpLoad(std::uint16_t port, std::size_t connections, std::uint64_t totalCalls)
    : m_port(port), m_connections(connections), m_total(totalCalls) {}

HttpLoad::~HttpLoad() {
    resume();
    join();
}

void HttpLoad::start() {
    m_running = m_connections;
    for (std::size_t i = 0; i < m_connections; ++i) {
        m_workers.emplace_back([this, i] { work(i); });
    }
}

void HttpLoad::pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_paused = true;
    m_changed.wait(lock, [this] { return m_parked == m_running; });
}

void HttpLoad::resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = false;
    }
    m_changed.notify_all();
}

void HttpLoad::join() {
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    m_workers.clear();
}

void HttpLoad::work(std::size_t index) {
    int fd = -1;
    for (std::size_t n = index; m_issued.fetch_add(1) < m_total; ++n) {
        parkIfPaused(fd);
        const Outcome outcome = call(fd, request(kOperations[n % kOperations.size()]));
        ++m_counts[outcome];
        ++m_completed;
        if (outcome != ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_running;
    m_changed.notify_all();
}

void HttpLoad::parkIfPaused(int& fd) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_paused) {
        return;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    ++m_parked;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_paused; });
    --m_parked;
}

HttpLoad::Outcome HttpLoad::call(int& fd, const std::string& text) {
    if (fd < 0) {
        fd = connectTo(m_port);
    }
    Response response;
    if (fd < 0 || !sendAll(fd, text) || !readResponse(fd, response)) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        return connectionFailed;
    }
    if (response.closes) {
        ::close(fd);
        fd = -1;
    }
    return classify(response);
}

}  // namespace kvz::soak
