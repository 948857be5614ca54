// sma-sim: the SMA micro service simulator as a program of its own.
//
//   sma-sim [--listen ADDRESS:PORT]     (default 127.0.0.1:0, a free port)
//
// Prints "sma-sim listening on ADDRESS:PORT" once it accepts connections, serves until SIGINT or
// SIGTERM, then exits 0.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sim/ListenAddress.h"
#include "sim/SimLog.h"
#include "sim/SmaSimulator.h"

namespace {

constexpr const char* usage = "usage: sma-sim [--listen ADDRESS:PORT]\n";

kvz::sim::ListenAddress parseArguments(int argc, char** argv) {
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (arg.rfind("--listen=", 0) == 0) {
            listen = arg.substr(std::strlen("--listen="));
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    return kvz::sim::ListenAddress::parse(listen);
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

}  // namespace

int main(int argc, char** argv) {
    kvz::sim::ListenAddress listen;
    try {
        listen = parseArguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "sma-sim: " << e.what() << "\n" << usage;
        return 2;
    }
    const sigset_t signals = blockStopSignals();
    kvz::sim::SimLog::toStandardError();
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
