#include "host/mqtt/TlsProbe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "host/HostNameLookup.h"
#include "host/HostOptions.h"

namespace kvz::host::TlsProbe {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{50};
constexpr std::chrono::milliseconds kAlertWait{500};

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Closes the socket when it goes.
struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// "ssl://HOST:PORT/path" to HOST and PORT; nothing when it is not of that form.
std::optional<Endpoint> brokerEndpoint(const std::string& uri) {
    const auto start = uri.find("://");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::string authority = uri.substr(start + 3, uri.find('/', start + 3) - start - 3);
    try {
        return parseEndpoint(authority);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string openSslError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : fallback;
}

// Waits until the socket is ready for `events`; false on a deadline, a stop or an error.
bool waitFor(int fd, short events, Clock::time_point deadline,
             const std::function<bool()>& stopping) {
    while (Clock::now() < deadline && !stopping()) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(kSlice.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

// A non-blocking TCP connection to the numeric address, or the reason there is none.
std::string connectTo(Socket& socket, const std::string& address, unsigned short port,
                      Clock::time_point deadline, const std::function<bool()>& stopping) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return "cannot use the address " + address;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    socket.fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) {
        return std::strerror(errno);
    }
    if (::connect(socket.fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        return std::strerror(errno);
    }
    if (!waitFor(socket.fd, POLLOUT, deadline, stopping)) {
        return "no answer to the connect attempt";
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? "" : std::strerror(error);
}

// The client side of the handshake as Paho sets it up; empty, or what could not be loaded.
std::string configure(SSL_CTX* ctx, const MqttSettings& settings) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool trust = settings.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                               : SSL_CTX_load_verify_locations(
                                                     ctx, settings.caFile.c_str(), nullptr) == 1;
    if (!trust) {
        return "cannot load the CA certificates of --mqtt-ca " + settings.caFile + ": " +
               openSslError("not PEM");
    }
    if (settings.certFile.empty()) {
        return "";
    }
    const std::string& key = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return "cannot load the client certificate or its key: " + openSslError("not PEM");
    }
    return "";
}

// A TLS 1.3 server checks the client's certificate after the client has finished its side of the
// handshake, and tells of a missing or untrusted one in an alert that follows: waits for one a
// short while. Empty when none came (an MQTT broker sends nothing before the client's CONNECT).
std::string awaitAlert(SSL* ssl, Clock::time_point deadline,
                       const std::function<bool()>& stopping) {
    for (;;) {
        char byte = 0;
        const int result = SSL_read(ssl, &byte, 1);
        if (result > 0) {
            return "";
        }
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!waitFor(SSL_get_fd(ssl), POLLIN, deadline, stopping)) {
                return "";
            }
            continue;
        }
        return error == SSL_ERROR_SSL ? openSslError("the broker ended the TLS session")
                                      : "the broker ended the TLS session";
    }
}

// What a certificate that failed was checked against, for the log.
std::string whatWasChecked(long verified, const std::string& host, const std::string& ca) {
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "it must name " + host;
    }
    return ca.empty() ? "trusted: the system's CA certificates"
                      : "trusted: the CA certificates in " + ca;
}

// The handshake on the connected socket; empty when it and the certificate checks passed.
std::string handshake(SSL* ssl, const std::string& host, const std::string& ca,
                      Clock::time_point deadline, const std::function<bool()>& stopping) {
    if (HostNameLookup::isNumeric(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    for (;;) {
        const int result = SSL_connect(ssl);
        if (result == 1) {
            return awaitAlert(ssl, std::min(deadline, Clock::now() + kAlertWait), stopping);
        }
        const int error = SSL_get_error(ssl, result);
        const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                             : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                             : 0;
        if (events == 0) {
            break;
        }
        if (!waitFor(SSL_get_fd(ssl), events, deadline, stopping)) {
            return "no answer to the TLS handshake";
        }
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        return std::string("the broker's certificate is not accepted: ") +
               X509_verify_cert_error_string(verified) + " (" + whatWasChecked(verified, host, ca) +
               ")";
    }
    return openSslError("the broker closed the connection");
}

}  // namespace

Result check(const MqttSettings& settings, std::chrono::milliseconds limit,
             const std::function<bool()>& stopping) {
    const auto deadline = Clock::now() + limit;
    const std::optional<Endpoint> broker = brokerEndpoint(settings.uri);
    if (!broker) {
        return {};
    }
    std::string address = broker->host;
    if (!HostNameLookup::isNumeric(address)) {
        const auto found =
            HostNameLookup::resolve(address, std::min(limit, std::chrono::milliseconds(1000)));
        if (found.addresses.empty()) {
            return {false, "cannot resolve " + address + ": " + found.error};
        }
        address = found.addresses.front();
    }
    Socket socket;
    if (std::string failed = connectTo(socket, address, broker->port, deadline, stopping);
        !failed.empty()) {
        return {false, failed};
    }
    if (!settings.tls()) {
        return {true, ""};
    }
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return {true, ""};
    }
    if (std::string failed = configure(ctx.get(), settings); !failed.empty()) {
        return {true, failed};
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd) != 1) {
        return {true, ""};
    }
    return {true, handshake(ssl.get(), broker->host, settings.caFile, deadline, stopping)};
}

}  // namespace kvz::host::TlsProbe
