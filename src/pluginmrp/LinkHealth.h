#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvz {

// The link's health as the health route reports it. A plain value.
struct LinkHealth {
    bool started = false;    // the plugin has an RPC client (started, not stopped)
    bool up = false;         // and its link is up
    bool answering = false;  // and the service answers over it (see AnswerWatch)
    std::string server;      // "127.0.0.1:7000"; empty before the first start
    std::chrono::steady_clock::duration inState{};  // how long the link has been up, or down
    std::uint64_t reconnections = 0;
    // The host's broker connection: "off", "connected" or "down: <reason>"; empty when the host
    // cannot tell.
    std::string mqtt;
    // The service is the simulator that the host embeds: its answers are simulated data.
    bool simulated = false;
};

}  // namespace kvz
