/*
 * Converts a listen address between its text form and a numeric address with a port. Parsing
 * splits the text, checks the address before the port, and hands both helpers the whole input so
 * that their error messages can quote it. The other two methods work from the stored address text,
 * one by looking for a colon and the other by parsing it again.
 */
#include "sim/ListenAddress.h"

#include <asio/ip/address.hpp>

#include <stdexcept>

namespace kvz::sim {
namespace {

unsigned short parsePort(const std::string& text, const std::string& whole) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    // Text that is not one to five digits becomes 65536, one past the largest port, so a single
    // check rejects both bad text and numbers such as 70000. The length limit also keeps
    // std::stoul from overflowing.
    const unsigned long value = digits ? std::stoul(text) : 65536;
    if (value > 65535) {
        throw std::invalid_argument("\"" + whole + "\": the port must be a number from 0 to 65535");
    }
    return static_cast<unsigned short>(value);
}

asio::ip::address parseAddress(const std::string& text, const std::string& whole) {
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error) {
        throw std::invalid_argument("\"" + whole +
                                    "\": the address must be a numeric IPv4 or IPv6 address");
    }
    return address;
}

}  // namespace

ListenAddress ListenAddress::parse(const std::string& text) {
    // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:80"
    // splits into "[::1]" and "80".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("\"" + text + "\": expected ADDRESS:PORT or [ADDRESS]:PORT");
    }
    std::string host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    const asio::ip::address address = parseAddress(host, text);
    // Without this rule "1::2:80" would be accepted as address 1::2 with port 80, although it can
    // also be read as one address.
    if (address.is_v6() != bracketed) {
        throw std::invalid_argument(
            "\"" + text + "\": write an IPv6 address in brackets and an IPv4 one without");
    }
    return ListenAddress{address.to_string(), parsePort(text.substr(colon + 1), text)};
}

std::string ListenAddress::toString() const {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool ListenAddress::isLoopback() const {
    std::error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    // The fields are public, so the text may not have come from parse; text that is no address
    // does not count as loopback.
    if (error) {
        return false;
    }
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
    }
    return parsed.is_loopback();
}

}  // namespace kvz::sim
