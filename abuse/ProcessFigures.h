#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "soak/ProcessProbe.h"

namespace kvz::abuse {

// What a process holds at one moment: resident memory, threads, open descriptors. Plain data.
struct ProcessFigures {
    std::uint64_t rss = 0;
    std::size_t threads = 0;
    std::size_t fds = 0;

    static ProcessFigures of(pid_t pid) {
        return {soak::ProcessProbe::residentBytes(pid), soak::ProcessProbe::threads(pid),
                soak::ProcessProbe::openDescriptors(pid)};
    }
};

}  // namespace kvz::abuse
