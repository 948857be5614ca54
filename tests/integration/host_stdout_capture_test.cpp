// The host's reading of standard output, in this test process: descriptor 1 on the capture's
// pipe, lines written to it by several threads and by the C and C++ streams, read as log lines
// through a log capture. Standard output is put back after each test.
#include <Poco/AutoPtr.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/log/LogRateBound.h"
#include "host/log/StdoutCapture.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::LogRateBound;
using kvz::host::StdoutCapture;

class StdoutCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::fflush(stdout);
        m_saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(m_saved, 0);
        m_log = new kvz::test_support::LogCapture("test.stdout.capture");
    }
    void TearDown() override {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_log->detach();
    }
    std::vector<std::string> lines() const { return m_log->lines(); }

    int m_saved = -1;
    Poco::AutoPtr<kvz::test_support::LogCapture> m_log;
};

void writeAll(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::write(STDOUT_FILENO, bytes.data(), bytes.size()));
}

// Catches a line printed through std::cout or printf that never reaches the log, a long line kept
// whole, or the last line lost at stop because it had no line break or was still in a stream's
// buffer. (This process has printed before, so stdout stays fully buffered here: its lines are
// flushed as the RPC client flushes its own.)
TEST_F(StdoutCaptureTest, EveryLineBecomesALogLineUpToTheLast) {
    StdoutCapture capture(m_log->logger());
    std::cout << "End of file" << '\n' << std::flush;
    std::printf("from printf\n");
    std::fflush(stdout);
    writeAll(std::string(StdoutCapture::kMaxLine + 100, 'x') + "\n");
    std::cout << "last, without a line break";
    capture.stop();
    const std::vector<std::string> expected{
        "Warning End of file",
        "Warning from printf",
        "Warning " + std::string(StdoutCapture::kMaxLine, 'x') +
            "... (line cut, 100 bytes left out)",
        "Warning last, without a line break",
    };
    EXPECT_EQ(expected, lines());
}

// Catches a reader that stops draining the pipe while the log bound leaves lines out (writers
// would block on the full pipe for good), a burst that floods the log, or a count of left-out
// lines that does not add up to what was written.
TEST_F(StdoutCaptureTest, BurstFromManyThreadsIsDrainedBoundedAndCounted) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2500;  // 1 MB in all, far more than a pipe holds
    StdoutCapture capture(m_log->logger());
    std::vector<std::future<void>> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.push_back(std::async(std::launch::async, [t] {
            for (int i = 0; i < kLinesEach; ++i) {
                writeAll("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(70, '.') + "\n");
            }
        }));
    }
    for (auto& writer : writers) {
        ASSERT_EQ(std::future_status::ready, writer.wait_for(60s)) << "a writer was left blocked";
    }
    capture.stop();
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(LogRateBound::kMaxLinesPerMinute + 1, logged.size());
    const std::regex line("^Warning thread [0-3] line [0-9]+ \\.{70}$");
    for (std::size_t i = 0; i < LogRateBound::kMaxLinesPerMinute; ++i) {
        EXPECT_TRUE(std::regex_match(logged[i], line)) << logged[i];
    }
    EXPECT_EQ("Warning lines left out since the last one: " +
                  std::to_string(kThreads * kLinesEach - LogRateBound::kMaxLinesPerMinute),
              logged.back());
}

}  // namespace
