#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, reusing build/package) and checks it as shipped:
# its control data, that apt can resolve its dependencies, the unpacked programs' versions, the
# unpacked host started the way the service starts it (options from the unpacked
# /etc/default/mukvz-host, no --plugin, so it must find the unpacked module itself) answering one
# HTTP call through its embedded simulator and exiting 0 on SIGTERM, the systemd unit (verified, and
# its sandbox's exposure level at most 2.0), the manual pages (no groff warning), and lintian
# (which must report no errors). Ends with "package-test: N passed, N failed".
#
#   scripts/package-test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# How long the unpacked host may take to listen, or to exit after SIGTERM.
wait_seconds=20
# The highest overall exposure level of the unit that systemd-analyze security may report.
max_exposure=2.0

for tool in curl dpkg-deb lintian apt-get groff; do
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
# The unit checks the options before it starts the host (ExecStartPre): with the packaged options
# the check passes and says what the host would run with.
exec_start_pre=$(sed -n 's/^ExecStartPre=//p' "$tree/lib/systemd/system/mukvz-host.service")
check_config() {
  [ "$exec_start_pre" = '/usr/bin/mukvz-host --check-config $MUKVZ_HOST_OPTS' ] ||
    { echo "unit ExecStartPre is '$exec_start_pre'" >&2; return 1; }
  # shellcheck disable=SC2086
  "$tree/usr/bin/mukvz-host" --check-config $MUKVZ_HOST_OPTS --http 127.0.0.1:0 >"$work/check.out" 2>&1 ||
    { cat "$work/check.out" >&2; return 1; }
  grep -q "^  plugin  *$tree/" "$work/check.out" && [ "$(tail -n 1 "$work/check.out")" = "configuration ok" ] ||
    { cat "$work/check.out" >&2; return 1; }
}
check "unit ExecStartPre: mukvz-host --check-config passes the packaged options" check_config

# The start limit: a host that fails at once is started again every RestartSec, so StartLimitBurst
# starts must fall within StartLimitIntervalSec (a crash loop stops); and an operator's six
# restarts in a minute, after the first start, must not reach the burst.
start_limit() {
  local unit=$tree/lib/systemd/system/mukvz-host.service burst interval pause
  burst=$(sed -n 's/^StartLimitBurst=\([0-9]*\)$/\1/p' "$unit")
  interval=$(sed -n 's/^StartLimitIntervalSec=\([0-9]*\)s$/\1/p' "$unit")
  pause=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' "$unit")
  [ -n "$burst" ] && [ -n "$interval" ] && [ -n "$pause" ] ||
    { echo "start limit: burst '$burst', interval '$interval', RestartSec '$pause'" >&2; return 1; }
  echo "  $burst starts in ${interval} s, restarts after ${pause} s"
  [ $(((burst - 1) * pause)) -lt "$interval" ] || { echo "a crash loop never reaches the limit" >&2; return 1; }
  [ "$burst" -gt 7 ] || { echo "six restarts in a minute reach the limit" >&2; return 1; }
}
check "unit start limit: a crash loop stops, six restarts in a minute do not" start_limit

# The watchdog: the host stops its WATCHDOG=1 after a worker pool has ended no task for twice the
# call timeout (every worker may legitimately wait a call timeout on a service that does not
# answer); the unit's WatchdogSec must be longer than that, and the host pings every 2 s.
watchdog_time() {
  local unit=$tree/lib/systemd/system/mukvz-host.service seconds call_ms
  seconds=$(sed -n 's/^WatchdogSec=\([0-9]*\)s$/\1/p' "$unit")
  call_ms=$(sed -n 's/^inline constexpr std::size_t call_timeout_ms = \([0-9]*\);$/\1/p' \
    "$root/src/rpc/link_times.h")
  [ -n "$seconds" ] && [ -n "$call_ms" ] ||
    { echo "watchdog: WatchdogSec '$seconds', call timeout '$call_ms' ms" >&2; return 1; }
  echo "  WatchdogSec ${seconds} s, call timeout ${call_ms} ms"
  [ $((seconds * 1000)) -gt $((2 * call_ms + 4000)) ] ||
    { echo "WatchdogSec leaves no room beyond the workers' bound" >&2; return 1; }
  grep -qx 'Type=notify' "$unit" || { echo "the unit is not Type=notify" >&2; return 1; }
}
check "unit WatchdogSec: longer than the host's bound for a worker pool" watchdog_time

# What the unit runs besides the package's programs comes from a package it depends on.
reload_dependency() {
  local reload program owner
  reload=$(sed -n 's/^ExecReload=//p' "$tree/lib/systemd/system/mukvz-host.service")
  program=${reload%% *}
  owner=$(dpkg -S "$program" 2>/dev/null | cut -d: -f1)
  [ -n "$owner" ] || { echo "no package has $program" >&2; return 1; }
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner" ||
    { echo "ExecReload runs $program of $owner, which Depends lacks" >&2; return 1; }
}
check "unit ExecReload's program is in a package the package depends on" reload_dependency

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
  # The unit's sandbox: systemd's own figure of what the service is still exposed to, from 0
  # (nothing) to 10, must stay at most max_exposure.
  exposure() {
    local report level
    report=$(systemd-analyze security --offline=true --no-pager "$work/mukvz-host.service" 2>&1) ||
      { echo "$report" >&2; return 1; }
    level=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*$/\1/p' <<<"$report")
    [ -n "$level" ] || { echo "no overall exposure level in:" >&2; echo "$report" >&2; return 1; }
    echo "  exposure level $level (at most $max_exposure)"
    awk -v level="$level" -v most="$max_exposure" 'BEGIN { exit !(level <= most) }' ||
      { grep -F '✗' <<<"$report" >&2; return 1; }
  }
  check "systemd-analyze security: exposure at most $max_exposure" exposure
else
  echo "  skipped: systemd-analyze verify and security (systemd not installed)"
fi

# ---- the manual pages render without a warning ----
man_pages() {
  local page warnings ok=0
  for page in "$tree"/usr/share/man/man1/*.1.gz; do
    warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
    if [ -n "$warnings" ]; then
      echo "${page##*/}: $warnings" >&2
      ok=1
    fi
  done
  return "$ok"
}
check "manual pages render without warnings (groff -ww)" man_pages

# ---- lintian: errors fail, everything else is listed ----
if lintian --fail-on error --pedantic --display-info --info "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian reports no errors"
else
  fail "lintian reports errors"
fi
grep -E '^[EWIP]: ' "$work/lintian.log" || true

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
