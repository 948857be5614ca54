#!/usr/bin/env bash
# Hostile-clients run: builds the default preset, then starts mukvz-host afresh for each attack
# (trickling request heads, idle keep-alive connections, bodiless POSTs, announced-but-absent
# bodies, malformed Content-Length, 12 MiB bodies, held bodies, stalled slots, slow bodies at
# about 1 KB/s each on more connections than the host takes, an MQTT flood of 4 MiB commands
# against a silent service, a connection flood against the embedded simulator) while a normal
# client makes sequential calls, and prints one table of the normal client's calls and latencies
# and the host's memory, threads and descriptors. The host is pinned to CPUs 0 and 1 (this
# program runs on the others) and the run fails when a target is missed. A short variant is part
# of the tests (ctest -L abuse).
#
#   scripts/abuse.sh [more mrp-abuse options]     (for example --duration 60, --only big-body)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target mrp-abuse
exec build/default/bin/mrp-abuse --taskset 0,1 --check "$@"
