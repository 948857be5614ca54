#include "abuse/HungServiceCrowd.h"

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "abuse/AbuseLimits.h"
#include "http/HttpCrowd.h"

namespace kvz::abuse {
namespace {

using test_support::HttpCrowd;

double ms(std::chrono::milliseconds took) {
    return static_cast<double>(took.count());
}

void count(HungServiceCrowd::Figures& figures, const HttpCrowd::Outcome& answer) {
    figures.slowestMs = std::max(figures.slowestMs, ms(answer.took));
    if (answer.status == 0) {
        ++figures.dropped;
    } else if (answer.status == 504) {
        ++figures.timedOut;
    } else if (answer.status == 503 && answer.retryAfter) {
        ++figures.refused;
        figures.slowestRefusalMs = std::max(figures.slowestRefusalMs, ms(answer.took));
    } else {
        ++figures.other;
    }
}

}  // namespace

HungServiceCrowd::Figures HungServiceCrowd::run(std::uint16_t port, std::size_t callers) {
    auto calls = std::async(std::launch::async, [port, callers] {
        return HttpCrowd::run(port, callers, HttpCrowd::post("/mukvz/mrp/mrpGetRPSpeed", "{}"),
                              kHungCrowdPatience);
    });
    // By now every worker waits on the service and the queue is full.
    std::this_thread::sleep_for(kHungHealthAfter);
    const auto health =
        HttpCrowd::run(port, 1, HttpCrowd::get("/mukvz/mrp/health"), kHungCrowdPatience);
    Figures figures;
    figures.callers = callers;
    for (const HttpCrowd::Outcome& answer : calls.get()) {
        count(figures, answer);
    }
    figures.healthStatus = health.front().status;
    figures.healthMs = ms(health.front().took);
    return figures;
}

std::string HungServiceCrowd::describe(const Figures& f) {
    std::ostringstream out;
    out << f.callers << " callers: " << f.timedOut << " answered 504, " << f.refused
        << " 503 with Retry-After, " << f.other << " other, " << f.dropped << " dropped; slowest "
        << f.slowestMs << " ms (503: " << f.slowestRefusalMs << " ms); health " << f.healthStatus
        << " in " << f.healthMs << " ms";
    return out.str();
}

std::vector<std::string> HungServiceCrowd::missed(const Figures& f) {
    std::vector<std::string> missed;
    const std::string who = std::to_string(f.callers) + " callers: ";
    if (f.dropped > 0 || f.other > 0) {
        missed.push_back(who + std::to_string(f.dropped) + " calls dropped, " +
                         std::to_string(f.other) + " answered other than 503/504");
    }
    if (f.slowestMs >= ms(kHungCallLimit)) {
        missed.push_back(who + "slowest call " + std::to_string(f.slowestMs) +
                         " ms, the target under " + std::to_string(kHungCallLimit.count()) + " ms");
    }
    if (f.healthStatus == 0 || f.healthMs >= ms(kHungHealthLimit)) {
        missed.push_back(who + "health took " + std::to_string(f.healthMs) +
                         " ms, the target under " + std::to_string(kHungHealthLimit.count()) +
                         " ms");
    }
    return missed;
}

}  // namespace kvz::abuse
