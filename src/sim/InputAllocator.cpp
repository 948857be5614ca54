/*
 * Chooses between the heap and anonymous pages by size alone, in both calls alike.
 */
#include "sim/InputAllocator.h"

#include <sys/mman.h>

#include <new>

namespace kvz::sim {

char* InputAllocator::allocate(std::size_t size) {
    if (size < mappedFrom) {
        return static_cast<char*>(::operator new(size));
    }
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(memory);
}

void InputAllocator::deallocate(char* memory, std::size_t size) noexcept {
    // Nothing records where a buffer came from, so size must be the one given to allocate: 65536
    // bytes were mapped, 65535 came from operator new.
    if (size < mappedFrom) {
        ::operator delete(memory);
    } else {
        ::munmap(memory, size);
    }
}

}  // namespace kvz::sim
