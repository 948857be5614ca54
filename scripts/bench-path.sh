#!/usr/bin/env bash
# The whole-path benchmark: HTTP and MQTT through mukvz-host against their floors, in one run.
# Builds bench/path in Release, starts everything on free loopback ports, loads each target with
# the same client, then writes the table into bench/path/README.md and the plot
# bench/path/path.png. Not part of the test run. See bench/path/README.md.
#
# Also measures the CPU time of the server process (floor or host) per request at one connection,
# and of the idle host.
#
#   scripts/bench-path.sh            # about two minutes
#   BENCH_SECONDS=3 scripts/bench-path.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-path}
seconds=${BENCH_SECONDS:-5}
mqtt_count=${BENCH_MQTT_COUNT:-1000}
connections=(1 16 64)
readme=$root/bench/path/README.md
plot=$root/bench/path/path.png
topic=/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd

for tool in wrk gnuplot mosquitto cmake ninja curl; do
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

# Runs a program in the background, its output in $work/NAME.log; sets $started to its pid.
start() {
  local name=$1; shift
  "$@" >"$work/$name.log" 2>&1 &
  started=$!
  pids+=("$started")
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

# A loopback port nothing listens on (for the broker, which cannot pick its own).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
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

# wrk_run KEY URL PID: loads URL at each connection count; stores KEY_rps_C, KEY_median_C,
# KEY_p99_C, and KEY_cpu_C, the CPU of process PID (the server) per request during that load.
wrk_run() {
  local key=$1 url=$2 pid=$3 c threads out before after
  # Warm-up, not counted: server threads started, connections and caches in use.
  wrk -t4 -c64 -d1s -s "$root/bench/path/post.lua" "$url" >/dev/null
  for c in "${connections[@]}"; do
    threads=$(( c < 4 ? c : 4 ))
    before=$(cpu_ticks "$pid")
    out=$(wrk -t"$threads" -c"$c" -d"${seconds}s" -s "$root/bench/path/post.lua" "$url")
    after=$(cpu_ticks "$pid")
    fig[${key}_cpu_$c]=$(cpu_per_request $(( after - before )) "$(awk '/^wrk_requests/ {print $2}' <<<"$out")")
    fig[${key}_rps_$c]=$(awk '/^wrk_rps/ {print $2}' <<<"$out")
    fig[${key}_median_$c]=$(awk '/^wrk_median_us/ {print $2}' <<<"$out")
    fig[${key}_p99_$c]=$(awk '/^wrk_p99_us/ {print $2}' <<<"$out")
    errors=$(awk '/^wrk_errors/ {print $2}' <<<"$out")
    echo "  $key c=$c: ${fig[${key}_rps_$c]} req/s, median ${fig[${key}_median_$c]} us, p99 ${fig[${key}_p99_$c]} us, errors $errors, server CPU ${fig[${key}_cpu_$c]} us per request"
  done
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

# await_link ADDRESS: waits up to 10 s until the host's health route reports its link up.
await_link() {
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://$1/mukvz/mrp/health" && return 0
    sleep 0.1
  done
  echo "bench-path: the host's link to its server did not come up" >&2
  exit 1
}

# mqtt_run KEY: sequential round trips, then 64 in flight, through the broker on $topic.
mqtt_run() {
  local key=$1 out
  out=$("$bin/path-mqtt-load" "$broker" "$topic" seq "$mqtt_count")
  fig[${key}_mqtt_median]=$(awk '/^mqtt_rtt_median_us/ {print $2}' <<<"$out")
  fig[${key}_mqtt_p99]=$(awk '/^mqtt_rtt_p99_us/ {print $2}' <<<"$out")
  out=$("$bin/path-mqtt-load" "$broker" "$topic" flight 64 "$seconds")
  fig[${key}_mqtt_flight]=$(awk '/^mqtt_flight_per_s/ {print $2}' <<<"$out")
  echo "  $key mqtt: median ${fig[${key}_mqtt_median]} us, p99 ${fig[${key}_mqtt_p99]} us, 64 in flight ${fig[${key}_mqtt_flight]}/s"
}

# The broker, shared by every pass.
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' "$broker_port" >"$work/mosquitto.conf"
start mosquitto mosquitto -c "$work/mosquitto.conf"
broker=tcp://127.0.0.1:$broker_port
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && break; sleep 0.1; done

# The RPC floor, shared by the raw round trip and the gateway pass.
start rpc-echo "$bin/path-rpc-echo"
rpc_port=$(await rpc-echo 'port [0-9]+' | awk '{print $2}')
out=$("$bin/path-rpc-ping" "$rpc_port" 20000)
fig[rpc_median]=$(awk '/^rpc_rtt_median_us/ {print $2}' <<<"$out")
fig[rpc_p99]=$(awk '/^rpc_rtt_p99_us/ {print $2}' <<<"$out")
echo "raw RPC round trip: median ${fig[rpc_median]} us, p99 ${fig[rpc_p99]} us"

echo "floor: bare HTTP echo and bare MQTT echo client"
start http-echo "$bin/path-http-echo"
http_port=$(await http-echo 'port [0-9]+' | awk '{print $2}')
wrk_run floor "http://127.0.0.1:$http_port/mukvz/mrp/getConfig" "$started"
stop "$started"
start mqtt-echo "$bin/path-mqtt-echo" "$broker" "$topic"
await mqtt-echo '^ready' >/dev/null
mqtt_run floor
stop "$started"

# host_pass KEY SMA: mukvz-host with the plugin, its link to SMA, idle, then loaded over HTTP and
# MQTT.
host_pass() {
  local key=$1 sma=$2 address
  start "host-$key" "$bin/mukvz-host" --http 127.0.0.1:0 --sma "$sma" --mqtt "$broker" --log-level warning
  local host_pid=$started
  address=$(await "host-$key" 'http listening on [0-9.:]+' | awk '{print $4}')
  await_link "$address"
  sleep 0.5  # the plugin subscribes its topics in the background
  idle_cpu "$key" "$host_pid"
  wrk_run "$key" "http://$address/mukvz/mrp/getConfig" "$host_pid"
  mqtt_run "$key"
  stop "$host_pid"
}

echo "system: mukvz-host on the RPC echo server"
host_pass gateway "127.0.0.1:$rpc_port"

echo "system: mukvz-host on sma-sim"
start sma-sim "$bin/sma-sim" --listen 127.0.0.1:0
sim_address=$(await sma-sim 'listening on [0-9.:]+' | awk '{print $3}')
host_pass realistic "$sim_address"

# ---- report ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.3f", v / 1000 }'; }
verdict() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (a !~ /^[0-9.]+$/) { print "n/a"; exit }
    ok = (op == ">=") ? a >= b : a <= b; print ok ? "met" : "NOT met" }'
}

machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sr)"
stamp=$(date -u '+%Y-%m-%d %H:%M UTC')
limit_1=$(awk -v f="${fig[floor_median_1]}" -v r="${fig[rpc_median]}" 'BEGIN { printf "%.1f", f + 1.5 * r }')

{
  echo "Last run: $stamp, on $machine; 1 s of unmeasured warm-up, then ${seconds} s per HTTP point (wrk), ${mqtt_count} sequential MQTT commands, ${seconds} s at 64 in flight."
  echo
  echo "Raw RPC round trip to the RPC echo server: median $(ms "${fig[rpc_median]}") ms, p99 $(ms "${fig[rpc_p99]}") ms."
  echo
  echo "HTTP (POST /mukvz/mrp/getConfig; latencies in ms):"
  echo
  echo "| connections | floor req/s | gateway req/s | ratio | realistic req/s | ratio | floor median | gateway median | realistic median | floor p99 | gateway p99 | realistic p99 |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in "${connections[@]}"; do
    echo "| $c | ${fig[floor_rps_$c]} | ${fig[gateway_rps_$c]} | $(ratio "${fig[gateway_rps_$c]}" "${fig[floor_rps_$c]}") | ${fig[realistic_rps_$c]} | $(ratio "${fig[realistic_rps_$c]}" "${fig[floor_rps_$c]}") | $(ms "${fig[floor_median_$c]}") | $(ms "${fig[gateway_median_$c]}") | $(ms "${fig[realistic_median_$c]}") | $(ms "${fig[floor_p99_$c]}") | $(ms "${fig[gateway_p99_$c]}") | $(ms "${fig[realistic_p99_$c]}") |"
  done
  echo
  echo "MQTT (getConfig commands through the same broker; latencies in ms):"
  echo
  echo "| | floor | gateway | ratio | realistic | ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  for m in median p99; do
    echo "| sequential round trip, $m | $(ms "${fig[floor_mqtt_$m]}") | $(ms "${fig[gateway_mqtt_$m]}") | $(ratio "${fig[gateway_mqtt_$m]}" "${fig[floor_mqtt_$m]}") | $(ms "${fig[realistic_mqtt_$m]}") | $(ratio "${fig[realistic_mqtt_$m]}" "${fig[floor_mqtt_$m]}") |"
  done
  echo "| 64 in flight, replies/s | ${fig[floor_mqtt_flight]} | ${fig[gateway_mqtt_flight]} | $(ratio "${fig[gateway_mqtt_flight]}" "${fig[floor_mqtt_flight]}") | ${fig[realistic_mqtt_flight]} | $(ratio "${fig[realistic_mqtt_flight]}" "${fig[floor_mqtt_flight]}") |"
  echo
  echo "CPU (user plus system time of the server process: path-http-echo for the floor, mukvz-host otherwise; the RPC echo server and sma-sim not counted):"
  echo
  echo "| | floor | gateway | ratio | realistic | ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  echo "| per HTTP request at 1 connection, us | ${fig[floor_cpu_1]} | ${fig[gateway_cpu_1]} | $(ratio "${fig[gateway_cpu_1]}" "${fig[floor_cpu_1]}") | ${fig[realistic_cpu_1]} | $(ratio "${fig[realistic_cpu_1]}" "${fig[floor_cpu_1]}") |"
  echo "| idle host over ${idle_seconds} s, ms per second | | ${fig[gateway_idle]} | | ${fig[realistic_idle]} | |"
  echo
  echo "Targets (gateway pass, same run):"
  echo
  echo "| target | figure | verdict |"
  echo "|---|---|---|"
  for c in 16 64; do
    r=$(ratio "${fig[gateway_rps_$c]}" "${fig[floor_rps_$c]}")
    echo "| HTTP req/s at $c connections >= 0.5x floor | $r | $(verdict "$r" ">=" 0.5) |"
  done
  echo "| HTTP median at 1 connection <= floor + 1.5x raw RPC round trip ($(ms "$limit_1") ms) | $(ms "${fig[gateway_median_1]}") ms | $(verdict "${fig[gateway_median_1]}" "<=" "$limit_1") |"
  r=$(ratio "${fig[gateway_mqtt_median]}" "${fig[floor_mqtt_median]}")
  echo "| MQTT sequential median <= 1.3x floor | $r | $(verdict "$r" "<=" 1.3) |"
  r=$(ratio "${fig[gateway_mqtt_flight]}" "${fig[floor_mqtt_flight]}")
  echo "| MQTT 64 in flight >= 0.6x floor | $r | $(verdict "$r" ">=" 0.6) |"
  r=$(ratio "${fig[gateway_cpu_1]}" "${fig[floor_cpu_1]}")
  echo "| host CPU per request at 1 connection <= 3x floor | $r | $(verdict "$r" "<=" 3) |"
  echo "| idle host CPU at most 1 % of one core (10 ms per second) | ${fig[gateway_idle]} ms/s | $(verdict "${fig[gateway_idle]}" "<=" 10) |"
} >"$work/table.md"

# Replace what lies between the result markers of the README with the new table.
awk -v table="$work/table.md" '
  /<!-- results begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- results end -->/ { skip = 0 }
  !skip { print }' "$readme" >"$work/README.md"
cp "$work/README.md" "$readme"

for c in "${connections[@]}"; do
  echo "$c ${fig[floor_rps_$c]} ${fig[gateway_rps_$c]} ${fig[realistic_rps_$c]} $(ms "${fig[floor_p99_$c]}") $(ms "${fig[gateway_p99_$c]}") $(ms "${fig[realistic_p99_$c]}")"
done >"$work/http.dat"
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,500 font ",10"
set output "$plot"
set multiplot layout 1,2 title "HTTP through mukvz-host against the bare echo floor ($stamp)"
set logscale x 2
set xrange [0.8:90]
set xtics (1, 16, 64)
set xlabel "connections"
set key top left
set grid
set ylabel "requests per second"
plot "$work/http.dat" using 1:2 with linespoints lw 2 title "floor (bare HTTP echo)", \
     "" using 1:3 with linespoints lw 2 title "host on RPC echo", \
     "" using 1:4 with linespoints lw 2 title "host on sma-sim"
set ylabel "99th percentile latency (ms)"
plot "$work/http.dat" using 1:5 with linespoints lw 2 title "floor (bare HTTP echo)", \
     "" using 1:6 with linespoints lw 2 title "host on RPC echo", \
     "" using 1:7 with linespoints lw 2 title "host on sma-sim"
unset multiplot
GNUPLOT

echo
cat "$work/table.md"
echo
echo "bench-path: table written to $readme, plot to $plot"
