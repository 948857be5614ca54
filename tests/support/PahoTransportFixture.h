#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/MosquittoBroker.h"
#include "host/mqtt/PahoTransport.h"
#include "kvz/MqttClient.h"
#include "support/LogCapture.h"

namespace kvz::test_support {

// A test of the host's Paho transport behind an MqttClient, against a mosquitto broker of the
// test's own: the broker, the client, the transport (not started) and a capture of the transport's
// log, with what the recording callbacks received. On failure the transport's log goes to
// standard error.
//
// Header-only, for tests. The recording callbacks run on the transport's delivery threads; the
// rest on the test's thread.
class PahoTransportFixture : public ::testing::Test {
  protected:
    // The log line of a connect, once every topic is subscribed.
    static inline const std::regex kConnected{
        "^Information mqtt connected to .*, [0-9]+ topics subscribed$"};

    explicit PahoTransportFixture(std::string loggerName) : m_loggerName(std::move(loggerName)) {}

    void SetUp() override {
        capture = new LogCapture(m_loggerName);
        client = std::make_shared<MqttClient>();
        transport = std::make_shared<host::PahoTransport>(transportUri(), *client,
                                                          capture->logger(), delivery);
        client->setTransport(transport);
    }
    void TearDown() override {
        transport->stop();
        client->setTransport(nullptr);
        transport.reset();
        capture->detach();
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                std::cerr << line << '\n';
            }
        }
    }

    // The address the transport connects to; a test may put something between it and the broker.
    virtual std::string transportUri() { return broker.uri(); }

    // Subscribes a topic whose callback records "<topic>#<n>" for the "n" member of every message.
    void record(const std::string& topic) {
        client->Subscribe(
            [this](const Poco::JSON::Object& message, std::string arrivedOn) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(arrivedOn + "#" + message.getValue<std::string>("n"));
                changed.notify_all();
            },
            topic, 0);
    }
    void startConnected() {
        transport->start();
        ASSERT_TRUE(capture->waitFor(kConnected, std::chrono::seconds(10)))
            << "transport did not connect";
    }
    // Waits at most 10 s until `n` messages were received; whether they were.
    bool waitReceived(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return received.size() >= n; });
    }
    std::vector<std::string> receivedSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // How many captured lines match the pattern.
    std::size_t logged(const std::regex& pattern) const {
        std::size_t n = 0;
        for (const auto& line : capture->lines()) {
            n += std::regex_search(line, pattern) ? 1 : 0;
        }
        return n;
    }

    MosquittoBroker broker;
    // The transport's delivery limits; a test's constructor may change them.
    host::DeliveryPool::Limits delivery = host::PahoTransport::deliveryLimits();
    Poco::AutoPtr<LogCapture> capture;
    std::shared_ptr<MqttClient> client;
    std::shared_ptr<host::PahoTransport> transport;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;  // guarded by mutex

  private:
    std::string m_loggerName;
};

}  // namespace kvz::test_support
