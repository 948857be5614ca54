#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace kvz::test_support {

// A mosquitto broker for one test, as a separate process listening on 127.0.0.1 only, started
// from a configuration file of its own in a fresh temporary folder (anonymous clients allowed,
// nothing persisted). A second listener may be given as configuration lines of its own (say, TLS
// and a password file); each listener then has its own settings, and the first one, on port(),
// still takes anonymous clients. stop() and start() restart it on the same port. The destructor
// stops it by its id and removes the folder.
//
// Used by one test thread. start() throws std::runtime_error when the broker does not accept
// connections within the timeout.
class MosquittoBroker {
  public:
    MosquittoBroker() : MosquittoBroker(std::string()) {}
    // `listener`: the lines of a second listener, from its "listener PORT ADDRESS" line on.
    explicit MosquittoBroker(const std::string& listener);
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;
    ~MosquittoBroker();

    void start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();
    // Holds the running broker as a descheduled process is held (SIGSTOP): the kernel still
    // completes connections to it, but nothing is answered until resume() (SIGCONT).
    void pause();
    void resume();
    // Has the broker read its password files again (SIGHUP).
    void reload();

    // Publishes one message through the broker with the mosquitto_pub client program and waits
    // until it has exited; throws std::runtime_error when it fails. An empty payload is sent as a
    // zero-length message.
    void publish(const std::string& topic, const std::string& payload) const;
    // A mosquitto_sub process subscribed to the topic (its SUBACK already seen), printing each
    // message as one line on its standard output.
    std::unique_ptr<ChildProcess> subscriber(const std::string& topic) const;

    // Waits until the running broker has logged a subscription to the topic (from any client).
    bool waitForSubscription(const std::string& topic, std::chrono::milliseconds timeout) const;

    unsigned short port() const { return m_port; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    std::string transcript() const { return m_process ? m_process->transcript() : ""; }
    // The lines the running broker has logged so far.
    std::vector<std::string> logLines() const {
        return m_process ? m_process->lines(ChildProcess::Stream::err) : std::vector<std::string>{};
    }

  private:
    std::string m_folder;
    std::string m_config;
    unsigned short m_port;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace kvz::test_support
