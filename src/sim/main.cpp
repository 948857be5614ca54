// sma-sim: the SMA micro service simulator as a program of its own.
//
//   sma-sim [--listen ADDRESS:PORT]     (default 127.0.0.1:0, a free port)
//   sma-sim --help | --version
//
// Prints "sma-sim listening on ADDRESS:PORT" once it accepts connections, serves until SIGINT or
// SIGTERM, then exits 0. Bad arguments exit 2, an address it cannot listen on exits 1.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sim/ListenAddress.h"
#include "sim/SmaSimulator.h"
#include "version/ProgramVersion.h"

namespace {

constexpr const char* usage =
    "usage: sma-sim [--listen ADDRESS:PORT]\n"
    "       sma-sim --help | --version\n"
    "Serves the SMA micro service's operations in memory until SIGINT or SIGTERM. Once it\n"
    "accepts connections it prints \"sma-sim listening on ADDRESS:PORT\" on standard output.\n"
    "Without arguments it listens on 127.0.0.1 on a free port, the one printed.\n"
    "  --listen   the numeric address and port to listen on, [ADDRESS]:PORT for IPv6;\n"
    "             port 0 picks a free one (default 127.0.0.1:0)\n"
    "  --help     print this text and exit\n"
    "  --version  print the program's version and exit\n";

// What the command line asks for: serve on an address, or print a text and exit 0.
struct Arguments {
    std::string listen = "127.0.0.1:0";
    bool help = false;
    bool version = false;
};

// Takes the value of --listen from "--listen=value" or the next argument; an empty value, or a
// next argument that is itself an option, means the value is missing.
std::string takeValue(int argc, char** argv, int& i, const std::string& arg) {
    const std::string name = "--listen";
    std::string value;
    if (arg.size() > name.size()) {
        value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        value = argv[++i];
    }
    if (value.empty()) {
        throw std::invalid_argument(name + " needs a value");
    }
    return value;
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listen" || arg.rfind("--listen=", 0) == 0) {
            arguments.listen = takeValue(argc, argv, i, arg);
        } else if (arg == "--help" || arg == "-h") {
            arguments.help = true;
        } else if (arg == "--version") {
            arguments.version = true;
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    return arguments;
}

// Blocks the stop signals in every thread, so that they stay pending until main waits for them.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int serve(kvz::sim::ListenAddress listen) {
    const sigset_t signals = blockStopSignals();
    kvz::sim::SmaSimulator simulator;
    try {
        listen.port = simulator.start(listen.address, listen.port);
    } catch (const std::system_error& e) {
        std::cerr << "sma-sim: cannot listen on " << listen.toString() << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << "sma-sim listening on " << listen.toString() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    simulator.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    kvz::sim::ListenAddress listen;
    try {
        arguments = parseArguments(argc, argv);
        listen = kvz::sim::ListenAddress::parse(arguments.listen);
    } catch (const std::exception& e) {
        std::cerr << "sma-sim: " << e.what() << "\n" << usage;
        return 2;
    }
    if (arguments.help) {
        std::cout << usage;
        return 0;
    }
    if (arguments.version) {
        std::cout << kvz::programVersion("sma-sim") << "\n";
        return 0;
    }
    return serve(listen);
}
