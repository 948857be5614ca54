// mrp-rpc-soak: the RPC client alone under a long mixture of small calls and 1 to 9 MiB calls
// from many threads, against a plain blocking echo server that closes the link now and then; every
// answer is checked against its call and every frame the server receives is checked whole.
//
//   mrp-rpc-soak [--seconds N] [--threads N]      (default 600 s, 16 threads)
//
// Prints the outcomes; exits 1 when a call got a wrong answer, a frame arrived broken, no call was
// answered or the client did not come back after the last close.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "support/rpc_mixture.h"

namespace {

constexpr const char* usage = "usage: mrp-rpc-soak [--seconds N] [--threads N]\n";

kvz::test_support::rpc_mixture_options parse(int argc, char** argv) {
    kvz::test_support::rpc_mixture_options options;
    options.duration = std::chrono::seconds(600);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument(arg + " needs a value");
        }
        const unsigned long value = std::stoul(argv[++i]);
        if (arg == "--seconds" && value > 0) {
            options.duration = std::chrono::seconds(value);
        } else if (arg == "--threads" && value > 0) {
            options.threads = value;
        } else {
            throw std::invalid_argument("bad argument " + arg);
        }
    }
    return options;
}

// The client writes a line to standard output for each link failure; the run has thousands.
int silence_stdout() {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    kvz::test_support::rpc_mixture_options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "mrp-rpc-soak: " << e.what() << "\n" << usage;
        return 2;
    }
    std::cerr << "mrp-rpc-soak: " << options.threads << " threads for "
              << options.duration.count() / 1000 << " s\n";
    const int saved = silence_stdout();
    const auto outcomes = kvz::test_support::run_rpc_mixture(options);
    std::cout << std::flush;
    ::dup2(saved, STDOUT_FILENO);
    outcomes.print(std::cout);
    std::cout << (outcomes.passed() ? "passed" : "FAILED") << std::endl;
    return outcomes.passed() ? 0 : 1;
}
