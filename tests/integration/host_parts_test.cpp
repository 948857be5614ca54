// The host's small parts on their own: command line, log line format, bus reader and writer.
#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/HostOptions.h"
#include "host/bus/BusReader.h"
#include "host/bus/BusWriter.h"
#include "host/http/HttpServerSettings.h"
#include "host/log/LogFormatter.h"
#include "support/LogCapture.h"

namespace {

using kvz::host::HostOptions;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::string word;
    for (const char c : text) {
        if (c == ' ') {
            if (!word.empty()) {
                result.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        result.push_back(word);
    }
    return result;
}

struct GoodLine {
    const char* name;
    const char* args;
    const char* httpHost;
    int httpPort;
    bool hasSma;
    const char* smaHost;
    int smaPort;
    const char* mqtt;
    bool bus;
    int level;
    const char* plugin;
    friend void PrintTo(const GoodLine& c, std::ostream* os) { *os << c.name; }
};

class HostOptionsAccepts : public ::testing::TestWithParam<GoodLine> {};

// Catches options parsed into the wrong field, brackets kept on IPv6 addresses, host names
// resolved or rejected instead of being passed on as text, and wrong defaults.
TEST_P(HostOptionsAccepts, ParsesEachField) {
    const GoodLine& c = GetParam();
    const HostOptions options = HostOptions::parse(words(c.args));
    EXPECT_EQ(c.httpHost, options.http.host);
    EXPECT_EQ(c.httpPort, options.http.port);
    ASSERT_EQ(c.hasSma, options.sma.has_value());
    if (c.hasSma) {
        EXPECT_EQ(c.smaHost, options.sma->host);
        EXPECT_EQ(c.smaPort, options.sma->port);
    }
    EXPECT_EQ(c.mqtt, options.mqttUri);
    EXPECT_EQ(c.bus, options.busStdin);
    EXPECT_EQ(c.level, options.logLevel);
    EXPECT_EQ(c.plugin, options.pluginPath);
}

constexpr int kInfo = Poco::Message::PRIO_INFORMATION;

const GoodLine kGoodLines[] = {
    {"Defaults", "", "127.0.0.1", 8080, false, "", 0, "", false, kInfo, ""},
    {"HttpAnyPort", "--http 0.0.0.0:0", "0.0.0.0", 0, false, "", 0, "", false, kInfo, ""},
    {"SmaIpv4", "--sma 10.0.0.5:9000", "127.0.0.1", 8080, true, "10.0.0.5", 9000, "", false, kInfo,
     ""},
    {"SmaIpv6Bracketed", "--sma [::1]:65535", "127.0.0.1", 8080, true, "::1", 65535, "", false,
     kInfo, ""},
    {"SmaHostNamePassedAsText", "--sma sma.local:7000", "127.0.0.1", 8080, true, "sma.local", 7000,
     "", false, kInfo, ""},
    {"MqttBusAndLevel", "--mqtt tcp://127.0.0.1:1883 --bus-stdin --log-level debug", "127.0.0.1",
     8080, false, "", 0, "tcp://127.0.0.1:1883", true, Poco::Message::PRIO_DEBUG, ""},
    {"EqualsForm", "--plugin=/opt/p.so --log-level=error", "127.0.0.1", 8080, false, "", 0, "",
     false, Poco::Message::PRIO_ERROR, "/opt/p.so"},
    {"HttpIpv6", "--http [::1]:8081 --log-level warning", "::1", 8081, false, "", 0, "", false,
     Poco::Message::PRIO_WARNING, ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, HostOptionsAccepts, ::testing::ValuesIn(kGoodLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadLine {
    const char* name;
    const char* args;
    friend void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }
};

class HostOptionsRejects : public ::testing::TestWithParam<BadLine> {};

// Catches a command line that is taken although it cannot mean what it says (a port out of
// range, an IPv6 address without brackets, an option without its value, an unknown option).
TEST_P(HostOptionsRejects, ThrowsInvalidArgument) {
    EXPECT_THROW(HostOptions::parse(words(GetParam().args)), std::invalid_argument);
}

const BadLine kBadLines[] = {
    {"HttpWithoutPort", "--http 127.0.0.1"},
    {"EmptyHost", "--sma :9000"},
    {"BareIpv6", "--sma ::1:9000"},
    {"PortTooLarge", "--sma 127.0.0.1:65536"},
    {"NegativePort", "--sma 127.0.0.1:-1"},
    {"PortNotNumber", "--http 127.0.0.1:http"},
    {"UnclosedBracket", "--sma [::1:9000"},
    {"UnknownLevel", "--log-level loud"},
    {"MissingValue", "--http"},
    {"EmptyBroker", "--mqtt="},
    {"BrokerScheme", "--mqtt foo://x:1"},
    {"BrokerSchemeAlone", "--mqtt tcp://"},
    {"FlagWithValue", "--bus-stdin=yes"},
    {"UnknownOption", "--frobnicate"},
};

INSTANTIATE_TEST_SUITE_P(Lines, HostOptionsRejects, ::testing::ValuesIn(kBadLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct BudgetLine {
    const char* name;
    const char* args;
    std::uint64_t budget;  // 0: refused
    friend void PrintTo(const BudgetLine& c, std::ostream* os) { *os << c.name; }
};

class HostOptionsBudget : public ::testing::TestWithParam<BudgetLine> {};

// Catches a body budget taken in the wrong unit, a budget of nothing (every body refused) or
// beyond any machine taken, and the default not the HTTP server's.
TEST_P(HostOptionsBudget, IsTakenInMebibytes) {
    const BudgetLine& c = GetParam();
    if (c.budget == 0) {
        EXPECT_THROW(HostOptions::parse(words(c.args)), std::invalid_argument);
    } else {
        EXPECT_EQ(c.budget, HostOptions::parse(words(c.args)).httpBodyBudget);
    }
}

const BudgetLine kBudgetLines[] = {
    {"Default", "", kvz::host::HttpServerSettings::kBodyBudget},
    {"Given", "--http-body-budget 64", 64u * 1024u * 1024u},
    {"EqualsForm", "--http-body-budget=65536", 65536ull * 1024u * 1024u},
    {"Zero", "--http-body-budget 0", 0},
    {"TooLarge", "--http-body-budget 65537", 0},
    {"NotANumber", "--http-body-budget lots", 0},
    {"Missing", "--http-body-budget", 0},
};

INSTANTIATE_TEST_SUITE_P(Lines, HostOptionsBudget, ::testing::ValuesIn(kBudgetLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct LogCase {
    const char* name;
    const char* logger;
    Poco::Message::Priority priority;
    const char* text;
    const char* source;
    int line;
    const char* expected;
    friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class LogLine : public ::testing::TestWithParam<LogCase> {};

// Catches a time stamp that is local, lacks its milliseconds or is missing, a source and line
// printed when the message has none (or the other way round), a host line that does not say which
// part wrote it, priority names that differ from POCO's, messages that span several lines, and
// control characters (a terminal escape sequence) written as they are.
TEST_P(LogLine, FormatsOneLine) {
    const LogCase& c = GetParam();
    Poco::Message message(c.logger, c.text, c.priority, c.source, c.line);
    // 2026-12-24T04:07:57.123Z
    message.setTime(Poco::Timestamp::fromEpochTime(1798085277) + 123000);
    std::string text;
    kvz::host::LogFormatter().format(message, text);
    EXPECT_EQ("2026-12-24T04:07:57.123Z " + std::string(c.expected), text);
}

const LogCase kLogCases[] = {
    {"WithSource", "MuKVZ", Poco::Message::PRIO_ERROR,
     "connect to sma micro service failed, address: 127.0.0.1, port: 9",
     "src/pluginmrp/PluginMissionReplay", 219,
     "Error src/pluginmrp/PluginMissionReplay:219 connect to sma micro service failed, address: "
     "127.0.0.1, port: 9"},
    {"HostPart", "host/Listen", Poco::Message::PRIO_INFORMATION, "http listening on 127.0.0.1:8080",
     nullptr, 0, "Information host/Listen http listening on 127.0.0.1:8080"},
    {"SourceWithoutLine", "host/Http", Poco::Message::PRIO_WARNING, "w", "file", 0,
     "Warning host/Http w"},
    {"NoLoggerName", "", Poco::Message::PRIO_DEBUG, "d", nullptr, 0, "Debug d"},
    {"LineBreaksEscaped", "host/Bus", Poco::Message::PRIO_ERROR, "one\ntwo\r\n", nullptr, 0,
     "Error host/Bus one\\ntwo\\n"},
    {"ControlsEscaped", "host/Http", Poco::Message::PRIO_WARNING, "a\x1b[31mb\x07\x7f\tc", nullptr,
     0, "Warning host/Http a\\x1b[31mb\\x07\\x7f\tc"},
};

INSTANTIATE_TEST_SUITE_P(Messages, LogLine, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe standing in for standard input, with a BusReader collecting what it hands on.
class BusReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        capture = new kvz::test_support::LogCapture("test.bus");
    }
    void TearDown() override {
        reader.reset();
        closeWriteEnd();
        ::close(fds[0]);
        capture->detach();
    }
    void start(kvz::host::BusReader::Handler handler) {
        reader =
            std::make_unique<kvz::host::BusReader>(fds[0], std::move(handler), capture->logger());
        reader->start();
    }
    void write(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
    }
    void closeWriteEnd() {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
    // Collects lines; waitLines waits until n have arrived.
    kvz::host::BusReader::Handler collector() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(line);
            changed.notify_all();
        };
    }
    bool waitLines(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return received.size() >= n; });
    }

    int fds[2] = {-1, -1};
    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::unique_ptr<kvz::host::BusReader> reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
};

// Catches lines split at read boundaries, a CR kept from CRLF input, blank lines handed on, and a
// last line without a newline lost at end of input.
TEST_F(BusReaderTest, HandsOnEachLineInOrder) {
    start(collector());
    write("{\"a\":1}\n{\"b\"");
    write(":2}\r\n\n   \n{\"c\":3}");
    closeWriteEnd();
    ASSERT_TRUE(waitLines(3));
    ASSERT_TRUE(capture->waitFor(std::regex("bus input ended"), std::chrono::seconds(10)));
    const std::vector<std::string> expected{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(expected, received);
}

// Catches a reader that stops, or swallows the reason, when a message handler throws.
TEST_F(BusReaderTest, LogsAHandlerExceptionAndGoesOn) {
    auto collect = collector();
    start([collect](const std::string& line) {
        if (line == "bad") {
            throw std::runtime_error("no api to take");
        }
        if (line == "poco") {
            throw Poco::SyntaxException("unexpected token");
        }
        collect(line);
    });
    write("bad\npoco\ngood\n");
    ASSERT_TRUE(waitLines(1));
    EXPECT_TRUE(capture->waitFor(std::regex("^Error bus message failed: no api to take$"),
                                 std::chrono::seconds(5)));
    EXPECT_TRUE(capture->waitFor(std::regex("^Error bus message failed: Syntax error: unexpected"),
                                 std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>{"good"}, received);
}

// Catches an over-long line that is handed on, kept in memory, stops the reader, or takes the
// next line with it.
TEST_F(BusReaderTest, DropsAnOverlongLineWithAnErrorAndGoesOn) {
    start(collector());
    std::thread writer([this] {
        write("small\n");
        const std::string filler(1024 * 1024, 'x');
        for (std::size_t sent = 0; sent <= kvz::host::BusReader::kMaxLine; sent += filler.size()) {
            write(filler);
        }
        write("\nafter\n");
    });
    writer.join();
    ASSERT_TRUE(waitLines(2));
    EXPECT_TRUE(capture->waitFor(std::regex("^Error bus message failed: line longer than"),
                                 std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::vector<std::string>{"small", "after"}), received);
}

// Catches a stop() that hangs while the reader waits for input that never comes.
TEST_F(BusReaderTest, StopReturnsWhileInputIsIdle) {
    start(collector());
    write("one\n");
    ASSERT_TRUE(waitLines(1));
    const auto before = std::chrono::steady_clock::now();
    reader->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// Catches lines from concurrent senders that interleave or get lost on the way to the output.
TEST(BusWriter, LinesFromManyThreadsStayWhole) {
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    std::string output;
    std::thread drain([&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof(chunk))) > 0;) {
            output.append(chunk, static_cast<std::size_t>(n));
        }
    });
    {
        kvz::host::BusWriter writer(fds[1]);
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&writer, t] {
                for (int i = 0; i < 200; ++i) {
                    writer.writeLine(std::string(500, static_cast<char>('a' + t)) +
                                     std::to_string(i));
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
    }
    drain.join();
    ::close(fds[0]);
    std::set<std::string> lines;
    std::size_t begin = 0;
    for (auto end = output.find('\n'); end != std::string::npos; end = output.find('\n', begin)) {
        lines.insert(output.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(output.size(), begin);
    EXPECT_EQ(800u, lines.size());
    for (const auto& line : lines) {
        EXPECT_EQ(std::string(500, line[0]), line.substr(0, 500));
    }
}

}  // namespace
