#!/usr/bin/env bash
# Soak run: builds the default preset, then starts sma-sim and mukvz-host as processes and pushes
# the calls through the host's HTTP front end (16 keep-alive connections), restarting the simulator
# four times along the way. Prints calls/s, outcomes by kind, and the host's resident memory and
# open descriptors sampled over time; fails if, measured at rest, the host's memory grew by more
# than 8 MiB after the warm-up or its descriptor count grew at all. Not part of the test run (a
# 100,000-call variant is: ctest -L soak).
#
#   scripts/soak.sh [calls] [more mrp-soak options]     (default 1000000 calls)
#
# With "rpc" it runs the RPC client alone instead (mrp-rpc-soak): 16 threads of small calls with a
# 1 to 9 MiB call every 40, against a blocking echo server that closes the link now and then, every
# answer checked against its call and every frame the server receives checked whole.
#
#   scripts/soak.sh rpc [seconds]                       (default 600 s)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = rpc ]; then
    ./scripts/install-deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target mrp-rpc-soak
    exec build/default/bin/mrp-rpc-soak --seconds "${2:-600}"
fi
calls="${1:-1000000}"
shift || true

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target mrp-soak
exec build/default/bin/mrp-soak --calls "$calls" --check "$@"
