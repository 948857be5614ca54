#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace kvz::test_support {

// The value of one series on a page in the Prometheus text format, `series` written as on the page
// (name and labels, e.g. mrp_calls_total{operation="getConfig",outcome="answered"}); NaN when the
// page has no such line.
inline double metricValue(const std::string& page, const std::string& series) {
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// What `promtool check metrics` says of a page: its exit status and output. Empty when promtool
// (Debian's prometheus package) is not installed.
struct PromtoolVerdict {
    int status = -1;
    std::string output;
};

inline std::optional<PromtoolVerdict> promtoolCheck(const std::string& page) {
    if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    char path[] = "/tmp/mrp-metrics-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return PromtoolVerdict{-1, "cannot create a temporary file"};
    }
    ::close(fd);
    std::ofstream(path) << page;
    const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
    PromtoolVerdict verdict;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), out)) > 0) {
            verdict.output.append(buffer, n);
        }
        const int raw = ::pclose(out);
        verdict.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    ::unlink(path);
    return verdict;
}

}  // namespace kvz::test_support
