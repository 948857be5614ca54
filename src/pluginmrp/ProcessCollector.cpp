#include "pluginmrp/ProcessCollector.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "version/ProgramVersion.h"

namespace kvz {
namespace {

// What /proc/self/stat says of CPU time and resident memory: fields 14 and 15 (user and system
// time in clock ticks) and 24 (resident pages), counted after the command name, which is in
// parentheses and may hold spaces.
struct ProcStat {
    double cpuSeconds = 0;
    double residentBytes = 0;
};

std::optional<ProcStat> readStat() {
    std::ifstream file("/proc/self/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return std::nullopt;
    }
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    double utime = 0;
    double stime = 0;
    double rss = 0;
    // After the name: field 3 (state) comes first.
    for (int index = 3; index <= 24 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stod(field);
        } else if (index == 15) {
            stime = std::stod(field);
        } else if (index == 24) {
            rss = std::stod(field);
        }
    }
    if (!fields) {
        return std::nullopt;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) {
        return std::nullopt;
    }
    return ProcStat{(utime + stime) / static_cast<double>(ticks), rss * static_cast<double>(page)};
}

// The entries of /proc/self/fd but "." and ".." (the descriptor of the listing itself counts:
// it is open while the count is made, as in every exporter that counts so).
std::optional<double> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
    prometheus::ClientMetric sample;
    if (type == prometheus::MetricType::Counter) {
        sample.counter.value = value;
    } else {
        sample.gauge.value = value;
    }
    return {name, help, type, {sample}};
}

}  // namespace

ProcessCollector::ProcessCollector() : m_version(projectVersion()), m_commit(buildCommit()) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
    std::vector<prometheus::MetricFamily> families;
    prometheus::MetricFamily info = single(
        "mrp_build_info", "1, with the version and the git description of the plugin's build",
        prometheus::MetricType::Gauge, 1);
    info.metric.front().label = {{"commit", m_commit}, {"version", m_version}};
    families.push_back(std::move(info));
    if (const std::optional<ProcStat> stat = readStat()) {
        families.push_back(single("process_cpu_seconds_total",
                                  "User and system CPU time of the process, in seconds",
                                  prometheus::MetricType::Counter, stat->cpuSeconds));
        families.push_back(single("process_resident_memory_bytes",
                                  "Resident memory of the process, in bytes",
                                  prometheus::MetricType::Gauge, stat->residentBytes));
    }
    if (const std::optional<double> fds = openDescriptors()) {
        families.push_back(single("process_open_fds", "Open file descriptors of the process",
                                  prometheus::MetricType::Gauge, *fds));
    }
    return families;
}

}  // namespace kvz
