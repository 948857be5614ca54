#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace kvz {

// mrp_http_responses_total{code}: the answers the host's HTTP server has written, by status, its
// own refusals included, as the host counts them (httpAnswerCounts() of the SDK). The statuses the
// server and the plugin give as a rule are always there, at 0 before the first; others appear
// once counted. A host that does not count them (its SDK lacks the function) shows those zeros.
//
// Threads: Collect runs on the scraping thread, several at once; it keeps no state. Owned by
// PluginMetrics. Throws std::bad_alloc only.
class HttpAnswerCollector : public prometheus::Collectable {
  public:
    std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace kvz
