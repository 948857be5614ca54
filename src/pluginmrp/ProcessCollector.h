#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace kvz {

// The metrics of the process the plugin runs in (the host's), under the names that Prometheus'
// own exporters use, read from /proc/self at scrape time: process_resident_memory_bytes,
// process_open_fds and process_cpu_seconds_total; and mrp_build_info, 1 with the project's
// version and the git description of the build as labels. A figure that cannot be read (no
// /proc) is left out; the build info is always there.
//
// Threads: Collect runs on the scraping thread, several at once; it keeps no state but the build
// labels. Owned by PluginMetrics. Throws std::bad_alloc only.
class ProcessCollector : public prometheus::Collectable {
  public:
    ProcessCollector();

    std::vector<prometheus::MetricFamily> Collect() const override;

  private:
    const std::string m_version;
    const std::string m_commit;
};

}  // namespace kvz
