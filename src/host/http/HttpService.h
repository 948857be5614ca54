#pragma once

#include <Poco/Net/HTTPServerParams.h>

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "host/http/HttpRouteHandler.h"
#include "host/http/HttpServerSettings.h"
#include "host/http/HttpSlots.h"
#include "host/http/WorkQueue.h"
#include "host/log/LogRateBound.h"

namespace kvz::host {

// What every connection of one HTTP server shares: the settings, the route handler, the worker
// pools that run it (one for the calls, a small one for the status routes), the logger, the
// parameters shown to route handlers, the connection slots with the budget of body bytes, and
// whether the server is stopping.
//
// Owned by the HttpFrontServer, which destroys it only after its I/O threads and workers have
// ended. The members are safe to use from every I/O and worker thread (the count is atomic, the
// rest is read-only or thread-safe). The constructor throws std::system_error when a worker
// thread cannot be started.
struct HttpService {
    HttpService(const HttpServerSettings& settings_, std::shared_ptr<WebApiBasic> routes_,
                Poco::Logger& log_, Poco::Net::HTTPServerParams::Ptr params_)
        : settings(settings_),
          routeHandler(std::move(routes_), log_),
          log(log_),
          params(std::move(params_)),
          slots(settings_.maxConnections, settings_.bodyBudget, settings_.stalledBody),
          workers(settings_.workers, settings_.workerQueueBound,
                  WorkQueue::Spin{settings_.workerSpin, settings_.spinningWorkers,
                                  settings_.workerSpinBusyGap},
                  static_cast<std::size_t>(settings_.bodyBudget)),
          statusWorkers(settings_.statusWorkers, settings_.statusQueueBound,
                        static_cast<std::size_t>(settings_.bodyBudget)) {}
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;
    ~HttpService() {
        if (const std::size_t leftOut = refusedLines.takeLeftOut(); leftOut > 0) {
            log.warning("refused requests: lines left out since the last one: %z", leftOut);
        }
    }

    // What happens to many connections at once under load (every worker taken, connections
    // given up for others, bodies refused for the budget) is logged at most once a second each,
    // so an overload or an attack does not also flood the log.
    enum class Note { busy, evicted, overBudget };
    void note(Note what) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        std::atomic<std::int64_t>& at = lastNote[static_cast<int>(what)];
        std::int64_t last = at.load();
        if (now - last < 1000 || !at.compare_exchange_strong(last, now)) {
            return;
        }
        switch (what) {
            case Note::busy:
                log.warning(
                    "http: every worker is taken and %z requests wait, or a request waited %d ms "
                    "for one; answering 503",
                    settings.workerQueueBound, static_cast<int>(settings.startBound.count()));
                break;
            case Note::evicted:
                log.warning(
                    "http: %z connections open; giving up those that made the least "
                    "progress for new ones",
                    settings.maxConnections);
                break;
            case Note::overBudget:
                log.warning("http: request bodies hold %s bytes of %s; answering 503",
                            std::to_string(slots.bodyBytes()), std::to_string(settings.bodyBudget));
                break;
        }
    }

    const HttpServerSettings settings;
    const HttpRouteHandler routeHandler;
    Poco::Logger& log;
    const Poco::Net::HTTPServerParams::Ptr params;
    HttpSlots slots;
    // The warning per refused request (400 without Host, and the like), which any client can
    // cause: at most LogRateBound's 10 in any minute.
    LogRateBound refusedLines;
    std::atomic<std::int64_t> lastNote[3] = {std::numeric_limits<std::int64_t>::min() / 2,
                                             std::numeric_limits<std::int64_t>::min() / 2,
                                             std::numeric_limits<std::int64_t>::min() / 2};
    // Set once, when the server begins to stop: a request that is whole from then on is answered
    // 503 with "Connection: close", and answers made from then on close their connections.
    std::atomic<bool> stopping{false};
    // Last, so the workers (which use the members above) are stopped before the rest goes.
    WorkQueue workers;
    WorkQueue statusWorkers;
};

}  // namespace kvz::host
