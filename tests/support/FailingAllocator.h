#pragma once

#include <cstddef>

namespace kvz::test_support::FailingAllocator {

// Replaces the program's global allocation functions (operator new and delete: plain, array and
// nothrow) by malloc and free, and lets a test make allocations fail, with std::bad_alloc (the
// nothrow forms with null), for the faults that no real peer can cause: memory running out on a
// server's or a transport's own threads. Only the programs that link the object library
// mrp_failing_allocator have it; one test program at a time, since it changes the whole process.
//
// Any thread; the fault is a process-wide atomic, the exemption belongs to its thread.
enum class Fault {
    none,
    sizeOnce,  // the next allocation of exactly `size` bytes fails, then none
    sizeOf,    // every allocation of exactly `size` bytes fails
    atLeast,   // every allocation of `size` bytes or more fails
    every,     // every allocation fails
};

void arm(Fault fault, std::size_t size = 0);
void disarm();
// Whether a fault is armed; false once a sizeOnce fault has struck.
bool armed();
// The calling thread's allocations never fail: the test's own thread, so that the test goes on.
void exemptThisThread();

}  // namespace kvz::test_support::FailingAllocator
