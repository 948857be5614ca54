#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test and run (the API documents'
# linters, which only CI runs, are installed by scripts/lint-api-docs.sh).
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
