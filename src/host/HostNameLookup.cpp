#include "host/HostNameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <thread>

namespace kvz::host {
namespace {

std::string numericText(const sockaddr* address, socklen_t length) {
    std::array<char, NI_MAXHOST> text{};
    // NI_NUMERICHOST formats the address without a reverse name lookup; a failure gives "", which
    // lookUp() skips.
    if (::getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
        return "";
    }
    return text.data();
}

HostNameLookup::Result lookUp(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return {{}, ::gai_strerror(status)};
    }
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::vector<std::string>& list = entry->ai_family == AF_INET6 ? v6 : v4;
        const std::string text = numericText(entry->ai_addr, entry->ai_addrlen);
        if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) {
            list.push_back(text);
        }
    }
    ::freeaddrinfo(found);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return {v4, v4.empty() ? "no address" : ""};
}

}  // namespace

bool HostNameLookup::isNumeric(const std::string& host) {
    std::array<unsigned char, sizeof(in6_addr)> address{};
    if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
        return true;
    }
    // inet_pton takes no scope, so "fe80::1%eth0" is tested as "fe80::1"; without a '%' the whole
    // text is tested.
    const std::string unscoped = host.substr(0, host.find('%'));
    return ::inet_pton(AF_INET6, unscoped.c_str(), address.data()) == 1;
}

std::string HostNameLookup::whyNotNumeric(const std::string& host) {
    if (isNumeric(host)) {
        return "";
    }
    if (host.find(':') != std::string::npos) {
        return "not a valid IPv6 address";
    }
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    return dotted ? "not a valid IPv4 address (four numbers from 0 to 255)" : "not numeric";
}

HostNameLookup::Result HostNameLookup::resolve(const std::string& host,
                                               std::chrono::milliseconds wait) {
    // The promise is shared with the lookup thread, which may outlive this call.
    auto answer = std::make_shared<std::promise<Result>>();
    // A future from std::async would wait for the lookup in its destructor and defeat the limit.
    std::future<Result> result = answer->get_future();
    std::thread([answer, host] {
        try {
            answer->set_value(lookUp(host));
        } catch (...) {
            // An exception leaving a detached thread would end the process.
            answer->set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(wait) != std::future_status::ready) {
        return {{}, "no answer from the resolver within " + std::to_string(wait.count()) + " ms"};
    }
    try {
        return result.get();
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
}

}  // namespace kvz::host
