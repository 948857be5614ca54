#include "pluginmrp/LinkLogSchedule.h"

#include <Poco/Format.h>
#include <Poco/Message.h>

#include <algorithm>
#include <utility>

namespace kvz {
namespace {

// A line exactly this old no longer counts against the limit.
constexpr std::chrono::seconds kMinute{60};

// A duration as seconds with one decimal: "2.5".
std::string seconds(LinkLogSchedule::Clock::duration d) {
    return Poco::format("%.1f", std::chrono::duration<double>(d).count());
}

}  // namespace

LinkLogSchedule::LinkLogSchedule(std::string server, TimePoint started)
    : m_server(std::move(server)), m_started(started) {
    enterDown(started);
}

// Leaves the down time and the attempt count alone, since the "up again" text still needs them;
// the next enterDown resets them.
std::optional<LinkLogLine> LinkLogSchedule::linkUp(TimePoint now, bool awaited) {
    const bool first = !m_everUp;
    m_everUp = true;
    m_up = true;
    if (first) {
        if (awaited) {
            return std::nullopt;
        }
        return admit(now, Poco::Message::PRIO_INFORMATION, kFirstUpLine,
                     Poco::format("link up after %s s", seconds(now - m_started)));
    }
    return admit(now, Poco::Message::PRIO_INFORMATION, kUpAgainLine,
                 Poco::format("link to sma micro service %s up again after %s s down, connect "
                              "attempts failed: %z",
                              m_server, seconds(now - m_downSince), m_attempts));
}

std::optional<LinkLogLine> LinkLogSchedule::linkDown(TimePoint now, const std::string& reason,
                                                     std::size_t failedCalls) {
    m_up = false;
    m_silent = false;  // the link's own lines take over
    enterDown(now);
    return admit(now, Poco::Message::PRIO_WARNING, kDownLine,
                 Poco::format("link to sma micro service %s down: %s; pending calls failed: %z",
                              m_server, reason, failedCalls));
}

std::optional<LinkLogLine> LinkLogSchedule::attemptFailed(TimePoint now,
                                                          const std::string& reason) {
    ++m_attempts;
    m_lastError = reason;
    // The attempt is already counted here, so the next line written about this outage includes the
    // silent ones.
    if (m_up || now < m_nextReminder) {
        return std::nullopt;
    }
    // The gap doubles before use: after the reminder at 30 s the next is due 60 s later, then 120
    // s, and so on; 1920 s would double to 3840 s and is cut to 3600 s. It counts from this
    // attempt, not from the time the reminder was due.
    m_reminderGap = std::min<Clock::duration>(2 * m_reminderGap, kLongestReminderGap);
    m_nextReminder = now + m_reminderGap;
    return admit(now, Poco::Message::PRIO_WARNING, kStillDownLine,
                 Poco::format("link to sma micro service %s still down after %s s, connect "
                              "attempts failed: %z, last: %s",
                              m_server, seconds(now - m_downSince), m_attempts, m_lastError));
}

std::optional<LinkLogLine> LinkLogSchedule::serviceAnswering(TimePoint now, bool answering,
                                                             const std::string& why) {
    if (!m_up || answering == !m_silent) {
        return std::nullopt;
    }
    m_silent = !answering;
    if (m_silent) {
        m_silentSince = now;
        return admit(
            now, Poco::Message::PRIO_WARNING, kSilentLine,
            Poco::format("sma micro service %s does not answer over the link: %s", m_server, why));
    }
    return admit(now, Poco::Message::PRIO_INFORMATION, kAnsweringLine,
                 Poco::format("sma micro service %s answers again after %s s without an answer",
                              m_server, seconds(now - m_silentSince)));
}

void LinkLogSchedule::enterDown(TimePoint since) {
    m_downSince = since;
    m_attempts = 0;
    m_lastError.clear();
    m_reminderGap = kFirstReminder;
    m_nextReminder = since + kFirstReminder;
}

// Writes the line unless kMaxLinesPerMinute lines were written in the minute before `now`.
std::optional<LinkLogLine> LinkLogSchedule::admit(TimePoint now, int priority, int line,
                                                  std::string text) {
    while (!m_written.empty() && now - m_written.front() >= kMinute) {
        m_written.pop_front();
    }
    // With ten lines written at seconds 0 to 9, one at second 30 is dropped; at second 60 the
    // oldest expires, and the next line reports 1 left out. Dropped lines are not added to
    // m_written.
    if (m_written.size() >= kMaxLinesPerMinute) {
        ++m_suppressed;
        return std::nullopt;
    }
    m_written.push_back(now);
    if (m_suppressed > 0) {
        text += Poco::format(" (lines left out since the last one: %z)", m_suppressed);
        m_suppressed = 0;
    }
    return LinkLogLine{priority, line, std::move(text)};
}

}  // namespace kvz
