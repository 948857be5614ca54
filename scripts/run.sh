#!/usr/bin/env bash
# Installs what is missing, builds, and runs the host with the plugin on its embedded simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/bin/mukvz-host ]; then
  exec build/default/bin/mukvz-host "$@"
fi
# Without the host program: show what the built module exports.
nm -D --defined-only build/default/bin/libpluginmrp.so | c++filt
