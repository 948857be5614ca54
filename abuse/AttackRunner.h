#pragma once

#include <memory>
#include <string>
#include <vector>

#include "abuse/AbuseOptions.h"
#include "abuse/Attack.h"
#include "abuse/AttackResult.h"
#include "abuse/AttackedHost.h"

namespace kvz::test_support {
class MosquittoBroker;
class rpc_test_server;
}  // namespace kvz::test_support

namespace kvz::abuse {

class ConnectionSwarm;
class MqttFlood;
class NormalClient;

// One attack against a fresh host: starts the host (and, for the MQTT flood, a broker and a
// service that never answers), warms it up with the normal client, measures it at rest, starts
// the attack's connections, lets the normal client call for the attack's duration, closes the
// attack's connections, waits for the host to settle, checks that it still answers, and judges
// the figures against the attack's targets.
//
// Runs on the caller's thread (the processes it starts are tied to it), plus the threads of the
// swarms, the flood, the normal client and the peak sampler. Nothing throws: a host that does not
// start is a missed target.
class AttackRunner {
  public:
    AttackRunner(const Attack& attack, const HostSetup& setup, const AbuseOptions& options);
    AttackRunner(const AttackRunner&) = delete;
    AttackRunner& operator=(const AttackRunner&) = delete;
    ~AttackRunner();

    AttackResult run();

  private:
    void startHost();
    std::string normalRequest() const;
    void startAttack();
    void rampUp();
    void holdWindow();
    void runHungCrowds();
    void stopAttack();
    ProcessFigures settle();
    std::string answerAfterwards();
    void judge(const std::string& afterwards);
    void judgeSwarms();

    const Attack& m_attack;
    const HostSetup& m_setup;
    const AbuseOptions& m_options;
    AttackResult m_result;

    std::unique_ptr<test_support::MosquittoBroker> m_broker;
    std::unique_ptr<test_support::rpc_test_server> m_silentService;
    std::unique_ptr<AttackedHost> m_host;
    std::vector<std::unique_ptr<ConnectionSwarm>> m_swarms;
    std::unique_ptr<MqttFlood> m_flood;
};

}  // namespace kvz::abuse
