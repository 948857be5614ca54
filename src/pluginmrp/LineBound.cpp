#include "pluginmrp/LineBound.h"

namespace kvz {

bool LineBound::admit(std::size_t& leftOut, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_written.empty() && now - m_written.front() >= std::chrono::minutes(1)) {
        m_written.pop_front();
    }
    if (m_written.size() >= kMaxLinesPerMinute) {
        ++m_leftOut;
        return false;
    }
    m_written.push_back(now);
    leftOut = m_leftOut;
    m_leftOut = 0;
    return true;
}

std::size_t LineBound::takeLeftOut() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t leftOut = m_leftOut;
    m_leftOut = 0;
    return leftOut;
}

std::string LineBound::note(std::size_t leftOut) {
    if (leftOut == 0) {
        return {};
    }
    return " (lines left out since the last one: " + std::to_string(leftOut) + ")";
}

}  // namespace kvz
