// The host's Paho transport, against a mosquitto broker of the test's own, when memory runs out
// while a delivery thread parses a payload. A real broker cannot make an allocation fail, so this
// program replaces the global allocation functions: while armed, the first allocation of exactly
// the armed size fails with std::bad_alloc. Every other allocation goes to malloc as usual.
#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"
#include "host/PahoTransport.h"
#include "kvz/MqttClient.h"
#include "support/LogCapture.h"

namespace {

// The size of the one allocation that is to fail; 0 when disarmed.
std::atomic<std::size_t> g_failingSize{0};

void* allocate(std::size_t size) {
    std::size_t armed = size;
    if (size != 0 && g_failingSize.compare_exchange_strong(armed, 0)) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using namespace std::chrono_literals;

class PahoTransportMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        capture = new kvz::test_support::LogCapture("test.mqtt.memory");
        client = std::make_shared<kvz::MqttClient>();
        transport =
            std::make_shared<kvz::host::PahoTransport>(broker.uri(), *client, capture->logger());
        client->setTransport(transport);
        client->Subscribe(
            [this](const Poco::JSON::Object& message, std::string) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(message.getValue<std::string>("n"));
                changed.notify_all();
            },
            "t/a", 0);
        transport->start();
        ASSERT_TRUE(capture->waitFor(std::regex("^Information mqtt connected to "), 10s));
    }
    void TearDown() override {
        g_failingSize.store(0);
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
    bool waitReceived(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return received.size() >= n; });
    }

    kvz::test_support::MosquittoBroker broker;
    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::shared_ptr<kvz::MqttClient> client;
    std::shared_ptr<kvz::host::PahoTransport> transport;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
};

// Catches a parse step that lets std::bad_alloc out of its delivery thread (which ends the
// process) or drops the message without a word, and a transport that stops delivering after it.
TEST_F(PahoTransportMemory, OutOfMemoryWhileParsingDropsTheMessageWithAWarning) {
    kvz::test_support::MqttProbe publisher(broker.uri());
    // The parser makes the value of "pad" as a string of its own, the one allocation of exactly
    // its length plus one; the payload's own copies are a few bytes longer.
    const std::string pad(8 * 1024 * 1024, 'x');
    const std::string payload = R"({"n":"big","pad":")" + pad + R"("})";
    g_failingSize.store(pad.size() + 1);
    publisher.publish("t/a", payload);
    EXPECT_TRUE(capture->waitFor(
        std::regex("^Warning mqtt message on t/a dropped: out of memory while parsing its " +
                   std::to_string(payload.size()) + " bytes$"),
        10s));
    EXPECT_EQ(0u, g_failingSize.load()) << "the armed allocation was never made";
    publisher.publish("t/a", R"({"n":"next"})");
    ASSERT_TRUE(waitReceived(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>{"next"}, received);
}

}  // namespace
