// Which lines the link's life writes to the plugin's log, and when: each case feeds the schedule
// a sequence of events at given times (no clock, no waiting) and lists every line it must write.
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "pluginmrp/LinkLogSchedule.h"

namespace {

using kvz::LinkLogLine;
using kvz::LinkLogSchedule;
using std::chrono::milliseconds;

enum class Kind { up, upAwaited, down, attempt, silent, answering };

struct Event {
    long ms;  // after the client was made
    Kind kind;
    std::string reason = "";
    // Handed on only for Kind::down, where it becomes the "pending calls failed" number; an
    // attempt's own count is kept by the schedule.
    std::size_t failed = 0;
};

struct Expected {
    long ms;  // the event that writes it
    int priority;
    // Tells the kinds of line apart: 640 for down, 652 for a reminder, 664 for up again, 676 for a
    // first link that came late.
    int line;
    std::string text;
    bool operator==(const Expected& o) const {
        return ms == o.ms && priority == o.priority && line == o.line && text == o.text;
    }
    // Lets a failed comparison print readable lines; the leading line break puts every entry on a
    // row of its own.
    friend std::ostream& operator<<(std::ostream& os, const Expected& e) {
        return os << "\n  {" << e.ms << " ms, prio " << e.priority << ", line " << e.line << ", \""
                  << e.text << "\"}";
    }
};

struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Expected> lines;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

constexpr int kWarning = Poco::Message::PRIO_WARNING;
constexpr int kInformation = Poco::Message::PRIO_INFORMATION;
// Ends in a space because the texts are appended directly. The address must match the one the test
// gives the schedule's constructor.
const std::string kLink = "link to sma micro service 127.0.0.1:7000 ";

// Failed attempts every `step` ms from `from` to `to`, both included.
std::vector<Event> attempts(long from, long to, long step, const std::string& reason) {
    std::vector<Event> events;
    // The step must be positive or the loop never ends. From 500 to 2500 by 1000 gives three
    // attempts: 500, 1500 and 2500.
    for (long t = from; t <= to; t += step) {
        events.push_back({t, Kind::attempt, reason});
    }
    return events;
}

// Appends the parts in the order given without sorting, so callers must pass them in time order.
std::vector<Event> join(std::vector<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The link goes down at each of `downs` and comes back 1 s later.
std::vector<Event> flaps(const std::vector<long>& downs) {
    std::vector<Event> events;
    for (long t : downs) {
        events.push_back({t, Kind::down, "read failed: End of file", 0});
        events.push_back({t + 1000, Kind::up});
    }
    return events;
}

// The lines for flaps() with the same times, as long as no line is held back. No attempt lies
// between a down and its up, hence "1.0 s" and 0 attempts.
std::vector<Expected> flapLines(const std::vector<long>& downs) {
    std::vector<Expected> lines;
    for (long t : downs) {
        lines.push_back(
            {t, kWarning, 640, kLink + "down: read failed: End of file; pending calls failed: 0"});
        lines.push_back({t + 1000, kInformation, 664,
                         kLink + "up again after 1.0 s down, connect attempts failed: 0"});
    }
    return lines;
}

// The seconds come as finished text rather than being computed, so the one-decimal format is
// checked too.
std::string stillDown(const char* after, int attempts) {
    return kLink + "still down after " + after +
           " s, connect attempts failed: " + std::to_string(attempts) +
           ", last: Connection refused";
}

std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"AwaitedStartIsSilent", {{0, Kind::upAwaited}}, {}});
    all.push_back({"UpAfterStartStoppedWaiting",
                   join({attempts(500, 2500, 1000, "Connection refused"), {{4200, Kind::up}}}),
                   {{4200, kInformation, 676, "link up after 4.2 s"}}});
    all.push_back(
        {"DownThenUpAgain",
         join({{{0, Kind::upAwaited}, {10000, Kind::down, "read failed: End of file", 3}},
               attempts(11000, 12000, 1000, "Connection refused"),
               {{12500, Kind::up}}}),
         {{10000, kWarning, 640, kLink + "down: read failed: End of file; pending calls failed: 3"},
          {12500, kInformation, 664,
           kLink + "up again after 2.5 s down, connect attempts failed: 2"}}});
    all.push_back(
        {"RemindersAtGrowingGaps",
         join({{{0, Kind::upAwaited}, {1000, Kind::down, "write failed: Broken pipe", 1}},
               attempts(2000, 500000, 1000, "Connection refused")}),
         {{1000, kWarning, 640, kLink + "down: write failed: Broken pipe; pending calls failed: 1"},
          {31000, kWarning, 652, stillDown("30.0", 30)},
          {91000, kWarning, 652, stillDown("90.0", 90)},
          {211000, kWarning, 652, stillDown("210.0", 210)},
          {451000, kWarning, 652, stillDown("450.0", 450)}}});
    all.push_back({"ReminderGapCappedAtAnHour",
                   attempts(10000, 11010000, 10000, "Connection refused"),
                   {{30000, kWarning, 652, stillDown("30.0", 3)},
                    {90000, kWarning, 652, stillDown("90.0", 9)},
                    {210000, kWarning, 652, stillDown("210.0", 21)},
                    {450000, kWarning, 652, stillDown("450.0", 45)},
                    {930000, kWarning, 652, stillDown("930.0", 93)},
                    {1890000, kWarning, 652, stillDown("1890.0", 189)},
                    {3810000, kWarning, 652, stillDown("3810.0", 381)},
                    {7410000, kWarning, 652, stillDown("7410.0", 741)},
                    {11010000, kWarning, 652, stillDown("11010.0", 1101)}}});
    all.push_back(
        {"NoReminderOnceUpAgain",
         join({{{0, Kind::upAwaited}, {1000, Kind::down, "read failed: End of file", 0}},
               attempts(2000, 20000, 1000, "Connection refused"),
               {{20500, Kind::up}},
               attempts(40000, 60000, 1000, "Connection refused")}),
         {{1000, kWarning, 640, kLink + "down: read failed: End of file; pending calls failed: 0"},
          {20500, kInformation, 664,
           kLink + "up again after 19.5 s down, connect attempts failed: 19"}}});

    // Fifteen flaps in half a minute: ten lines, then nothing, until a minute after the first.
    std::vector<long> downs;
    for (long i = 0; i < 15; ++i) {
        downs.push_back(1000 + 2000 * i);
    }
    std::vector<Expected> flapping = flapLines({1000, 3000, 5000, 7000, 9000});
    flapping.push_back({70000, kWarning, 640,
                        kLink + "down: read failed: End of file; pending calls failed: 0 (lines "
                                "left out since the last one: 20)"});
    all.push_back({"FlappingIsBounded",
                   join({{{0, Kind::upAwaited}},
                         flaps(downs),
                         {{70000, Kind::down, "read failed: End of file", 0}}}),
                   flapping});

    // The bound holds over any minute, not per calendar minute.
    std::vector<Expected> sliding = flapLines({1000, 3000, 5000, 7000, 9000});
    sliding.push_back({61000, kInformation, 664,
                       kLink + "up again after 0.0 s down, connect attempts failed: 0 (lines left "
                               "out since the last one: 1)"});
    all.push_back({"BoundOverAnyMinute",
                   join({{{0, Kind::upAwaited}},
                         flaps({1000, 3000, 5000, 7000, 9000}),
                         {{60999, Kind::down, "read failed: End of file", 0}, {61000, Kind::up}}}),
                   sliding});

    // The service behind the up link: one line when it stops answering, one when it answers
    // again; judgements that change nothing write nothing, and none while the link is down.
    const std::string kService = "sma micro service 127.0.0.1:7000 ";
    all.push_back(
        {"ServiceSilentAndBack",
         {{0, Kind::upAwaited},
          {1000, Kind::answering},
          {7000, Kind::silent, "a call got no answer within 5000 ms"},
          {8000, Kind::silent, "a call got no answer within 5000 ms"},
          {12500, Kind::answering},
          {13000, Kind::answering}},
         {{7000, kWarning, 688,
           kService + "does not answer over the link: a call got no answer within 5000 ms"},
          {12500, kInformation, 700, kService + "answers again after 5.5 s without an answer"}}});
    all.push_back(
        {"ServiceLinesNotWhileDown",
         {{0, Kind::upAwaited},
          {7000, Kind::silent, "a call got no answer within 5000 ms"},
          {8000, Kind::down, "read failed: End of file", 0},
          {8500, Kind::silent, "a call got no answer within 5000 ms"},
          {9000, Kind::up},
          {9500, Kind::answering}},
         {{7000, kWarning, 688,
           kService + "does not answer over the link: a call got no answer within 5000 ms"},
          {8000, kWarning, 640, kLink + "down: read failed: End of file; pending calls failed: 0"},
          {9000, kInformation, 664,
           kLink + "up again after 1.0 s down, connect attempts failed: 0"}}});
    std::vector<Event> swings = {{0, Kind::upAwaited}};
    std::vector<Expected> swingLines;
    for (long i = 0; i < 6; ++i) {
        swings.push_back({1000 + 2000 * i, Kind::silent, "x"});
        swings.push_back({2000 + 2000 * i, Kind::answering});
    }
    for (long i = 0; i < 5; ++i) {
        swingLines.push_back(
            {1000 + 2000 * i, kWarning, 688, kService + "does not answer over the link: x"});
        swingLines.push_back({2000 + 2000 * i, kInformation, 700,
                              kService + "answers again after 1.0 s without an answer"});
    }
    all.push_back({"ServiceLinesInTheSameBound", swings, swingLines});
    return all;
}

class LinkLogScheduleCase : public ::testing::TestWithParam<Case> {};

// Catches a line per attempt, reminders at the wrong times or with wrong counts, a silent
// recovery, a line for a start that got its link in time, a flood from a flapping link (or a
// service whose answers come and go), a suppressed count that is lost or never reset, and a
// service line that repeats, comes while the link is down, or outlives the link it was about.
TEST_P(LinkLogScheduleCase, WritesExactlyTheseLines) {
    const auto t0 = LinkLogSchedule::TimePoint() + std::chrono::hours(1000);
    LinkLogSchedule schedule("127.0.0.1:7000", t0);
    std::vector<Expected> written;
    for (const Event& e : GetParam().events) {
        const auto now = t0 + milliseconds(e.ms);
        std::optional<LinkLogLine> line;
        switch (e.kind) {
            case Kind::up:
                line = schedule.linkUp(now, false);
                break;
            case Kind::upAwaited:
                line = schedule.linkUp(now, true);
                break;
            case Kind::down:
                line = schedule.linkDown(now, e.reason, e.failed);
                break;
            case Kind::attempt:
                line = schedule.attemptFailed(now, e.reason);
                break;
            case Kind::silent:
                line = schedule.serviceAnswering(now, false, e.reason);
                break;
            case Kind::answering:
                line = schedule.serviceAnswering(now, true, "");
                break;
        }
        if (line) {
            written.push_back({e.ms, line->priority, line->line, line->text});
        }
    }
    EXPECT_EQ(GetParam().lines, written);
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LinkLogScheduleCase, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
