// The host's bus output when its reader does not keep up: the bus writer on a pipe of the test's
// own that is never read (or whose reading end is gone), and mukvz-host itself with standard
// output left unread, stopped by SIGTERM.
#include <Poco/AutoPtr.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "host/bus/BusWriter.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::BusWriter;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;

struct StalledOutput {
    const char* name;
    // Whether the reading end goes before anything is written.
    bool readerGone;
    // An error that must be logged while the lines are written.
    const char* writingError;
    // An error that must be logged once the writer has gone.
    const char* stoppingError;
    friend void PrintTo(const StalledOutput& c, std::ostream* os) { *os << c.name; }
};

class BusWriterStalled : public ::testing::TestWithParam<StalledOutput> {
  protected:
    void SetUp() override {
        // A write to a pipe without a reader must fail, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        capture = new kvz::test_support::LogCapture("test.bus.output");
    }
    void TearDown() override {
        if (fds[0] >= 0) {
            ::close(fds[0]);
        }
        capture->detach();
        if (HasFailure()) {
            for (const auto& line : capture->lines()) {
                std::cerr << line << '\n';
            }
        }
    }
    bool logged(const char* pattern) const {
        for (const auto& line : capture->lines()) {
            if (std::regex_search(line, std::regex(pattern))) {
                return true;
            }
        }
        return false;
    }

    int fds[2] = {-1, -1};
    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
};

// Catches a sender that waits for a reader that does not read (or is gone), a queue that grows
// without bound, lines dropped without a word, and a writer that cannot be destroyed while its
// output is stalled.
TEST_P(BusWriterStalled, SendersGoOnAndWhatIsNotWrittenIsReported) {
    const StalledOutput& c = GetParam();
    if (c.readerGone) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    // More than a pipe and the queue hold together.
    const std::string reply(1024 * 1024, 'r');
    const std::size_t count = BusWriter::kMaxQueuedBytes / reply.size() + 4;
    auto sending = std::async(std::launch::async, [&] {
        auto writer = std::make_unique<BusWriter>(fds[1], capture->logger());
        for (std::size_t i = 0; i < count; ++i) {
            writer->writeLine(reply);
        }
        const bool waiting = logged(c.writingError);
        writer.reset();
        return waiting;
    });
    const bool returned = sending.wait_for(20s) == std::future_status::ready;
    if (!returned && fds[0] >= 0) {
        // Let a sender stuck in write() fail, so the test can end.
        ::close(fds[0]);
        fds[0] = -1;
    }
    ASSERT_TRUE(returned) << "a sender waited for the reader";
    EXPECT_TRUE(sending.get()) << c.writingError;
    EXPECT_TRUE(logged(c.stoppingError)) << c.stoppingError;
}

const StalledOutput kStalledOutputs[] = {
    {"NotRead", false,
     "^Error bus reply of 1048577 bytes dropped: more than 16777216 bytes wait for standard "
     "output$",
     "^Error (bus reply of [0-9]+ bytes|[0-9]+ more bus replies \\([0-9]+ bytes\\)) dropped: "
     "standard output was not read while the host stopped$"},
    {"ReaderGone", true,
     "^Error bus reply of 1048577 bytes dropped: standard output failed: Broken pipe$",
     "^Error bus reply of 1048577 bytes dropped: standard output failed: Broken pipe$"},
};

INSTANTIATE_TEST_SUITE_P(Outputs, BusWriterStalled, ::testing::ValuesIn(kStalledOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus message that the plugin answers with an error reply of about a kilobyte, which echoes
// its long msg_id.
std::string unansweredMessage(int n) {
    return std::string("{\"guid\":\"") + kvz::test_support::kSenderGuid +
           "\",\"api\":\"mrpAddRPRecord\"," + "\"msg_id\":\"" + std::to_string(n) +
           std::string(1000, 'm') + "\",\"to\":[]}\n";
}

// Catches a host that SIGTERM cannot end while nobody reads its standard output: the bus reader
// must never wait for the output, and at stop the replies that could not be written are dropped
// with an error on the log.
TEST(HostBusOutput, SigtermEndsTheHostWhileStandardOutputIsNotRead) {
    ChildProcess host(MRP_HOST_PATH,
                      {"--plugin", MRP_PLUGIN_PATH, "--http", "127.0.0.1:0", "--bus-stdin"},
                      ChildProcess::OutputMode::unread);
    ASSERT_TRUE(
        host.waitForLine(ChildProcess::Stream::err,
                         std::regex(hostLine("Information host/Listen bus: reading messages from "
                                             "standard input$")),
                         30s))
        << host.transcript();
    // A hundred kilobytes of replies, more than the pipe holds; the input itself stays small
    // enough for the test never to wait on it.
    for (int i = 0; i < 100; ++i) {
        host.writeInput(unansweredMessage(i));
    }
    // A message without a sender is only logged: once it is, every message before it was handled.
    host.writeInput("{\"api\":\"mrpAddRPRecord\"}\n");
    ASSERT_TRUE(host.waitForLine(ChildProcess::Stream::err,
                                 std::regex("PluginMissionReplay:299 no from_guid$"), 20s))
        << "the bus reader waits for standard output\n"
        << host.transcript();
    host.signal(SIGTERM);
    const auto status = host.waitExit(10s);
    ASSERT_TRUE(status) << host.transcript();
    EXPECT_EQ(0, *status) << host.transcript();
    EXPECT_TRUE(
        host.waitForLine(ChildProcess::Stream::err,
                         std::regex(hostLine("Error host/Bus .*dropped: standard output was not "
                                             "read while the host stopped$")),
                         5s))
        << host.transcript();
}

}  // namespace
