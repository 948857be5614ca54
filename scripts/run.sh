#!/usr/bin/env bash
# Installs what is missing, builds, and runs the host with the plugin on its embedded simulator.
# Arguments go to mukvz-host (see README: "The host program").
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/bin/mukvz-host "$@"
