// path-rpc-echo [PORT]: the RPC floor. Answers every call with its argument until SIGINT/SIGTERM.
#include <cstdlib>

#include "PathTools.h"
#include "echo_server.h"

int main(int argc, char** argv) {
    const sigset_t signals = kvz::bench::blockStopSignals();
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    kvz::bench::echo_server server(true, port);
    kvz::bench::announcePort(server.port());
    kvz::bench::waitForStop(signals);
    return 0;
}
