#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

#include "abuse/AbuseLimits.h"

namespace kvz::abuse {

// How mrp-abuse was asked to run. Plain data, filled by main from the command line.
struct AbuseOptions {
    std::size_t connections = kDefaultConnections;
    std::size_t heldRequests = kDefaultHeldRequests;
    std::size_t simConnections = kDefaultSimConnections;
    std::size_t heldBodies = kDefaultHeldBodies;
    std::size_t stalledSlots = kDefaultStalledSlots;
    std::size_t slowBodies = kDefaultSlowBodies;
    std::size_t mqttCommands = kMqttCommands;
    std::chrono::seconds duration = kDefaultDuration;
    bool isShort = false;      // the test variant: short attacks, no latency targets
    std::size_t hostCpus = 0;  // the CPUs the host may run on
    bool check = false;        // exit 1 when a target is missed
    bool keepLogs = false;
    std::string cpus;            // pin the host with taskset -c
    std::set<std::string> only;  // run only these attacks (all when empty)
    std::string hostPath;
    std::string pluginPath;
};

}  // namespace kvz::abuse
