#include "summary_reporter.h"

#include <unistd.h>

#include <cstdio>

namespace kvz::bench {

namespace {

// A benchmark without arguments leaves the middle part empty, so its key has two slashes in a row:
// "BM_call_rate//16" for 16 threads, against "BM_invoke_latency/2/1" for argument 2 on one thread.
std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
    return run.run_name.function_name + "/" + run.run_name.args + "/" + std::to_string(run.threads);
}

std::string fixed(double value, int decimals) {
    char text[64];
    // snprintf is bounded by the buffer, so a huge value is cut to 63 characters instead of
    // running past the end.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

// The benchmark functions of the call-rate rows, by server.
struct server_rows {
    const char* fresh;
    const char* after_long_answer;
};
// These names are lookup keys as well: one that matches no reported benchmark raises no error, its
// rates simply read as 0.
constexpr server_rows test_server_rows{"BM_call_rate", "BM_call_rate_after_long"};
constexpr server_rows blocking_server_rows{"BM_call_rate_blocking",
                                           "BM_call_rate_after_long_blocking"};

// Without a positive base there is nothing to divide by, so the cell shows a dash instead of
// infinity or NaN.
std::string ratio_text(double value, double base) {
    return base > 0 ? fixed(value / base, 2) + "x" : "-";
}

// "met" or "NOT met" for each server's ratio, or "-" without a target.
std::string verdicts(const char* rule, double target, double test_ratio, double blocking_ratio) {
    if (target <= 0) {
        return "-";
    }
    // The rule is only printed; the comparison is >= whatever text is passed. With target 3.0 and
    // ratios 3.2 and 2.5 the cell reads ">= 3.0x: met, NOT met".
    return std::string(rule) + " " + fixed(target, 1) + "x: " + verdict(test_ratio >= target) +
           ", " + verdict(blocking_ratio >= target);
}

}  // namespace

// Colours only on a terminal, so that the output can be pasted as it is.
summary_reporter::summary_reporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

void summary_reporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // A failed run stores nothing, so a result kept earlier under the same key stays in place.
        if (run.error_occurred) {
            continue;
        }
        counters values;
        for (const auto& [name, counter] : run.counters) {
            values[name] = counter.value;
        }
        // Of the aggregates only the median is kept; others, such as the mean or standard
        // deviation, are dropped. Plain runs overwrite each other, so the last repetition remains.
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                medians[key_of(run)] = values;
            }
        } else {
            last_runs[key_of(run)] = values;
        }
    }
}

// The median wins over the last plain run, whichever was reported first. An unknown key gives an
// empty map, not an error. The result is a copy, which callers may modify freely.
summary_reporter::counters summary_reporter::values_of(const std::string& key) const {
    if (auto it = medians.find(key); it != medians.end()) {
        return it->second;
    }
    if (auto it = last_runs.find(key); it != last_runs.end()) {
        return it->second;
    }
    return {};
}

void summary_reporter::print_table(std::ostream& out) const {
    out << "\n| argument | client p50 (us) | raw ping-pong p50 (us) | ratio | target |\n"
        << "|---|---|---|---|---|\n";
    const std::pair<const char*, double> sizes[] = {
        {"2", 1.5}, {"1024", 0.0}, {"65536", 0.0}, {"1048576", 1.2}};
    for (const auto& [size, target] : sizes) {
        const double client = values_of(std::string("BM_invoke_latency/") + size + "/1")["p50_us"];
        const double raw = values_of(std::string("BM_raw_pingpong/") + size + "/1")["p50_us"];
        const double ratio = raw > 0 ? client / raw : 0;
        out << "| " << size << " B | " << fixed(client, 1) << " | " << fixed(raw, 1) << " | "
            << fixed(ratio, 2) << "x | "
            << (target > 0 ? "<= " + fixed(target, 1) + "x, " + verdict(ratio <= target) : "-")
            << " |\n";
    }

    const double paused = values_of("BM_invoke_after_pause/1000/1")["p50_us"];
    const double raw_paused = values_of("BM_raw_after_pause/1000/1")["p50_us"];
    out << "| 2 B, after 1 ms of silence | " << fixed(paused, 1) << " | " << fixed(raw_paused, 1)
        << " | " << fixed(raw_paused > 0 ? paused / raw_paused : 0, 2) << "x | - |\n";
    print_call_rates(out);
    print_after_long_answer(out);
    print_beside_slow_call(out);
    print_client_cpu(out);

    auto idle = values_of("BM_idle_client_memory//1");
    auto pending = values_of("BM_pending_call_memory//1");
    out << "\n| memory | resident | heap | target |\n|---|---|---|---|\n"
        << "| idle connected client, I/O thread included | " << fixed(idle["rss_kib_per_client"], 0)
        << " KiB | " << fixed(idle["heap_kib_per_client"], 0) << " KiB | < 1024 KiB, "
        << verdict(idle["rss_kib_per_client"] < 1024) << " |\n"
        << "| per pending call | " << fixed(pending["rss_bytes_per_call"], 0) << " B | "
        << fixed(pending["heap_bytes_per_call"], 0) << " B | - |\n";
}

// The double slash is the empty argument part of the key, so this finds only benchmarks registered
// without arguments.
double summary_reporter::rate(const char* function, int threads) const {
    return values_of(std::string(function) + "//" + std::to_string(threads))["calls_per_s"];
}

double summary_reporter::cpu_per_call(const char* function, int threads) const {
    return values_of(std::string(function) + "//" +
                     std::to_string(threads))["client_cpu_us_per_call"];
}

void summary_reporter::print_call_rates(std::ostream& out) const {
    out << "\n| caller threads | test server calls/s | x one thread | blocking server calls/s | "
           "x one thread | target |\n|---|---|---|---|---|---|\n";
    // Each server is scaled against its own one-thread rate, so the first row shows 1.00x whenever
    // that rate was measured.
    const double test_one = rate(test_server_rows.fresh, 1);
    const double blocking_one = rate(blocking_server_rows.fresh, 1);
    const std::pair<int, double> threads[] = {{1, 0.0}, {4, 0.0}, {16, 3.0}, {64, 4.0}};
    // At 16 threads, 130000 calls/s over a one-thread 40000 gives 3.25x and meets the 3.0 target.
    // A missing baseline passes 0 to the verdict, which then reads "NOT met" where a target is
    // set.
    for (const auto& [count, target] : threads) {
        const double test = rate(test_server_rows.fresh, count);
        const double blocking = rate(blocking_server_rows.fresh, count);
        out << "| " << count << " | " << fixed(test, 0) << " | " << ratio_text(test, test_one)
            << " | " << fixed(blocking, 0) << " | " << ratio_text(blocking, blocking_one) << " | "
            << verdicts(">=", target, test_one > 0 ? test / test_one : 0,
                        blocking_one > 0 ? blocking / blocking_one : 0)
            << " |\n";
    }
}

void summary_reporter::print_after_long_answer(std::ostream& out) const {
    out << "\n| after one 1 MiB call, caller threads | test server calls/s | x fresh link | "
           "blocking server calls/s | x fresh link | target |\n|---|---|---|---|---|---|\n";
    // Here the base is the fresh-link rate at the same thread count, not the one-thread rate:
    // 46000 after the long call against 50000 fresh is 0.92x, which meets 0.9.
    for (const int count : {4, 16, 64}) {
        const double test = rate(test_server_rows.after_long_answer, count);
        const double test_fresh = rate(test_server_rows.fresh, count);
        const double blocking = rate(blocking_server_rows.after_long_answer, count);
        const double blocking_fresh = rate(blocking_server_rows.fresh, count);
        out << "| " << count << " | " << fixed(test, 0) << " | " << ratio_text(test, test_fresh)
            << " | " << fixed(blocking, 0) << " | " << ratio_text(blocking, blocking_fresh) << " | "
            << verdicts(">=", 0.9, test_fresh > 0 ? test / test_fresh : 0,
                        blocking_fresh > 0 ? blocking / blocking_fresh : 0)
            << " |\n";
    }
}

void summary_reporter::print_beside_slow_call(std::ostream& out) const {
    out << "\n| beside one slow call, caller threads | slow call alone at first: calls/s | p50 "
           "(us) "
           "| slow call on its future: calls/s | p50 (us) | ratio | target |\n"
           "|---|---|---|---|---|---|---|\n";
    for (const int count : {1, 16}) {
        const std::string threads = "//" + std::to_string(count);
        auto lone = values_of("BM_call_rate_beside_slow_lone" + threads);
        auto future = values_of("BM_call_rate_beside_slow_future" + threads);
        const double ratio =
            future["calls_per_s"] > 0 ? lone["calls_per_s"] / future["calls_per_s"] : 0;
        out << "| " << count << " | " << fixed(lone["calls_per_s"], 0) << " | "
            << fixed(lone["p50_us"], 0) << " | " << fixed(future["calls_per_s"], 0) << " | "
            << fixed(future["p50_us"], 0) << " | " << fixed(ratio, 2) << "x | >= 0.9x, "
            << verdict(ratio >= 0.9) << " |\n";
    }
}

// The thread count 16 stands in the heading and in all four lookups, so they have to change
// together.
void summary_reporter::print_client_cpu(std::ostream& out) const {
    out << "\n| client CPU per call, 16 caller threads | test server (us) | blocking server (us) "
           "|\n|---|---|---|\n"
        << "| fresh link | " << fixed(cpu_per_call(test_server_rows.fresh, 16), 1) << " | "
        << fixed(cpu_per_call(blocking_server_rows.fresh, 16), 1) << " |\n"
        << "| after one 1 MiB call | "
        << fixed(cpu_per_call(test_server_rows.after_long_answer, 16), 1) << " | "
        << fixed(cpu_per_call(blocking_server_rows.after_long_answer, 16), 1) << " |\n";
}

}  // namespace kvz::bench
