#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#else
#include <thread>
#endif

namespace kvz::host {

// One step of a thread that spins on a flag another thread sets: tells the core it spins, so that
// the spinning costs its sibling hyper-thread less and ends without a memory-order stall.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace kvz::host
