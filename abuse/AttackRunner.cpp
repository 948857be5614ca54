#include "abuse/AttackRunner.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "abuse/AbuseLimits.h"
#include "abuse/ConnectionSwarm.h"
#include "abuse/HttpAttackScripts.h"
#include "abuse/HungServiceCrowd.h"
#include "abuse/MqttFlood.h"
#include "abuse/NormalClient.h"
#include "abuse/ResidentPeak.h"
#include "e2e/FrontEnds.h"
#include "e2e/MosquittoBroker.h"
#include "soak/HttpConnection.h"
#include "support/rpc_test_server.h"

namespace kvz::abuse {
namespace {

constexpr const char* kNormalOperation = "mrpGetRPSpeed";
constexpr std::chrono::seconds kSubscribeLimit{20};

std::string mib(std::uint64_t bytes) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed << static_cast<double>(bytes) / static_cast<double>(kMiB) << " MiB";
    return out.str();
}

// Pads the command to exactly kMqttCommandBytes. The opening takes 79 bytes and the closing 3, so
// 4,194,304 bytes leave 4,194,222 for the padding. The subtraction is unsigned and needs a size of
// at least 82.
std::string mqttCommand() {
    const std::string open =
        R"({"api":"mrpGetRPSpeed","type":"request","mission_id":"1","message":{"padding":")";
    const std::string close = "\"}}";
    return open + std::string(kMqttCommandBytes - open.size() - close.size(), 'x') + close;
}

}  // namespace

// The attack, setup and options are held by reference and must outlive the runner.
AttackRunner::AttackRunner(const Attack& attack, const HostSetup& setup,
                           const AbuseOptions& options)
    : m_attack(attack), m_setup(setup), m_options(options) {
    m_result.name = attack.name;
}

// The attack's connections go before the host they point at, also when run() returns early. The
// silent service and the broker follow by member order, so the host is gone before the things it
// was told to connect to.
AttackRunner::~AttackRunner() {
    m_swarms.clear();
    m_flood.reset();
    m_host.reset();
}

AttackResult AttackRunner::run() {
    try {
        startHost();
    } catch (const std::exception& e) {
        m_result.missed.push_back(std::string("the host did not start: ") + e.what());
        return m_result;
    }
    NormalClient normal(m_host->httpPort(), normalRequest(), 200,
                        m_attack.newClientCallLimit.count() > 0);
    // Anything short of the full number of calls ends the attack here, since later losses could
    // not be blamed on it.
    if (normal.warmUp(kWarmupCalls) != kWarmupCalls) {
        m_result.missed.push_back("the host failed a call before the attack; see " +
                                  m_host->logPath());
        return m_result;
    }
    // Read after the warm-up, so that what the host sets up for its first calls counts as part of
    // the baseline and not as a leak.
    m_result.before = m_host->atRest();
    ResidentPeak peak(m_host->pid());
    peak.start();
    startAttack();
    // The normal client starts after the ramp, so its latencies are those of a host already under
    // load.
    rampUp();
    normal.start();
    holdWindow();
    // Stopped before the attack is, so that calls to a relieved host do not improve the
    // percentiles.
    normal.stop();
    stopAttack();
    m_result.after = settle();
    peak.stop();
    // The peak is sampled at intervals and can miss a moment, so the settled figure serves as a
    // lower bound for it.
    m_result.peakRss = std::max(peak.peak(), m_result.after.rss);
    m_result.normal = normal.figures();
    // The argument is evaluated first, so the call afterwards is made before the judging. Both
    // need the host running and the result filled in, which is why the host is stopped after this.
    judge(answerAfterwards());
    const int exit = m_host->stop();
    // An odd exit code is reported as a detail and does not count as a missed target.
    if (exit != 0) {
        m_result.details.push_back("the host exited with code " + std::to_string(exit) +
                                   " when stopped; see " + m_host->logPath());
    }
    return m_result;
}

void AttackRunner::startHost() {
    std::vector<std::string> args;
    if (!m_attack.hungCrowds.empty()) {
        m_silentService = std::make_unique<test_support::rpc_test_server>(
            test_support::rpc_test_server::unresponsive());
        args = {"--sma", "127.0.0.1:" + std::to_string(m_silentService->port())};
    }
    if (m_attack.silentServiceWithMqtt) {
        m_broker = std::make_unique<test_support::MosquittoBroker>();
        m_silentService = std::make_unique<test_support::rpc_test_server>(
            test_support::rpc_test_server::unresponsive());
        args = {"--sma", "127.0.0.1:" + std::to_string(m_silentService->port()), "--mqtt",
                m_broker->uri()};
    }
    m_host = std::make_unique<AttackedHost>(m_setup, m_attack.name, args);
    if (m_broker && !m_broker->waitForSubscription(test_support::kCommandTopic, kSubscribeLimit)) {
        throw std::runtime_error("it did not subscribe its command topic; see " +
                                 m_host->logPath());
    }
}

// Against a service that never answers every operation times out, so the normal client then
// asks for what the plugin answers by itself.
std::string AttackRunner::normalRequest() const {
    if (!m_attack.hungCrowds.empty()) {
        return HttpAttackScripts::get("metrics");
    }
    return m_attack.silentServiceWithMqtt ? HttpAttackScripts::get(kNormalOperation)
                                          : HttpAttackScripts::post(kNormalOperation, "{}");
}

void AttackRunner::startAttack() {
    for (const SwarmPlan& plan : m_attack.swarms) {
        const std::uint16_t port =
            plan.port == SwarmPlan::Port::http ? m_host->httpPort() : m_host->simPort();
        // A plan with a pace uses just its first script; one without hands over the whole list. A
        // paced plan therefore needs at least one script.
        auto swarm =
            plan.every.count() > 0
                ? std::make_unique<ConnectionSwarm>(plan.name, port, plan.every, plan.count,
                                                    plan.scripts.front())
                : std::make_unique<ConnectionSwarm>(plan.name, port, plan.count, plan.scripts);
        swarm->start();
        m_swarms.push_back(std::move(swarm));
    }
    // The broker exists only with silentServiceWithMqtt, so an attack with commands must set that
    // flag too. A count of zero from the options starts no flood.
    if (m_attack.mqttCommands > 0) {
        m_flood = std::make_unique<MqttFlood>(m_broker->port(), test_support::kCommandTopic,
                                              mqttCommand(), m_attack.mqttCommands);
        m_flood->start();
    }
}

// Waits until every swarm has its target number open, but for 5 s at most. Falling short is no
// failure: the run goes on with what is open. Without swarms it returns at once.
void AttackRunner::rampUp() {
    const auto deadline = std::chrono::steady_clock::now() + kRampLimit;
    const auto ready = [this] {
        return std::all_of(m_swarms.begin(), m_swarms.end(),
                           [](const auto& s) { return s->openNow() >= s->target(); });
    };
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AttackRunner::holdWindow() {
    if (m_flood) {
        m_flood->waitPublished(kMqttPublishLimit);
    }
    if (!m_attack.hungCrowds.empty()) {
        runHungCrowds();
        return;
    }
    std::this_thread::sleep_for(m_options.duration);
}

// One crowd after the other; each lasts about the call timeout.
void AttackRunner::runHungCrowds() {
    for (const std::size_t callers : m_attack.hungCrowds) {
        try {
            const HungServiceCrowd::Figures figures =
                HungServiceCrowd::run(m_host->httpPort(), callers);
            m_result.details.push_back(HungServiceCrowd::describe(figures));
            for (const std::string& line : HungServiceCrowd::missed(figures)) {
                m_result.missed.push_back(line);
            }
        } catch (const std::exception& e) {
            m_result.missed.push_back(std::to_string(callers) + " callers: " + e.what());
        }
    }
}

void AttackRunner::stopAttack() {
    for (const auto& swarm : m_swarms) {
        swarm->stop();
        const auto& byScript = swarm->countsByScript();
        // The total is left out when the one script has the swarm's name, as its own line would
        // say the same. Testing the size first also keeps begin() from being read on an empty map.
        if (byScript.size() != 1 || byScript.begin()->first != swarm->name()) {
            m_result.details.push_back(swarm->name() + ": " + swarm->counts().describe());
        }
        for (const auto& [script, counts] : byScript) {
            m_result.details.push_back(script + " connections: " + counts.describe());
        }
    }
    if (m_flood) {
        m_flood->stop();
        std::string line = "published " + std::to_string(m_flood->published()) + " of " +
                           std::to_string(m_attack.mqttCommands) + " commands of " +
                           mib(kMqttCommandBytes);
        if (!m_flood->error().empty()) {
            line += " (" + m_flood->error() + ")";
        }
        m_result.details.push_back(line);
    }
}

// The figures once descriptors and threads are back within the slack of where they started, or
// the last figures when they do not come back within the settle limit.
ProcessFigures AttackRunner::settle() {
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        const ProcessFigures now = m_host->now();
        // Only the upper side is bounded, so ending with fewer than before is fine. From 40
        // descriptors at the start, 44 count as back and 45 do not.
        if (now.fds <= m_result.before.fds + kDescriptorSlack &&
            now.threads <= m_result.before.threads + kThreadSlack) {
            // Reads again for up to a second until the counts hold still. This later reading is
            // the one judged, with the same slack.
            return m_host->atRest(std::chrono::seconds(1));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One call on a new connection once the attack is over: empty when the host answered it with
// 200, else what went wrong (the host gone, no answer within the normal client's limit, another
// status).
std::string AttackRunner::answerAfterwards() {
    if (!m_host->running()) {
        return "the host was gone after the attack";
    }
    // A fresh connection shows that the host still accepts new ones, which a connection kept from
    // before would not.
    soak::HttpConnection connection(m_host->httpPort(), kNormalAnswerLimit);
    const auto response = connection.exchange(normalRequest());
    if (!response) {
        return "the host did not answer a call after the attack";
    }
    if (response->status != 200) {
        return "the host answered a call after the attack with " + std::to_string(response->status);
    }
    return "";
}

void AttackRunner::judge(const std::string& afterwards) {
    auto& missed = m_result.missed;
    const ProcessFigures& before = m_result.before;
    const ProcessFigures& after = m_result.after;
    if (!afterwards.empty()) {
        missed.push_back(afterwards + "; see " + m_host->logPath());
    }
    const NormalClient::Figures& normal = m_result.normal;
    if (normal.failed > 0 || normal.answered == 0) {
        missed.push_back("the normal client lost " + std::to_string(normal.failed) + " of " +
                         std::to_string(normal.failed + normal.answered) + " calls (" +
                         std::to_string(normal.unanswered) + " without an answer, " +
                         std::to_string(normal.failed - normal.unanswered) +
                         " with another status)");
    }
    if (after.fds > before.fds + kDescriptorSlack) {
        missed.push_back("descriptors did not come back: " + std::to_string(before.fds) + " -> " +
                         std::to_string(after.fds));
    }
    if (after.threads > before.threads + kThreadSlack) {
        missed.push_back("threads did not come back: " + std::to_string(before.threads) + " -> " +
                         std::to_string(after.threads));
    }
    if (m_attack.latencyTarget && !m_options.isShort) {
        const auto target = m_options.hostCpus <= 2 ? kP99TargetTwoCores : kP99Target;
        if (normal.p99Ms >= static_cast<double>(target.count())) {
            missed.push_back("the normal client's p99 is " + std::to_string(normal.p99Ms) +
                             " ms, the target under " + std::to_string(target.count()) + " ms");
        }
    }
    if (m_attack.newClientCallLimit.count() > 0 && !m_options.isShort &&
        normal.maxMs >= static_cast<double>(m_attack.newClientCallLimit.count())) {
        missed.push_back("a new client's slowest call took " + std::to_string(normal.maxMs) +
                         " ms, the target under " +
                         std::to_string(m_attack.newClientCallLimit.count()) + " ms");
    }
    if (m_attack.growthLimit > 0 && m_result.peakRss >= before.rss + m_attack.growthLimit) {
        missed.push_back("resident memory grew by " + mib(m_result.peakRss - before.rss) +
                         ", the target less than " + mib(m_attack.growthLimit));
    }
    if (m_attack.peakLimit > 0 && m_result.peakRss >= m_attack.peakLimit) {
        missed.push_back("resident memory reached " + mib(m_result.peakRss) +
                         ", the target under " + mib(m_attack.peakLimit));
    }
    if (m_flood && m_flood->published() < m_attack.mqttCommands) {
        missed.push_back("the flood could not publish all its commands");
    }
    judgeSwarms();
}

// Checks the answers the swarms counted, and so relies on stopAttack() having stopped them.
void AttackRunner::judgeSwarms() {
    if (!m_attack.refusedAsTooLarge) {
        return;
    }
    for (const auto& swarm : m_swarms) {
        const SwarmCounts& counts = swarm->counts();
        const auto found = counts.answers.find(413);
        const std::uint64_t refused = found == counts.answers.end() ? 0 : found->second;
        // Without the test for zero, a swarm that got no answers would pass, as 0 equals 0. Of 80
        // answers with 79 of them 413, the second test reports the odd one.
        if (refused == 0 || refused != counts.answered() || counts.unanswered > 0) {
            m_result.missed.push_back("not every large request was answered 413: " +
                                      counts.describe());
        }
    }
}

}  // namespace kvz::abuse
