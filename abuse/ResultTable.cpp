#include "abuse/ResultTable.h"

#include "abuse/AbuseLimits.h"

namespace kvz::abuse {
namespace {

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

void printRow(const AttackResult& r, std::FILE* out) {
    std::fprintf(
        out, "%-13s %7llu %6llu %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %7zu %6zu %7zu %6zu  %s\n",
        r.name.c_str(), static_cast<unsigned long long>(r.normal.answered),
        static_cast<unsigned long long>(r.normal.failed), r.normal.medianMs, r.normal.p99Ms,
        r.normal.maxMs, mib(r.before.rss), mib(r.after.rss), mib(r.peakRss), r.before.threads,
        r.after.threads, r.before.fds, r.after.fds, r.missed.empty() ? "met" : "MISSED");
}

}  // namespace

void printResultTable(const std::vector<AttackResult>& results, std::FILE* out) {
    std::fprintf(out, "\n%-13s %-41s %-26s %-14s %-14s\n", "", "normal client calls",
                 "host resident MiB", "host threads", "host fds");
    std::fprintf(out, "%-13s %7s %6s %8s %8s %8s %8s %8s %8s %7s %6s %7s %6s  %s\n", "attack", "ok",
                 "failed", "p50 ms", "p99 ms", "max ms", "before", "after", "peak", "before",
                 "after", "before", "after", "targets");
    for (const AttackResult& r : results) {
        printRow(r, out);
    }
    std::fprintf(out, "\n");
    for (const AttackResult& r : results) {
        for (const std::string& d : r.details) {
            std::fprintf(out, "%s: %s\n", r.name.c_str(), d.c_str());
        }
        for (const std::string& m : r.missed) {
            std::fprintf(out, "%s: MISSED %s\n", r.name.c_str(), m.c_str());
        }
    }
    std::fflush(out);
}

}  // namespace kvz::abuse
