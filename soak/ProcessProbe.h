#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kvz::soak {

// Reads what a running process holds, from /proc: its resident memory, its threads and how many
// file descriptors it has open. Any thread; a failed read gives 0.
class ProcessProbe {
  public:
    ProcessProbe() = delete;

    static std::uint64_t residentBytes(pid_t pid);
    static std::size_t threads(pid_t pid);
    static std::size_t openDescriptors(pid_t pid);
};

}  // namespace kvz::soak
