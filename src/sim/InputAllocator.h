#pragma once

#include <cstddef>

namespace kvz::sim {

// Allocates the input a connection keeps. Buffers of mappedFrom bytes and more are pages mapped
// for them alone, so that giving one back returns its memory to the system at once. From the C
// allocator a freed large buffer would stay with the process: it keeps such a block for reuse in
// the arena of the thread that freed it, and the thresholds past which it gives memory back rise
// with the sizes it has seen.
//
// Stateless; any thread. allocate throws std::bad_alloc.
class InputAllocator {
  public:
    using value_type = char;
    template <typename T>
    struct rebind {
        static_assert(sizeof(T) == 1, "an allocator of bytes");
        using other = InputAllocator;
    };

    static constexpr std::size_t mappedFrom = 64 * 1024;

    InputAllocator() = default;

    char* allocate(std::size_t size);
    void deallocate(char* memory, std::size_t size) noexcept;

    bool operator==(const InputAllocator&) const { return true; }
    bool operator!=(const InputAllocator&) const { return false; }
};

}  // namespace kvz::sim
