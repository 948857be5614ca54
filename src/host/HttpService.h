#pragma once

#include <Poco/Net/HTTPServerParams.h>

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "host/HttpHeadParser.h"
#include "host/HttpRouteHandler.h"
#include "host/HttpServerSettings.h"
#include "host/WorkQueue.h"

namespace kvz::host {

// What every connection of one HTTP server shares: the settings, the head parser, the route
// handler, the worker pool that runs it, the logger, the parameters shown to route handlers and
// the count of open connections.
//
// Owned by the HttpFrontServer, which destroys it only after its I/O threads and workers have
// ended. The members are safe to use from every I/O and worker thread (the count is atomic, the
// rest is read-only or thread-safe). The constructor throws std::system_error when a worker
// thread cannot be started.
struct HttpService {
    HttpService(const HttpServerSettings& settings_, std::shared_ptr<WebApiBasic> routes_,
                Poco::Logger& log_, Poco::Net::HTTPServerParams::Ptr params_)
        : settings(settings_),
          parser(settings_.maxHeadBytes, HttpServerSettings::kMaxRequestBody),
          routes(std::move(routes_), log_),
          log(log_),
          params(std::move(params_)),
          workers(settings_.workers, settings_.workerQueueBound,
                  WorkQueue::Spin{settings_.workerSpin, settings_.spinningWorkers,
                                  settings_.workerSpinBusyGap}) {}
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // A request was answered 503 because every worker was taken and the queue was full; logged
    // at most once a second, so an overload does not also flood the log.
    void noteBusy() {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        std::int64_t last = lastBusyLog.load();
        if (now - last >= 1000 && lastBusyLog.compare_exchange_strong(last, now)) {
            log.warning("http: every worker is taken and %z requests wait; answering 503",
                        settings.workerQueueBound);
        }
    }

    const HttpServerSettings settings;
    const HttpHeadParser parser;
    const HttpRouteHandler routes;
    Poco::Logger& log;
    const Poco::Net::HTTPServerParams::Ptr params;
    std::atomic<std::size_t> open{0};
    std::atomic<std::int64_t> lastBusyLog{std::numeric_limits<std::int64_t>::min() / 2};
    // Last, so the workers (which use the members above) are stopped before the rest goes.
    WorkQueue workers;
};

}  // namespace kvz::host
