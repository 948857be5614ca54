// The host's Paho transport, against a mosquitto broker of the test's own, when memory runs out
// while a delivery thread parses a payload. A real broker cannot make an allocation fail, so this
// program replaces the global allocation functions: while armed, the first allocation of exactly
// the armed size fails with std::bad_alloc. Every other allocation goes to malloc as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "e2e/MqttProbe.h"
#include "support/PahoTransportFixture.h"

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

class PahoTransportMemory : public kvz::test_support::PahoTransportFixture {
  protected:
    PahoTransportMemory() : PahoTransportFixture("test.mqtt.memory") {}

    void SetUp() override {
        PahoTransportFixture::SetUp();
        record("t/a");
        startConnected();
    }
    void TearDown() override {
        g_failingSize.store(0);
        PahoTransportFixture::TearDown();
    }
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
    EXPECT_EQ(std::vector<std::string>{"t/a#next"}, receivedSoFar());
}

}  // namespace
