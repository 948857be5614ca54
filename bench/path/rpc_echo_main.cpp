// path-rpc-echo [PORT]: the RPC floor. Answers every call with its argument until SIGINT/SIGTERM.
#include <cstdlib>

#include "PathTools.h"
#include "support/rpc_test_server.h"

int main(int argc, char** argv) {
    const sigset_t signals = kvz::bench::blockStopSignals();
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    kvz::test_support::rpc_test_server::options options =
        kvz::test_support::rpc_test_server::unrecorded();
    options.port = port;
    kvz::test_support::rpc_test_server server(options);
    kvz::bench::announcePort(server.port());
    kvz::bench::waitForStop(signals);
    return 0;
}
