#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every fuzzer at the same time for a bounded time, each on a fresh copy of its seed
# corpus (fuzz/corpus/<fuzzer>, with fuzz/dict/<fuzzer>.dict when there is one). At the end it
# prints each fuzzer's executions and coverage, and exits non-zero if any fuzzer found a crash,
# a hang or a broken invariant; the input that caused it is kept under build/fuzz/run/<fuzzer>/.
#
#   scripts/fuzz.sh [seconds per fuzzer]     (default 60; a long run: scripts/fuzz.sh 1800)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"

bin=build/fuzz/bin
run=build/fuzz/run
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"

names=()
pids=()
for corpus in fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  work="$run/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -R "$corpus". "$work/corpus/"
  dict=()
  if [ -f "fuzz/dict/$name.dict" ]; then dict=(-dict="fuzz/dict/$name.dict"); fi
  # -close_fd_mask=1: the client prints the text of every failed header read to standard output.
  timeout --signal=KILL "$((seconds + 300))" \
    "$bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" \
      >"$work/log" 2>&1 &
  names+=("$name")
  pids+=("$!")
done

failed=0
results=()
for i in "${!names[@]}"; do
  name="${names[$i]}"
  work="$run/$name"
  status=0
  wait "${pids[$i]}" || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)" || true
  coverage="$(grep -E '^#[0-9]+' "$work/log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -n 1)" ||
    true
  corpus_files="$(find "$work/corpus" -type f | wc -l)"
  if [ "$status" -eq 0 ]; then verdict=ok; else verdict="FAILED (exit $status)"; failed=1; fi
  results+=("$(printf '%-26s %-18s execs: %-10s %-22s corpus: %s' "$name" "$verdict" \
    "${execs:-?}" "${coverage:-cov: ? ft: ?}" "$corpus_files")")
  if [ "$status" -ne 0 ]; then
    echo "---- $name: last lines of $work/log"
    tail -n 60 "$work/log"
    ls "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* 2>/dev/null || true
  fi
done

echo "---- fuzzing, ${seconds} s each"
printf '%s\n' "${results[@]}"
exit "$failed"
