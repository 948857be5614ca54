// mrp-soak: a long run of calls through the host's HTTP front end, with the simulator restarted
// along the way; reports calls per second, outcomes by kind, and the host's resident memory and
// open descriptors over time.
//
//   mrp-soak [--calls N] [--connections N] [--restarts N] [--check] [--keep-logs]
//            [--host PATH] [--plugin PATH] [--sim PATH]
//
// --check fails the run (exit 1) when the host's resident memory grew by more than 8 MiB after
// the warm-up or its descriptor count grew. The program paths default to the ones built beside
// this program.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "SoakRun.h"

namespace {

constexpr const char* kUsage =
    "usage: mrp-soak [--calls N] [--connections N] [--restarts N] [--check] [--keep-logs]\n"
    "                [--host PATH] [--plugin PATH] [--sim PATH]\n";

std::uint64_t number(const std::string& text) {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used != text.size()) {
        throw std::invalid_argument("not a number: " + text);
    }
    return value;
}

kvz::soak::SoakOptions parse(int argc, char** argv) {
    kvz::soak::SoakOptions options;
    options.hostPath = MRP_HOST_PATH;
    options.pluginPath = MRP_PLUGIN_PATH;
    options.simPath = MRP_SIM_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--calls") {
            options.calls = number(value());
        } else if (arg == "--connections") {
            options.connections = number(value());
        } else if (arg == "--restarts") {
            options.restarts = static_cast<int>(number(value()));
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--keep-logs") {
            options.keepLogs = true;
        } else if (arg == "--host") {
            options.hostPath = value();
        } else if (arg == "--plugin") {
            options.pluginPath = value();
        } else if (arg == "--sim") {
            options.simPath = value();
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    if (options.calls < 1000 || options.connections == 0) {
        throw std::invalid_argument("--calls must be at least 1000 and --connections at least 1");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    kvz::soak::SoakOptions options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "mrp-soak: " << e.what() << "\n" << kUsage;
        return 2;
    }
    kvz::soak::SoakRun run(std::move(options));
    return run.run();
}
