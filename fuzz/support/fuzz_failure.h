#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvz::fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input that caused it as a
// crash. Any thread may call it.
[[noreturn]] inline void fuzz_failure(const std::string& what) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kvz::fuzz
