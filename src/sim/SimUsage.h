#pragma once

#include <cstddef>

namespace kvz::sim {

// What a running simulator holds for its clients at one moment. A plain value.
struct SimUsage {
    std::size_t connections = 0;  // open client connections
    std::size_t inputBytes = 0;   // bytes reserved for received frames not yet handled
    std::size_t answerBytes = 0;  // bytes of answers not yet written
};

}  // namespace kvz::sim
