// The host's Paho transport, against a mosquitto broker of the test's own, when memory runs out
// while a delivery thread parses a payload. A real broker cannot make an allocation fail, so this
// program replaces the global allocation functions (support/FailingAllocator.h): while armed, the
// first allocation of exactly the armed size fails with std::bad_alloc. Every other allocation
// goes to malloc as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/MqttProbe.h"
#include "support/FailingAllocator.h"
#include "support/PahoTransportFixture.h"

namespace {

using namespace std::chrono_literals;
namespace FailingAllocator = kvz::test_support::FailingAllocator;

class PahoTransportMemory : public kvz::test_support::PahoTransportFixture {
  protected:
    PahoTransportMemory() : PahoTransportFixture("test.mqtt.memory") {}

    void SetUp() override {
        PahoTransportFixture::SetUp();
        record("t/a");
        startConnected();
    }
    void TearDown() override {
        FailingAllocator::disarm();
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
    FailingAllocator::arm(FailingAllocator::Fault::sizeOnce, pad.size() + 1);
    publisher.publish("t/a", payload);
    EXPECT_TRUE(capture->waitFor(
        std::regex("^Warning mqtt message on t/a dropped: out of memory while parsing its " +
                   std::to_string(payload.size()) + " bytes$"),
        10s));
    EXPECT_FALSE(FailingAllocator::armed()) << "the armed allocation was never made";
    publisher.publish("t/a", R"({"n":"next"})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(std::vector<std::string>{"t/a#next"}, receivedSoFar());
}

}  // namespace
