#include "pluginmrp/HttpAnswerCollector.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <cstdint>
#include <map>
#include <string>

#include "kvz/Common.h"

namespace kvz {
namespace {

// Answers of the operations and of the server's own refusals, shown before the first of them.
constexpr int kUsualStatuses[] = {200, 400, 404, 408, 413, 414, 431, 500, 502, 503, 504};

}  // namespace

std::vector<prometheus::MetricFamily> HttpAnswerCollector::Collect() const {
    std::map<int, std::uint64_t> counts;
    for (const int status : kUsualStatuses) {
        counts[status] = 0;
    }
    if (&httpAnswerCounts != nullptr) {
        for (const auto& [status, count] : httpAnswerCounts()) {
            counts[status] = count;
        }
    }
    prometheus::MetricFamily family{
        "mrp_http_responses_total",
        "Answers written by the host's HTTP server, by status code, its own refusals included",
        prometheus::MetricType::Counter,
        {}};
    for (const auto& [status, count] : counts) {
        prometheus::ClientMetric sample;
        sample.label.push_back({"code", std::to_string(status)});
        sample.counter.value = static_cast<double>(count);
        family.metric.push_back(std::move(sample));
    }
    return {family};
}

}  // namespace kvz
