#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvz::test_support {

// Where a stream of requests ends, request by request: the reference that the host's framing is
// compared with. Plain data.
struct Framing {
    // Of each complete request: where it ends in the stream, and its body.
    std::vector<std::size_t> ends;
    std::vector<std::string> bodies;
    // The request after the complete ones was refused (else it is incomplete, or there is none).
    bool rejected = false;
};

// What Boost.Beast's request parser alone makes of the stream, with the host's head and body
// limits, fed in pieces of `piece` bytes (0: all at once) the way a connection feeds it: the
// bytes it did not take again with the ones that came since. Empty lines before a request line
// are skipped, as the host does. Lives in a translation unit of its own (Beast's asio and the
// standalone asio do not meet in one). Pure; any thread.
Framing beastFraming(std::string_view stream, std::size_t piece);

}  // namespace kvz::test_support
