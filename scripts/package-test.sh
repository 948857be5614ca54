#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, reusing build/package) and checks it as shipped:
# its control data, that apt can resolve its dependencies, the unpacked programs' versions, the
# unpacked host started the way the service starts it (options from the unpacked
# /etc/default/mukvz-host, no --plugin, so it must find the unpacked module itself) answering one
# HTTP call through its embedded simulator and exiting 0 on SIGTERM, the systemd unit, and lintian
# (which must report no errors). Ends with "package-test: N passed, N failed".
#
#   scripts/package-test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# How long the unpacked host may take to listen, or to exit after SIGTERM.
wait_seconds=20

for tool in curl dpkg-deb lintian apt-get; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
done

deb=$("$root/scripts/package.sh" | tail -n 1)
echo "package-test: checking $deb"

work=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "  ok: $1"; }
fail() { failed=$((failed + 1)); echo "  FAILED: $1" >&2; }
check() {  # check NAME COMMAND...: runs the command, counts it as passed when it exits 0
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^project(mukvz_mission_replay VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")

# ---- control data ----
control_fields() {
  [ "$version" = "$project_version" ] || { echo "version $version, project $project_version" >&2; return 1; }
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libc6 libstdc++6 libpocofoundation libpoconet libpaho-mqttpp3 libprometheus-cpp-core; do
    grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends" >&2; return 1; }
  done
}
check "control: version $version, dependencies from dpkg-shlibdeps" control_fields

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
maintainer_scripts() {
  grep -qx /etc/default/mukvz-host "$work/control/conffiles" || { echo "no conffile" >&2; return 1; }
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] && sh -n "$work/control/$script" || return 1
  done
}
check "control: /etc/default/mukvz-host a conffile, maintainer scripts parse" maintainer_scripts

check "apt can resolve the dependencies" \
  bash -c "apt-get install -s '$deb' >'$work/apt.log' 2>&1 || { cat '$work/apt.log' >&2; exit 1; }"

# ---- the unpacked tree ----
tree=$work/root
dpkg -x "$deb" "$tree"
versions() {
  local program line
  for program in mukvz-host sma-sim; do
    line=$("$tree/usr/bin/$program" --version)
    [[ "$line" =~ ^$program\ ${project_version//./\\.}(\ \(git\ [^\)]+\))?$ ]] || { echo "$program --version: $line" >&2; return 1; }
  done
}
check "unpacked programs print version $project_version" versions

# The service's command line: ExecStart with the options file's MUKVZ_HOST_OPTS. A later --http
# overrides the file's, so that the test takes a free port.
exec_start=$(sed -n 's/^ExecStart=//p' "$tree/lib/systemd/system/mukvz-host.service")
[ "$exec_start" = '/usr/bin/mukvz-host $MUKVZ_HOST_OPTS' ] || fail "unit ExecStart is '$exec_start'"
MUKVZ_HOST_OPTS=""
# shellcheck disable=SC1091
. "$tree/etc/default/mukvz-host"
[ -n "$MUKVZ_HOST_OPTS" ] || fail "/etc/default/mukvz-host sets no MUKVZ_HOST_OPTS"
# shellcheck disable=SC2086
"$tree/usr/bin/mukvz-host" $MUKVZ_HOST_OPTS --http 127.0.0.1:0 >"$work/host.out" 2>"$work/host.log" &
host_pid=$!

address=""
for _ in $(seq $((wait_seconds * 10))); do
  address=$(sed -n 's/.*http listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/host.log" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$address" ]; then
  pass "unpacked host listens on $address"
  if grep -q "loaded from $tree/" "$work/host.log"; then
    pass "unpacked host loaded the unpacked module by default"
  else
    fail "unpacked host did not load the unpacked module:"; cat "$work/host.log" >&2
  fi
  answer=$(curl -s --max-time 10 -X POST -d '{}' "http://$address/mukvz/mrp/mrpGetRPFileDir" || true)
  if [ "$answer" = '{"dir":"/var/lib/sma/replay"}' ]; then
    pass "POST /mukvz/mrp/mrpGetRPFileDir answers $answer"
  else
    fail "POST /mukvz/mrp/mrpGetRPFileDir answered '$answer'"
  fi
  kill -TERM "$host_pid"
  status=""
  for _ in $(seq $((wait_seconds * 10))); do
    if ! kill -0 "$host_pid" 2>/dev/null; then
      status=0
      wait "$host_pid" || status=$?
      host_pid=""
      break
    fi
    sleep 0.1
  done
  if [ "$status" = 0 ]; then pass "unpacked host exits 0 on SIGTERM"; else fail "unpacked host on SIGTERM: '${status:-still running}'"; fi
else
  fail "unpacked host did not listen within $wait_seconds s:"; cat "$work/host.log" >&2
fi

# ---- the systemd unit, with its paths moved into the unpacked tree ----
if command -v systemd-analyze >/dev/null; then
  sed -e "s|/usr/bin/mukvz-host|$tree/usr/bin/mukvz-host|" -e "s|/etc/default/mukvz-host|$tree/etc/default/mukvz-host|" \
    "$tree/lib/systemd/system/mukvz-host.service" >"$work/mukvz-host.service"
  check "systemd-analyze verify mukvz-host.service" \
    systemd-analyze verify --man=no --recursive-errors=no "$work/mukvz-host.service"
else
  echo "  skipped: systemd-analyze verify (systemd not installed)"
fi

# ---- lintian: errors fail, everything else is listed ----
if lintian --fail-on error --pedantic --display-info --info "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian reports no errors"
else
  fail "lintian reports errors"
fi
grep -E '^[EWIP]: ' "$work/lintian.log" || true

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
