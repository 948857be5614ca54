#include "http/HttpCrowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace kvz::test_support {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    std::size_t sent = 0;
    std::string in;
    Clock::time_point sentAt;
    bool done = false;
    HttpCrowd::Outcome outcome;
};

void raiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "crowd: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "crowd: connect");
    }
    return fd;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether the client's input holds a whole answer; fills its outcome when it does.
bool answerWhole(Client& client) {
    const std::size_t end = client.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    const std::string head = lower(client.in.substr(0, end + 2));
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
    }
    if (client.in.size() < end + 4 + length) {
        return false;
    }
    client.outcome.status = std::stoi(head.substr(9, 3));
    client.outcome.retryAfter = head.find("\r\nretry-after:") != std::string::npos;
    client.outcome.connectionClose = head.find("\r\nconnection: close") != std::string::npos;
    return true;
}

void readFrom(Client& client) {
    char buffer[4096];
    const ssize_t count = ::recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (count > 0) {
        client.in.append(buffer, static_cast<std::size_t>(count));
        if (!answerWhole(client)) {
            return;
        }
    }
    client.outcome.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client.sentAt);
    client.done = true;
}

void writeTo(Client& client, const std::string& request) {
    const ssize_t count = ::send(client.fd, request.data() + client.sent,
                                 request.size() - client.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
        client.sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        client.done = true;
    }
}

}  // namespace

std::string HttpCrowd::post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string HttpCrowd::get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::vector<HttpCrowd::Outcome> HttpCrowd::run(unsigned short port, std::size_t count,
                                               const std::string& request,
                                               std::chrono::milliseconds timeout) {
    raiseDescriptorLimit(2 * count + 256);
    std::vector<Client> clients(count);
    try {
        for (Client& client : clients) {
            client.fd = connectTo(port);
        }
    } catch (...) {
        for (const Client& client : clients) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
        throw;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + timeout;
    for (Client& client : clients) {
        client.sentAt = Clock::now();
        writeTo(client, request);
    }
    std::vector<pollfd> polled;
    std::vector<Client*> owners;
    for (;;) {
        polled.clear();
        owners.clear();
        for (Client& client : clients) {
            if (!client.done) {
                const short events = client.sent < request.size() ? POLLOUT : POLLIN;
                polled.push_back({client.fd, events, 0});
                owners.push_back(&client);
            }
        }
        const auto now = Clock::now();
        if (polled.empty() || now >= until) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        const int ready = ::poll(polled.data(), polled.size(),
                                 static_cast<int>(std::min<std::int64_t>(left.count() + 1, 100)));
        for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
            if ((polled[i].revents & POLLOUT) != 0) {
                writeTo(*owners[i], request);
            } else if (polled[i].revents != 0) {
                readFrom(*owners[i]);
            }
        }
    }
    std::vector<Outcome> outcomes;
    for (Client& client : clients) {
        ::close(client.fd);
        outcomes.push_back(client.outcome);
    }
    return outcomes;
}

}  // namespace kvz::test_support
