#include "abuse/AttackCatalog.h"

#include "abuse/AbuseLimits.h"
#include "abuse/HttpAttackScripts.h"
#include "abuse/SimAttackScripts.h"

namespace kvz::abuse {
namespace {

// A swarm without a pace: every stays zero, which makes the runner keep count connections open
// instead of starting new ones on a timer.
SwarmPlan kept(std::string name, SwarmPlan::Port port, std::size_t count,
               std::vector<ConnectionScript> scripts) {
    SwarmPlan plan;
    plan.name = std::move(name);
    plan.port = port;
    plan.count = count;
    plan.scripts = std::move(scripts);
    return plan;
}

// Leaves the extra targets at their defaults, meaning none. It serves the simulator flood too,
// since the port is chosen per swarm.
Attack httpAttack(std::string name, std::string what, std::vector<SwarmPlan> swarms) {
    Attack attack;
    attack.name = std::move(name);
    attack.what = std::move(what);
    attack.swarms = std::move(swarms);
    return attack;
}

}  // namespace

std::vector<Attack> attackCatalog(const AbuseOptions& o) {
    using Port = SwarmPlan::Port;
    const auto n = [](std::size_t count) { return std::to_string(count); };
    std::vector<Attack> attacks;
    attacks.push_back(
        httpAttack("trickle", n(o.connections) + " unfinished request heads, a byte every 2 s each",
                   {kept("trickle", Port::http, o.connections, {HttpAttackScripts::trickle()})}));
    attacks.push_back(httpAttack(
        "idle", n(o.connections) + " keep-alive connections silent after one request",
        {kept("idle", Port::http, o.connections, {HttpAttackScripts::idleKeepAlive()})}));
    attacks.push_back(httpAttack(
        "trickle+idle", "both of the above at once",
        {kept("trickle", Port::http, o.connections, {HttpAttackScripts::trickle()}),
         kept("idle", Port::http, o.connections, {HttpAttackScripts::idleKeepAlive()})}));
    attacks.back().latencyTarget = true;
    attacks.push_back(httpAttack(
        "bodiless", n(o.heldRequests) + " POSTs without Content-Length or chunked encoding",
        {kept("bodiless", Port::http, o.heldRequests, {HttpAttackScripts::bodiless()})}));
    attacks.push_back(httpAttack(
        "absent-body", n(o.heldRequests) + " POSTs announcing 16 MiB that send one byte",
        {kept("absent-body", Port::http, o.heldRequests, {HttpAttackScripts::absentBody()})}));
    attacks.back().growthLimit = kAbsentBodyGrowthLimit;
    attacks.push_back(httpAttack(
        "bad-length", n(o.heldRequests) + " POSTs with negative, non-numeric or huge lengths",
        {kept("bad-length", Port::http, o.heldRequests, HttpAttackScripts::malformedLengths())}));

    SwarmPlan big =
        kept("big-body", Port::http, kBigBodiesInFlight, {HttpAttackScripts::bigBody()});
    big.every = kBigBodyEvery;
    attacks.push_back(httpAttack("big-body", "12 MiB bodies, four a second", {big}));
    attacks.back().refusedAsTooLarge = true;

    attacks.push_back(httpAttack(
        "held-bodies",
        n(o.heldBodies) + " POSTs announcing 16 MiB that send all but the last byte and hold",
        {kept("held-bodies", Port::http, o.heldBodies, {HttpAttackScripts::heldBody()})}));
    attacks.back().peakLimit = kHeldBodiesPeakLimit;
    attacks.back().newClientCallLimit = kNewClientCallLimit;
    attacks.push_back(httpAttack(
        "stalled-slots",
        n(o.stalledSlots) + " heads with Expect: 100-continue, then no body, from one address",
        {kept("stalled-slots", Port::http, o.stalledSlots, {HttpAttackScripts::continuedHead()})}));
    attacks.back().newClientCallLimit = kNewClientCallLimit;
    attacks.push_back(httpAttack(
        "slow-bodies",
        n(o.slowBodies) + " POSTs announcing 16 MiB whose bodies come at about 1 KB/s each",
        {kept("slow-bodies", Port::http, o.slowBodies, {HttpAttackScripts::slowBody()})}));
    attacks.back().newClientCallLimit = kSlowBodiesCallLimit;

    Attack mqtt;
    mqtt.name = "mqtt-flood";
    mqtt.what = n(o.mqttCommands) + " MQTT commands of 4 MiB, the service silent";
    mqtt.silentServiceWithMqtt = true;
    mqtt.mqttCommands = o.mqttCommands;
    mqtt.peakLimit = kMqttFloodPeakLimit;
    attacks.push_back(mqtt);

    attacks.push_back(httpAttack(
        "sim-flood",
        n(o.simConnections) + " connections to the simulator: garbage, unread calls, silence",
        {kept("sim-flood", Port::simulator, o.simConnections, SimAttackScripts::flood())}));
    return attacks;
}

}  // namespace kvz::abuse
