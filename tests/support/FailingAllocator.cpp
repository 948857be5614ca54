#include "support/FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kvz::test_support::FailingAllocator {
namespace {

std::atomic<Fault> g_fault{Fault::none};
std::atomic<std::size_t> g_size{0};
thread_local bool t_exempt = false;

bool failsNow(std::size_t size) {
    if (t_exempt) {
        return false;
    }
    switch (g_fault.load(std::memory_order_acquire)) {
        case Fault::none:
            return false;
        case Fault::sizeOnce: {
            Fault once = Fault::sizeOnce;
            return size == g_size.load() && g_fault.compare_exchange_strong(once, Fault::none);
        }
        case Fault::sizeOf:
            return size == g_size.load();
        case Fault::atLeast:
            return size >= g_size.load();
        case Fault::every:
            return true;
    }
    return false;
}

void* allocate(std::size_t size) {
    if (failsNow(size)) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void arm(Fault fault, std::size_t size) {
    g_size.store(size);
    g_fault.store(fault, std::memory_order_release);
}

void disarm() {
    g_fault.store(Fault::none, std::memory_order_release);
}

bool armed() {
    return g_fault.load(std::memory_order_acquire) != Fault::none;
}

void exemptThisThread() {
    t_exempt = true;
}

}  // namespace kvz::test_support::FailingAllocator

using kvz::test_support::FailingAllocator::allocate;
using kvz::test_support::FailingAllocator::allocateOrNull;

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
