#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "pluginmrp/LogLines.h"

namespace kvz {

// One line for the plugin's log: its priority (a Poco::Message priority), its fixed line number and
// its text.
struct LinkLogLine {
    int priority = 0;
    int line = 0;
    std::string text;
};

// Decides what the life of the link to the SMA micro service writes to the log, and when:
// - the link goes down: one warning with the server, the reason and the calls that failed;
// - while it stays down, no line per attempt: a warning kFirstReminder after it went down, then
//   after gaps that double up to kLongestReminderGap, with the attempts made and the time down;
// - it comes back: one information line with how long it was down; the first time it comes up
//   after start only when start had stopped waiting for it ("link up after N s");
// - the link is up but the service stopped answering: one warning with why it is judged so; when
//   it answers again, one information line with how long it did not (neither while the link is
//   down: the link's own lines tell that);
// - however the link flaps, at most kMaxLinesPerMinute lines in any minute; the next line that is
//   written says how many were left out.
// The clock is the caller's: every event comes with the time it happened, so the schedule can be
// driven without waiting.
//
// Threads: one at a time (the plugin feeds it from the RPC client's I/O thread, and from the
// threads that judge the service's answers, under the LinkWatch's lock). Owned by the LinkWatch of
// one RPC client. Throws only std::bad_alloc.
class LinkLogSchedule {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr std::chrono::seconds kFirstReminder{30};
    static constexpr std::chrono::seconds kLongestReminderGap{3600};
    static constexpr std::size_t kMaxLinesPerMinute = 10;

    // The line numbers of the link's lines, from the plugin's table of fixed ones.
    static constexpr int kDownLine = LogLines::kLinkDown;
    static constexpr int kStillDownLine = LogLines::kLinkStillDown;
    static constexpr int kUpAgainLine = LogLines::kLinkUpAgain;
    static constexpr int kFirstUpLine = LogLines::kLinkFirstUp;
    static constexpr int kSilentLine = LogLines::kServiceSilent;
    static constexpr int kAnsweringLine = LogLines::kServiceAnswering;

    // `server` as the lines name it ("127.0.0.1:7000"); `started`: when the client was made, the
    // link down from then on until it first comes up.
    LinkLogSchedule(std::string server, TimePoint started);

    // `awaited`: start was still waiting for the link (and says so itself).
    std::optional<LinkLogLine> linkUp(TimePoint now, bool awaited);
    std::optional<LinkLogLine> linkDown(TimePoint now, const std::string& reason,
                                        std::size_t failedCalls);
    std::optional<LinkLogLine> attemptFailed(TimePoint now, const std::string& reason);
    // Whether the service behind the up link answers, as judged at `now`; `why` says what showed
    // that it does not. Only a change makes a line.
    std::optional<LinkLogLine> serviceAnswering(TimePoint now, bool answering,
                                                const std::string& why);

    // Whether the last line on the service said that it does not answer.
    bool silent() const { return m_silent; }

  private:
    void enterDown(TimePoint since);
    std::optional<LinkLogLine> admit(TimePoint now, int priority, int line, std::string text);

    std::string m_server;
    TimePoint m_started;
    bool m_everUp = false;
    bool m_up = false;
    // Whether the silent line was the last word on the service, and since when.
    bool m_silent = false;
    TimePoint m_silentSince;

    // While down: since when, the attempts that failed since, the last one's reason, and when the
    // next reminder is due.
    TimePoint m_downSince;
    std::size_t m_attempts = 0;
    std::string m_lastError;
    TimePoint m_nextReminder;
    Clock::duration m_reminderGap{};

    // The times of the lines written in the last minute, oldest first (at most the bound), and the
    // lines left out since the last one written.
    std::deque<TimePoint> m_written;
    std::size_t m_suppressed = 0;
};

}  // namespace kvz
