#!/usr/bin/env bash
# Runs rpc_bench of this tree beside the same benchmark built with the RPC client of an earlier
# commit. Both programs are built the same way (RelWithDebInfo, the same compiler and flags) from a
# copy of this tree as it is on disk; in the second copy only src/rpc is replaced by the baseline's,
# so that the benchmark, its servers and tests/support are this tree's in both and only the client
# library differs. Headers of this tree's src/rpc that the baseline does not have yet (the link's
# times, which the tree's CMake reads at configure time, among them) are added to the baseline's
# copy, so that the rest of the tree finds them; the baseline's CMakeLists.txt names its own
# sources, so nothing of this tree's client is built into the baseline's library. They then run in turn, several rounds, the order swapped every round so that a
# drift of the machine weighs on both, each printing its tables; last comes one table with the
# median of the rounds of each figure for both builds and their ratio.
#
#   scripts/bench-rpc-pair.sh [--base COMMIT] [--rounds N] [--cpus LIST] [-- rpc_bench options]
#
#   --base COMMIT   the baseline's src/rpc (default b23bdb2)
#   --rounds N      rounds of one run of each (default 3)
#   --cpus LIST     pin both programs to these CPUs with taskset, e.g. 5-14
#   rpc_bench options default to: --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#                                 --benchmark_min_time=0.5
set -euo pipefail
cd "$(dirname "$0")/.."

base=b23bdb2
rounds=3
cpus=""
while [ $# -gt 0 ]; do
    case "$1" in
        --base) base="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        --cpus) cpus="$2"; shift 2 ;;
        --) shift; break ;;
        *) echo "usage: $0 [--base COMMIT] [--rounds N] [--cpus LIST] [-- rpc_bench options]" >&2
           exit 2 ;;
    esac
done
bench_options=("$@")
if [ ${#bench_options[@]} -eq 0 ]; then
    bench_options=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true
                   --benchmark_min_time=0.5)
fi
git rev-parse --verify --quiet "$base^{commit}" >/dev/null || { echo "no commit $base" >&2; exit 2; }

./scripts/install-deps.sh
work="$PWD/build/bench-pair"
mkdir -p "$work"

# A copy of this tree as it is on disk, without its build folders, git data and npm packages.
copy_tree() {
    rm -rf "$1"
    mkdir -p "$1"
    tar --exclude=./build --exclude=./.git --exclude=./tools/doclint/node_modules -cf - . |
        tar -C "$1" -xf -
}

copy_tree "$work/src-current"
copy_tree "$work/src-base"
rm -rf "$work/src-base/src/rpc"
git archive "$base" src/rpc | tar -C "$work/src-base" -xf -
for header in src/rpc/*.h; do
    if [ ! -e "$work/src-base/$header" ]; then
        cp "$header" "$work/src-base/$header"
        echo "bench-rpc-pair: $base has no $header; the baseline's copy takes this tree's"
    fi
done

# The baseline's build starts afresh each time: its src/rpc comes from git with the commit's
# times on its files, which may be older than objects built from another baseline before.
build() {
    if [ "$1" = base ]; then
        rm -rf "$work/build-base"
    fi
    cmake -S "$work/src-$1" -B "$work/build-$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMRP_BUILD_TESTS=OFF -DMRP_BUILD_BENCH=ON >/dev/null
    cmake --build "$work/build-$1" --target rpc_bench -j 8 >/dev/null
}
build current
build base

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
fi

# One run of one build; keeps its summary tables in $work/<build>-<round>.txt.
run() {
    local out="$work/$1-$2.txt"
    "${pin[@]}" "$work/build-$1/bin/rpc_bench" "${bench_options[@]}" 2>/dev/null |
        sed -n '/^| argument/,$p' >"$out"
    echo
    echo "== round $2, $1 ($( [ "$1" = current ] && echo "this tree's src/rpc" || echo "src/rpc of $base" ))"
    cat "$out"
}

for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        run current "$round"
        run base "$round"
    else
        run base "$round"
        run current "$round"
    fi
done

# "figure value" lines from one summary file: the latency p50s, the call rates, the rates after a
# long answer and their ratio to a fresh link's, and the CPU per call, named after their table and
# row.
figures() {
    awk -F'|' '
        /^\| argument/ { table = "p50 us" ; next }
        /^\| caller threads/ { table = "calls/s" ; next }
        /^\| after one 1 MiB call, caller threads/ { table = "calls/s after 1 MiB call" ; next }
        /^\| client CPU per call/ { table = "client CPU us/call at 16" ; next }
        /^\| beside one slow call/ { table = "" ; next }
        /^\| memory/ { table = "" ; next }
        /^\|---/ || table == "" || NF < 4 { next }
        {
            gsub(/^ +| +$/, "", $2)
            if (table == "p50 us") { print table ", " $2 " client\t" $3 + 0; print table ", " $2 " raw\t" $4 + 0 }
            else if (table == "client CPU us/call at 16") {
                print table ", " $2 ", test server\t" $3 + 0; print table ", " $2 ", blocking\t" $4 + 0 }
            else { print table ", " $2 " threads, test server\t" $3 + 0
                   print table ", " $2 " threads, blocking\t" $5 + 0 }
            if (table == "calls/s after 1 MiB call") {
                print "x fresh link after 1 MiB call, " $2 " threads, test server\t" $4 + 0
                print "x fresh link after 1 MiB call, " $2 " threads, blocking\t" $6 + 0 }
        }' "$1"
}

# The median over the rounds of each figure of one build.
medians() {
    for round in $(seq 1 "$rounds"); do figures "$work/$1-$round.txt"; done |
        sort -t$'\t' -k1,1 -k2,2g |
        awk -F'\t' '{ v[$1] = v[$1] " " $2; n[$1]++ ; if (!($1 in o)) { o[$1] = ++k; name[k] = $1 } }
            END { for (i = 1; i <= k; i++) { f = name[i]; split(substr(v[f], 2), a, " ")
                  m = n[f] % 2 ? a[(n[f] + 1) / 2] : (a[n[f] / 2] + a[n[f] / 2 + 1]) / 2
                  print f "\t" m } }'
}

echo
echo "== medians of $rounds rounds: this tree's src/rpc against src/rpc of $base"
echo "| figure | this tree | $base | ratio |"
echo "|---|---|---|---|"
join -t$'\t' <(medians current | sort -t$'\t' -k1,1) <(medians base | sort -t$'\t' -k1,1) |
    awk -F'\t' '{ printf "| %s | %.2f | %.2f | %s |\n", $1, $2, $3, ($3 > 0 ? sprintf("%.2fx", $2 / $3) : "-") }'
