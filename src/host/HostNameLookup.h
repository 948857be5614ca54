#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kvz::host::HostNameLookup {

// Tells numeric address text (IPv4, or IPv6 with an optional "%scope") from a host name, and
// looks a name up in the system's resolver. The lookup runs on a thread of its own and is waited
// for at most the given time; one that takes longer finishes alone and its answer goes unused, so
// a resolver that does not answer cannot hold up the host.
//
// Stateless; any thread. resolve() throws std::system_error when the lookup thread cannot start.
inline constexpr std::chrono::seconds kResolveTime{2};

struct Result {
    // Numeric addresses, IPv4 ones first, each once, in the resolver's order otherwise.
    std::vector<std::string> addresses;
    // Why there are none: the resolver's error text, or that it did not answer in time.
    std::string error;
};

bool isNumeric(const std::string& host);
// Why text that should be a numeric address is not one: empty when it is; for text of digits and
// dots alone "not a valid IPv4 address (four numbers from 0 to 255)", for text with a ':' "not a
// valid IPv6 address"; else "not numeric" (a host name).
std::string whyNotNumeric(const std::string& host);
Result resolve(const std::string& host, std::chrono::milliseconds wait = kResolveTime);

}  // namespace kvz::host::HostNameLookup
