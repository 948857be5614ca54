#include "abuse/ResidentPeak.h"

#include "abuse/AbuseLimits.h"
#include "soak/ProcessProbe.h"

namespace kvz::abuse {

ResidentPeak::ResidentPeak(pid_t pid) : m_pid(pid) {}

ResidentPeak::~ResidentPeak() {
    stop();
}

void ResidentPeak::start() {
    sample();
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, kPeakSampleEvery, [this] { return m_stopping; })) {
            sample();
        }
    });
}

void ResidentPeak::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
        sample();
    }
}

void ResidentPeak::sample() {
    const std::uint64_t rss = soak::ProcessProbe::residentBytes(m_pid);
    std::uint64_t seen = m_peak.load();
    while (rss > seen && !m_peak.compare_exchange_weak(seen, rss)) {
    }
}

}  // namespace kvz::abuse
