#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run, and the linters of the
# API documents (npm packages locked in tools/doclint, installed there, not globally).
# Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libboost-dev libmsgpack-cxx-dev libpoco-dev prometheus-cpp-dev prometheus
  libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev openssl libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libyaml-cpp-dev
  mosquitto mosquitto-clients curl haproxy
  clang-14 libclang-rt-14-dev clang-format
  wrk gnuplot-nox linux-perf
  dpkg-dev fakeroot file lintian systemd
  nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js with npm for the linters: the machine's own when it has one, else Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The API documents' linters, as locked in tools/doclint/package-lock.json (npm ci installs
# exactly that, and again only when the lock file changed since).
doclint=$(cd "$(dirname "$0")/../tools/doclint" && pwd)
if [ ! -f "$doclint/node_modules/.package-lock.json" ] ||
   [ "$doclint/package-lock.json" -nt "$doclint/node_modules/.package-lock.json" ]; then
  echo "install-deps: installing the API documents' linters in tools/doclint"
  (cd "$doclint" && npm ci --no-audit --no-fund --loglevel=error)
else
  echo "install-deps: the API documents' linters are present"
fi
