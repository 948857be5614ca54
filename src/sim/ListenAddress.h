#pragma once

#include <string>

namespace kvz::sim {

// The address and port that sma-sim listens on, as given on its command line: "ADDRESS:PORT"
// with a numeric IPv4 address, or "[ADDRESS]:PORT" with a numeric IPv6 address.
// A plain value; parse throws std::invalid_argument with a message that says what is wrong.
struct ListenAddress {
    std::string address;
    unsigned short port = 0;

    static ListenAddress parse(const std::string& text);

    // The same notation back, IPv6 in brackets, the address in its canonical form.
    std::string toString() const;

    // Whether only this machine can connect: a loopback address (127.0.0.0/8, ::1, or 127.x
    // mapped into IPv6). Any other address, the unspecified 0.0.0.0 and :: included, is reachable
    // from the network.
    bool isLoopback() const;
};

}  // namespace kvz::sim
