#!/usr/bin/env bash
# The whole-path benchmark: HTTP and MQTT through mukvz-host against their floors and against a
# synchronous gateway (the bound), in one run. Builds bench/path in Release, starts everything on
# free loopback ports, loads each target with the same client, then writes the table into
# bench/path/README.md and the plot bench/path/path.png. Not part of the test run. See
# bench/path/README.md.
#
# The HTTP points of the bare echo, the host on the RPC echo server and the synchronous gateway on
# the same RPC echo server are taken interleaved (all three at 1 connection, then at 16, then at
# 64), so that a slow spell of the machine hits all three alike. Also measures the CPU time of the
# server processes per request (and of the RPC echo server behind them), and of the idle host.
#
# The HTTP servers under test run on the cores BENCH_SERVER_CPUS, everything else (wrk, the RPC
# echo server, the broker, the MQTT clients) on BENCH_CLIENT_CPUS; BENCH_PIN=0 pins nothing.
# BENCH_PERF=FILE also records a perf profile (call graphs) of the host at 16 connections into
# FILE, during one extra wrk run after the measured ones. BENCH_ONLY=mqtt runs only the MQTT floor
# and the host's MQTT pass, prints their figures and leaves the README and the plot as they are.
#
#   scripts/bench-path.sh            # about two minutes
#   BENCH_SECONDS=3 scripts/bench-path.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-path}
seconds=${BENCH_SECONDS:-5}
mqtt_count=${BENCH_MQTT_COUNT:-1000}
connections=(1 16 64)
gateway_threads=${BENCH_GATEWAY_THREADS:-128}
server_cpus=${BENCH_SERVER_CPUS:-0-6}
client_cpus=${BENCH_CLIENT_CPUS:-7-$(( $(nproc) - 1 ))}
perf_out=${BENCH_PERF:-}
only=${BENCH_ONLY:-}
if [[ -n $only && $only != mqtt ]]; then
  echo "bench-path: BENCH_ONLY=$only is not known (mqtt is)" >&2
  exit 2
fi
readme=$root/bench/path/README.md
plot=$root/bench/path/path.png
topic=/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd

for tool in wrk gnuplot mosquitto cmake ninja curl taskset ${perf_out:+perf}; do
  command -v "$tool" >/dev/null || { echo "bench-path: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
done

echo "bench-path: building in $build"
cmake -S "$root/bench/path" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target path-bench >/dev/null
bin=$build/bin

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# on_cpus SET COMMAND...: runs COMMAND on the cores SET (taskset execs it: same process id).
on_cpus() {
  local cpus=$1; shift
  if [[ ${BENCH_PIN:-1} == 0 ]]; then "$@"; else taskset -c "$cpus" "$@"; fi
}

# Runs a program in the background, its output in $work/NAME.log; sets $started to its pid.
# start_on CPUS NAME COMMAND... does the same on the cores CPUS.
start_on() {
  local cpus=$1 name=$2; shift 2
  if [[ ${BENCH_PIN:-1} == 0 ]]; then
    "$@" >"$work/$name.log" 2>&1 &
  else
    taskset -c "$cpus" "$@" >"$work/$name.log" 2>&1 &
  fi
  started=$!
  pids+=("$started")
}
start() {
  local name=$1; shift
  start_on "$client_cpus" "$name" "$@"
}

# Stops one program that start() started, by its id.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits up to 10 s until the log of NAME matches the pattern; prints the first match.
await() {
  local name=$1 pattern=$2
  for _ in $(seq 100); do
    if grep -Eo "$pattern" "$work/$name.log" 2>/dev/null | head -1 | grep .; then return 0; fi
    sleep 0.1
  done
  echo "bench-path: $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# A loopback port nothing listens on (for the broker, which cannot pick its own), below the range
# the system hands out to outgoing connections: one of those holds its port without listening on
# it, and the broker could not bind it.
free_port() {
  local port low
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  while :; do
    port=$((20000 + RANDOM % (low > 21000 ? low - 20000 : 1000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

declare -A fig

clock_tick=$(getconf CLK_TCK)
idle_seconds=2

# cpu_ticks PID: the user plus system CPU time the process has used so far, in clock ticks.
cpu_ticks() {
  local stat fields
  stat=$(<"/proc/$1/stat")
  # The command name (field 2) may hold spaces; after its closing parenthesis come field 3 on.
  read -ra fields <<<"${stat##*) }"
  echo $(( fields[11] + fields[12] ))  # utime and stime, fields 14 and 15
}

# cpu_per_request TICKS REQUESTS: microseconds of CPU per request.
cpu_per_request() {
  awk -v t="$1" -v hz="$clock_tick" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "n/a" }'
}

# wrk_point KEY URL PID C: loads URL with C connections for $seconds; stores KEY_rps_C,
# KEY_median_C, KEY_p99_C, KEY_cpu_C, the CPU of process PID (the server) per request during that
# load, and KEY_back_C, that of the RPC echo server.
wrk_point() {
  local key=$1 url=$2 pid=$3 c=$4 threads out before after back_before back_after requests errors
  threads=$(( c < 4 ? c : 4 ))
  before=$(cpu_ticks "$pid")
  back_before=$(cpu_ticks "$rpc_pid")
  out=$(on_cpus "$client_cpus" wrk -t"$threads" -c"$c" -d"${seconds}s" -s "$root/bench/path/post.lua" "$url")
  after=$(cpu_ticks "$pid")
  back_after=$(cpu_ticks "$rpc_pid")
  requests=$(awk '/^wrk_requests/ {print $2}' <<<"$out")
  fig[${key}_cpu_$c]=$(cpu_per_request $(( after - before )) "$requests")
  fig[${key}_back_$c]=$(cpu_per_request $(( back_after - back_before )) "$requests")
  fig[${key}_rps_$c]=$(awk '/^wrk_rps/ {print $2}' <<<"$out")
  fig[${key}_median_$c]=$(awk '/^wrk_median_us/ {print $2}' <<<"$out")
  fig[${key}_p99_$c]=$(awk '/^wrk_p99_us/ {print $2}' <<<"$out")
  errors=$(awk '/^wrk_errors/ {print $2}' <<<"$out")
  echo "  $key c=$c: ${fig[${key}_rps_$c]} req/s, median ${fig[${key}_median_$c]} us, p99 ${fig[${key}_p99_$c]} us, errors $errors, server CPU ${fig[${key}_cpu_$c]} us per request, RPC echo server ${fig[${key}_back_$c]} us"
}

# warm_up URL: one unmeasured second at 64 connections: server threads started, connections and
# caches in use.
warm_up() {
  on_cpus "$client_cpus" wrk -t4 -c64 -d1s -s "$root/bench/path/post.lua" "$1" >/dev/null
}

# idle_cpu KEY PID: the CPU process PID uses over $idle_seconds without load, in ms per second;
# stores KEY_idle.
idle_cpu() {
  local key=$1 pid=$2 before after
  before=$(cpu_ticks "$pid")
  sleep "$idle_seconds"
  after=$(cpu_ticks "$pid")
  fig[${key}_idle]=$(awk -v t=$(( after - before )) -v hz="$clock_tick" -v s="$idle_seconds" 'BEGIN { printf "%.1f", t / hz * 1000 / s }')
  echo "  $key idle: ${fig[${key}_idle]} ms of CPU per second over ${idle_seconds} s (one clock tick is $(( 1000 / clock_tick )) ms)"
}

# await_link ADDRESS: waits up to 10 s until the host's health route reports its link up and its broker
# connected.
await_link() {
  for _ in $(seq 100); do
    curl -fs "http://$1/mukvz/mrp/health" 2>/dev/null | grep -q '"mqtt":"connected"' && return 0
    sleep 0.1
  done
  echo "bench-path: the host's link to its server or its broker did not come up:" >&2
  curl -s "http://$1/mukvz/mrp/health" >&2
  exit 1
}

# mqtt_run KEY: sequential round trips, then 64 in flight, through the broker on $topic.
mqtt_run() {
  local key=$1 out
  out=$(on_cpus "$client_cpus" "$bin/path-mqtt-load" "$broker" "$topic" seq "$mqtt_count")
  fig[${key}_mqtt_median]=$(awk '/^mqtt_rtt_median_us/ {print $2}' <<<"$out")
  fig[${key}_mqtt_p99]=$(awk '/^mqtt_rtt_p99_us/ {print $2}' <<<"$out")
  out=$(on_cpus "$client_cpus" "$bin/path-mqtt-load" "$broker" "$topic" flight 64 "$seconds")
  fig[${key}_mqtt_flight]=$(awk '/^mqtt_flight_per_s/ {print $2}' <<<"$out")
  echo "  $key mqtt: median ${fig[${key}_mqtt_median]} us, p99 ${fig[${key}_mqtt_p99]} us, 64 in flight ${fig[${key}_mqtt_flight]}/s"
}

# start_host KEY SMA: mukvz-host with the plugin on the server cores, its link to SMA; waits until
# the link is up and the broker connected; sets $host_pid and $host_address.
start_host() {
  local key=$1 sma=$2
  start_on "$server_cpus" "host-$key" "$bin/mukvz-host" --http 127.0.0.1:0 --sma "$sma" --mqtt "$broker" --log-level warning
  host_pid=$started
  host_address=$(await "host-$key" 'http listening on [0-9.:]+' | awk '{print $4}')
  await_link "$host_address"
  sleep 0.2  # the broker's acknowledgement of the plugin's subscriptions comes after "connected"
}

# The broker, shared by every pass; on a port taken meanwhile it does not start, and another is
# tried.
for attempt in 1 2 3 4 5; do
  broker_port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' "$broker_port" >"$work/mosquitto.conf"
  start mosquitto mosquitto -c "$work/mosquitto.conf"
  broker_pid=$started
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && break 2
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$broker_pid"
  if [[ $attempt == 5 ]]; then
    echo "bench-path: mosquitto did not start:" >&2
    cat "$work/mosquitto.log" >&2
    exit 1
  fi
done
broker=tcp://127.0.0.1:$broker_port

# The RPC floor, shared by the raw round trip, the host's pass and the synchronous gateway.
start rpc-echo "$bin/path-rpc-echo"
rpc_pid=$started
rpc_port=$(await rpc-echo 'port [0-9]+' | awk '{print $2}')
out=$(on_cpus "$client_cpus" "$bin/path-rpc-ping" "$rpc_port" 20000)
fig[rpc_median]=$(awk '/^rpc_rtt_median_us/ {print $2}' <<<"$out")
fig[rpc_p99]=$(awk '/^rpc_rtt_p99_us/ {print $2}' <<<"$out")
echo "raw RPC round trip: median ${fig[rpc_median]} us, p99 ${fig[rpc_p99]} us"

# The MQTT floor first: its client and the host's plugin would both answer the command topic.
echo "floor: bare MQTT echo client"
start mqtt-echo "$bin/path-mqtt-echo" "$broker" "$topic"
await mqtt-echo '^ready' >/dev/null
mqtt_run floor
stop "$started"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'; }

if [[ $only == mqtt ]]; then
  echo "host: mukvz-host on the RPC echo server, MQTT only"
  start_host host "127.0.0.1:$rpc_port"
  mqtt_run host
  stop "$host_pid"
  echo "MQTT host/floor: sequential median $(ratio "${fig[host_mqtt_median]}" "${fig[floor_mqtt_median]}"), p99 $(ratio "${fig[host_mqtt_p99]}" "${fig[floor_mqtt_p99]}"), 64 in flight $(ratio "${fig[host_mqtt_flight]}" "${fig[floor_mqtt_flight]}") (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  exit 0
fi

echo "HTTP, interleaved: bare HTTP echo (floor), mukvz-host on the RPC echo server (host), synchronous gateway on the same server (sync)"
start_on "$server_cpus" http-echo "$bin/path-http-echo"
floor_pid=$started
floor_url="http://127.0.0.1:$(await http-echo 'port [0-9]+' | awk '{print $2}')/mukvz/mrp/getConfig"
start_on "$server_cpus" sync-gateway "$bin/path-sync-gateway" "$rpc_port" "$gateway_threads"
sync_pid=$started
sync_url="http://127.0.0.1:$(await sync-gateway 'port [0-9]+' | awk '{print $2}')/mukvz/mrp/getConfig"
start_host host "127.0.0.1:$rpc_port"
host_url="http://$host_address/mukvz/mrp/getConfig"
idle_cpu host "$host_pid"
warm_up "$floor_url"
warm_up "$host_url"
warm_up "$sync_url"
for c in "${connections[@]}"; do
  wrk_point floor "$floor_url" "$floor_pid" "$c"
  wrk_point host "$host_url" "$host_pid" "$c"
  wrk_point sync "$sync_url" "$sync_pid" "$c"
done
stop "$floor_pid"
stop "$sync_pid"
if [[ -n $perf_out ]]; then
  echo "  perf record -g of the host at 16 connections into $perf_out"
  perf record -g -p "$host_pid" -o "$perf_out" -- sleep "$seconds" 2>"$work/perf.log" &
  perf_pid=$!
  on_cpus "$client_cpus" wrk -t4 -c16 -d"${seconds}s" -s "$root/bench/path/post.lua" "$host_url" | awk '/^wrk_rps/ {print "  profiled run: " $2 " req/s"}'
  wait "$perf_pid" || cat "$work/perf.log" >&2
fi
mqtt_run host
stop "$host_pid"

echo "realistic: mukvz-host on sma-sim"
start sma-sim "$bin/sma-sim" --listen 127.0.0.1:0
sim_address=$(await sma-sim 'listening on [0-9.:]+' | awk '{print $3}')
start_host realistic "$sim_address"
idle_cpu realistic "$host_pid"
realistic_url="http://$host_address/mukvz/mrp/getConfig"
warm_up "$realistic_url"
for c in "${connections[@]}"; do
  wrk_point realistic "$realistic_url" "$host_pid" "$c"
done
mqtt_run realistic
stop "$host_pid"

# ---- report ----
ms() { awk -v v="$1" 'BEGIN { printf "%.3f", v / 1000 }'; }
verdict() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (a !~ /^[0-9.]+$/) { print "n/a"; exit }
    ok = (op == ">=") ? a >= b : a <= b; print ok ? "met" : "NOT met" }'
}

machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
stamp=$(date -u '+%Y-%m-%d %H:%M UTC')
load=$(cut -d' ' -f1-3 /proc/loadavg)
limit_1=$(awk -v f="${fig[floor_median_1]}" -v r="${fig[rpc_median]}" 'BEGIN { printf "%.1f", f + 1.5 * r }')
sum() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/) printf "%.1f", a + b; else print "n/a" }'; }
sync_cpu_16=$(sum "${fig[sync_cpu_16]}" "${fig[sync_back_16]}")
if [[ ${BENCH_PIN:-1} == 0 ]]; then pinning="nothing pinned"; else pinning="HTTP servers under test on cores $server_cpus, everything else on cores $client_cpus"; fi

{
  echo "Last run: $stamp, on $machine; load average $load at the end (other work on the machine included); $pinning; 1 s of unmeasured warm-up per server, then ${seconds} s per HTTP point (wrk, POST \`{}\`, the three HTTP targets interleaved), ${mqtt_count} sequential MQTT commands, ${seconds} s at 64 in flight."
  echo
  echo "Raw RPC round trip to the RPC echo server: median $(ms "${fig[rpc_median]}") ms, p99 $(ms "${fig[rpc_p99]}") ms."
  echo
  echo "HTTP requests per second (POST /mukvz/mrp/getConfig; floor: bare HTTP echo; host: mukvz-host on the RPC echo server; sync: synchronous gateway, ${gateway_threads} threads, on the same RPC echo server; realistic: mukvz-host on sma-sim):"
  echo
  echo "| connections | floor | host | host/floor | sync | host/sync | realistic | realistic/floor |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in "${connections[@]}"; do
    echo "| $c | ${fig[floor_rps_$c]} | ${fig[host_rps_$c]} | $(ratio "${fig[host_rps_$c]}" "${fig[floor_rps_$c]}") | ${fig[sync_rps_$c]} | $(ratio "${fig[host_rps_$c]}" "${fig[sync_rps_$c]}") | ${fig[realistic_rps_$c]} | $(ratio "${fig[realistic_rps_$c]}" "${fig[floor_rps_$c]}") |"
  done
  echo
  echo "HTTP latencies in ms (median, 99th percentile):"
  echo
  echo "| connections | floor median | host median | sync median | realistic median | floor p99 | host p99 | sync p99 | realistic p99 |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in "${connections[@]}"; do
    echo "| $c | $(ms "${fig[floor_median_$c]}") | $(ms "${fig[host_median_$c]}") | $(ms "${fig[sync_median_$c]}") | $(ms "${fig[realistic_median_$c]}") | $(ms "${fig[floor_p99_$c]}") | $(ms "${fig[host_p99_$c]}") | $(ms "${fig[sync_p99_$c]}") | $(ms "${fig[realistic_p99_$c]}") |"
  done
  echo
  echo "MQTT (getConfig commands through the same broker; latencies in ms):"
  echo
  echo "| | floor | host | ratio | realistic | ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  for m in median p99; do
    echo "| sequential round trip, $m | $(ms "${fig[floor_mqtt_$m]}") | $(ms "${fig[host_mqtt_$m]}") | $(ratio "${fig[host_mqtt_$m]}" "${fig[floor_mqtt_$m]}") | $(ms "${fig[realistic_mqtt_$m]}") | $(ratio "${fig[realistic_mqtt_$m]}" "${fig[floor_mqtt_$m]}") |"
  done
  echo "| 64 in flight, replies/s | ${fig[floor_mqtt_flight]} | ${fig[host_mqtt_flight]} | $(ratio "${fig[host_mqtt_flight]}" "${fig[floor_mqtt_flight]}") | ${fig[realistic_mqtt_flight]} | $(ratio "${fig[realistic_mqtt_flight]}" "${fig[floor_mqtt_flight]}") |"
  echo
  echo "CPU per HTTP request in us (user plus system time of one process over the wrk run, divided by its requests; front: the HTTP server, path-http-echo, mukvz-host or path-sync-gateway; back: the RPC echo server behind it):"
  echo
  echo "| connections | floor | host front | host back | sync front | sync back | sync front + back | host front / sync front + back | realistic front |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in "${connections[@]}"; do
    both=$(sum "${fig[sync_cpu_$c]}" "${fig[sync_back_$c]}")
    echo "| $c | ${fig[floor_cpu_$c]} | ${fig[host_cpu_$c]} | ${fig[host_back_$c]} | ${fig[sync_cpu_$c]} | ${fig[sync_back_$c]} | $both | $(ratio "${fig[host_cpu_$c]}" "$both") | ${fig[realistic_cpu_$c]} |"
  done
  echo
  echo "Idle host over ${idle_seconds} s: ${fig[host_idle]} ms of CPU per second on the RPC echo server, ${fig[realistic_idle]} on sma-sim."
  echo
  echo "Targets (host on the RPC echo server, same run):"
  echo
  echo "| target | figure | verdict |"
  echo "|---|---|---|"
  for c in 16 64; do
    r=$(ratio "${fig[host_rps_$c]}" "${fig[sync_rps_$c]}")
    echo "| HTTP req/s at $c connections >= 0.8x sync gateway | $r | $(verdict "$r" ">=" 0.8) |"
  done
  r=$(ratio "${fig[host_median_1]}" "${fig[sync_median_1]}")
  echo "| HTTP median at 1 connection <= 1.2x sync gateway | $r | $(verdict "$r" "<=" 1.2) |"
  r=$(ratio "${fig[host_cpu_16]}" "$sync_cpu_16")
  echo "| host CPU per request at 16 connections <= 1.3x sync gateway front + back ($sync_cpu_16 us) | $r | $(verdict "$r" "<=" 1.3) |"
  r=$(ratio "${fig[host_mqtt_flight]}" "${fig[floor_mqtt_flight]}")
  echo "| MQTT 64 in flight >= 0.7x floor | $r | $(verdict "$r" ">=" 0.7) |"
  for c in 16 64; do
    r=$(ratio "${fig[host_rps_$c]}" "${fig[floor_rps_$c]}")
    echo "| HTTP req/s at $c connections >= 0.5x floor | $r | $(verdict "$r" ">=" 0.5) |"
  done
  echo "| HTTP median at 1 connection <= floor + 1.5x raw RPC round trip ($(ms "$limit_1") ms) | $(ms "${fig[host_median_1]}") ms | $(verdict "${fig[host_median_1]}" "<=" "$limit_1") |"
  r=$(ratio "${fig[host_mqtt_median]}" "${fig[floor_mqtt_median]}")
  echo "| MQTT sequential median <= 1.3x floor | $r | $(verdict "$r" "<=" 1.3) |"
  r=$(ratio "${fig[host_cpu_1]}" "${fig[floor_cpu_1]}")
  echo "| host CPU per request at 1 connection <= 3x floor | $r | $(verdict "$r" "<=" 3) |"
  echo "| idle host CPU at most 1 % of one core (10 ms per second) | ${fig[host_idle]} ms/s | $(verdict "${fig[host_idle]}" "<=" 10) |"
} >"$work/table.md"

# Replace what lies between the result markers of the README with the new table.
awk -v table="$work/table.md" '
  /<!-- results begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- results end -->/ { skip = 0 }
  !skip { print }' "$readme" >"$work/README.md"
cp "$work/README.md" "$readme"

for c in "${connections[@]}"; do
  echo "$c ${fig[floor_rps_$c]} ${fig[host_rps_$c]} ${fig[realistic_rps_$c]} $(ms "${fig[floor_p99_$c]}") $(ms "${fig[host_p99_$c]}") $(ms "${fig[realistic_p99_$c]}") ${fig[sync_rps_$c]} $(ms "${fig[sync_p99_$c]}")"
done >"$work/http.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,500 font ",10"
set output "$plot"
set multiplot layout 1,2 title "HTTP through mukvz-host against the bare echo floor and the synchronous gateway ($stamp)"
set logscale x 2
set xrange [0.8:90]
set xtics (1, 16, 64)
set xlabel "connections"
set key top left
set grid
set ylabel "requests per second"
plot "$work/http.dat" using 1:2 with linespoints lw 2 title "floor (bare HTTP echo)", \
     "" using 1:8 with linespoints lw 2 title "synchronous gateway on RPC echo", \
     "" using 1:3 with linespoints lw 2 title "host on RPC echo", \
     "" using 1:4 with linespoints lw 2 title "host on sma-sim"
set ylabel "99th percentile latency (ms)"
plot "$work/http.dat" using 1:5 with linespoints lw 2 title "floor (bare HTTP echo)", \
     "" using 1:9 with linespoints lw 2 title "synchronous gateway on RPC echo", \
     "" using 1:6 with linespoints lw 2 title "host on RPC echo", \
     "" using 1:7 with linespoints lw 2 title "host on sma-sim"
unset multiplot
GNUPLOT

echo
cat "$work/table.md"
echo
echo "bench-path: table written to $readme, plot to $plot"
