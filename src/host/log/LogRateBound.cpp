#include "host/log/LogRateBound.h"

namespace kvz::host {
namespace {

constexpr std::chrono::seconds kMinute{60};

}  // namespace

LogRateBound::Admission LogRateBound::admit(TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!hasRoom(now)) {
        ++m_leftOut;
        return {};
    }
    m_written.push_back(now);
    Admission admission{true, m_leftOut};
    m_leftOut = 0;
    return admission;
}

std::size_t LogRateBound::admitSummary(TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_leftOut == 0 || !hasRoom(now)) {
        return 0;
    }
    m_written.push_back(now);
    const std::size_t leftOut = m_leftOut;
    m_leftOut = 0;
    return leftOut;
}

std::size_t LogRateBound::takeLeftOut() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t leftOut = m_leftOut;
    m_leftOut = 0;
    return leftOut;
}

std::string LogRateBound::leftOutNote(std::size_t leftOut) {
    if (leftOut == 0) {
        return {};
    }
    return " (lines left out since the last one: " + std::to_string(leftOut) + ")";
}

// Forgets the lines older than a minute; whether one more fits. Called with the mutex held.
bool LogRateBound::hasRoom(TimePoint now) {
    while (!m_written.empty() && now - m_written.front() >= kMinute) {
        m_written.pop_front();
    }
    return m_written.size() < kMaxLinesPerMinute;
}

}  // namespace kvz::host
