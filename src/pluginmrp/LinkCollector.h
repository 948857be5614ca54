#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <vector>

#include "rpc/link_stats.h"

namespace kvz {

// What the metrics show of the link at one moment: the current RPC client's state and counts,
// and whether the service answers over it (AnswerWatch). A plain value.
struct LinkView {
    rpc::link_stats link;
    bool answering = false;
    bool mqttConnected = false;  // the host's broker connection is up
};

// The link's metrics, made at scrape time from a snapshot of the RPC client's state and counts:
// whether the link is up and the service answers over it, the calls pending, and the counts of
// reconnections, link failures, failed connect attempts, and frames and bytes each way. The RPC
// client keeps only plain counters; this turns them into metric families.
//
// Threads: Collect runs on the scraping thread, several at once; the source must be safe to call
// from any thread. Owned by PluginMetrics. Throws what the source throws, and std::bad_alloc.
class LinkCollector : public prometheus::Collectable {
  public:
    using Source = std::function<LinkView()>;

    explicit LinkCollector(Source source);

    std::vector<prometheus::MetricFamily> Collect() const override;

  private:
    Source m_source;
};

}  // namespace kvz
