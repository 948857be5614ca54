#include "pluginmrp/LinkCollector.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <utility>

namespace kvz {
namespace {

struct LinkMetric {
    const char* name;
    const char* help;
    prometheus::MetricType type;
    double (*value)(const LinkView&);
};

const LinkMetric kLinkMetrics[] = {
    {"mrp_link_answering",
     "1 while the link is up and the SMA micro service answers over it (as the health route "
     "says), else 0",
     prometheus::MetricType::Gauge, [](const LinkView& v) { return v.answering ? 1.0 : 0.0; }},
    {"mrp_mqtt_connected",
     "1 while the host's connection to the MQTT broker is up, else 0 (also without a broker)",
     prometheus::MetricType::Gauge, [](const LinkView& v) { return v.mqttConnected ? 1.0 : 0.0; }},
    {"mrp_link_up", "1 while the link to the SMA micro service is up, else 0",
     prometheus::MetricType::Gauge, [](const LinkView& v) { return v.link.up ? 1.0 : 0.0; }},
    {"mrp_pending_calls", "Calls sent to the SMA micro service and not answered yet",
     prometheus::MetricType::Gauge,
     [](const LinkView& v) { return static_cast<double>(v.link.pending_calls); }},
    {"mrp_link_reconnections_total", "Times the link came up again after it had been up",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.reconnections); }},
    {"mrp_link_failures_total", "Times the link went down while it was up",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.failures); }},
    {"mrp_link_connect_failures_total", "Connect attempts to the SMA micro service that failed",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.attempts_failed); }},
    {"mrp_link_sent_frames_total", "Frames written to the link, heartbeats included",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.frames_sent); }},
    {"mrp_link_sent_bytes_total", "Bytes of the frames written to the link, headers included",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.bytes_sent); }},
    {"mrp_link_received_frames_total", "Whole frames read from the link",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.frames_received); }},
    {"mrp_link_received_bytes_total", "Bytes of the whole frames read from the link",
     prometheus::MetricType::Counter,
     [](const LinkView& v) { return static_cast<double>(v.link.bytes_received); }},
};

}  // namespace

LinkCollector::LinkCollector(Source source) : m_source(std::move(source)) {}

std::vector<prometheus::MetricFamily> LinkCollector::Collect() const {
    const LinkView stats = m_source();
    std::vector<prometheus::MetricFamily> families;
    for (const LinkMetric& m : kLinkMetrics) {
        prometheus::ClientMetric sample;
        if (m.type == prometheus::MetricType::Counter) {
            sample.counter.value = m.value(stats);
        } else {
            sample.gauge.value = m.value(stats);
        }
        families.push_back({m.name, m.help, m.type, {sample}});
    }
    return families;
}

}  // namespace kvz
