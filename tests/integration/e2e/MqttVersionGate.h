#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace kvz::test_support {

// A broker of MQTT 3.1.1 only, made of a real one: a loopback listener in front of a broker that
// answers a CONNECT of any other protocol level as such a broker does (CONNACK with return code 1,
// "unacceptable protocol version", then closes), and relays every other connection to the broker
// unchanged, byte for byte, both ways.
//
// Threads: one accepting thread and two relaying threads per connection, all plain blocking
// sockets; the destructor closes every socket and joins them. Throws Poco::Exception from the
// constructor when it cannot listen.
class MqttVersionGate {
  public:
    explicit MqttVersionGate(unsigned short brokerPort);
    MqttVersionGate(const MqttVersionGate&) = delete;
    MqttVersionGate& operator=(const MqttVersionGate&) = delete;
    ~MqttVersionGate();

    std::string uri() const;
    // The CONNECTs refused for their protocol level so far.
    int refused() const { return m_refused.load(); }

  private:
    void accept();
    void serve(Poco::Net::StreamSocket client);
    void relay(Poco::Net::StreamSocket from, Poco::Net::StreamSocket to);
    void start(std::thread thread);

    const unsigned short m_brokerPort;
    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_refused{0};
    std::mutex m_mutex;
    std::list<Poco::Net::StreamSocket> m_sockets;  // guarded by m_mutex, closed at the end
    std::list<std::thread> m_threads;              // guarded by m_mutex
    std::thread m_acceptor;
};

}  // namespace kvz::test_support
