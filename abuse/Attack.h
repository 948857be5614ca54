#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abuse/ConnectionScript.h"

namespace kvz::abuse {

// One swarm of an attack: which of the host's ports it goes to, and either how many connections
// it keeps open or the pace at which it starts them. Plain data.
struct SwarmPlan {
    enum class Port { http, simulator };

    std::string name;
    Port port = Port::http;
    std::size_t count = 0;               // kept open; with a pace, at most in flight
    std::chrono::milliseconds every{0};  // a pace: a new connection this often
    std::vector<ConnectionScript> scripts;
};

// One attack of the run, and the targets it is held to beyond those of every attack (host alive
// and answering afterwards, no call of the normal client lost, descriptors and threads back to
// about where they started). Plain data.
struct Attack {
    std::string name;
    std::string what;
    // The host runs against a service that never answers, with an MQTT broker of the run's own.
    bool silentServiceWithMqtt = false;
    std::vector<SwarmPlan> swarms;
    std::size_t mqttCommands = 0;
    // The host runs against a service that accepts and reads and never answers, and crowds of
    // callers of these sizes call it one crowd after the other (HungServiceCrowd); the normal
    // client then asks for the metrics, which never wait behind calls.
    std::vector<std::size_t> hungCrowds;

    bool latencyTarget = false;  // the normal client's p99 (not in the short run)
    // The normal client opens a new connection for every call (a new client each time), and
    // its slowest call is held to this limit (not in the short run); 0: one kept connection.
    std::chrono::milliseconds newClientCallLimit{0};
    std::uint64_t growthLimit = 0;   // peak resident memory minus before; 0: none
    std::uint64_t peakLimit = 0;     // peak resident memory; 0: none
    bool refusedAsTooLarge = false;  // every request of the swarms is answered 413
};

}  // namespace kvz::abuse
