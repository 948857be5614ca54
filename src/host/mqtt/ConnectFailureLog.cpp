#include "host/mqtt/ConnectFailureLog.h"

#include <Poco/Logger.h>
#include <mqtt/exception.h>

#include <array>
#include <chrono>
#include <utility>

#include "host/mqtt/PahoTransport.h"
#include "host/mqtt/TlsProbe.h"

namespace kvz::host {
namespace {

// How long a probe of a TLS broker may take.
constexpr std::chrono::milliseconds kProbeLimit{2000};

// The broker's refusals of a CONNECT: MQTT 3.1.1 return codes and MQTT 5 reason codes.
constexpr std::array<std::pair<int, const char*>, 9> kRefusals{{
    {1, "the broker refused the protocol version"},
    {2, "the broker refused the client identifier"},
    {3, "the broker is unavailable"},
    {4, "not authorised: bad user name or password"},
    {5, "not authorised"},
    {0x84, "the broker refused the protocol version"},
    {0x85, "the broker refused the client identifier"},
    {0x86, "not authorised: bad user name or password"},
    {0x87, "not authorised"},
}};

const char* refusal(int code) {
    for (const auto& [value, text] : kRefusals) {
        if (value == code) {
            return text;
        }
    }
    return nullptr;
}

}  // namespace

ConnectFailureLog::ConnectFailureLog(const MqttSettings& settings, Poco::Logger& log, int retryMs)
    : m_settings(settings), m_log(log), m_retryMs(retryMs) {}

std::string ConnectFailureLog::explain(const mqtt::exception& e,
                                       const std::function<bool()>& stopping) const {
    return why(e, stopping).reason;
}

ConnectFailureLog::Explanation ConnectFailureLog::why(const mqtt::exception& e,
                                                      const std::function<bool()>& stopping) const {
    if (const char* text = refusal(e.get_return_code())) {
        const bool login = std::string(text).rfind("not authorised", 0) == 0;
        if (!login) {
            return {text};
        }
        return {std::string(text) + (m_settings.user.empty() ? " (no user name given)"
                                                             : " (user " + m_settings.user + ")")};
    }
    // Paho says "TCP/TLS connect failure", "TCP connect completion failure" or "socket error" for
    // a refused connection and for a TLS session that failed alike, depending on when it failed:
    // the probe tells which, and why a tcp:// connection did not come about, in the same words.
    // (A broker that did not answer in time is not probed again.)
    if (e.get_return_code() != -1 || e.get_message() == PahoTransport::kNoAnswer) {
        return {e.what()};
    }
    const TlsProbe::Result probe = TlsProbe::check(m_settings, kProbeLimit, stopping);
    if (probe.reason.empty()) {
        return {e.what(), true};
    }
    return {(probe.connected ? "TLS handshake failed: " : "cannot connect: ") + probe.reason};
}

void ConnectFailureLog::failed(const mqtt::exception& e, const std::function<bool()>& stopping) {
    if (m_lines >= kMaxLinesPerRun) {
        return;
    }
    Explanation failure = why(e, stopping);
    const bool unexplainedBefore = std::exchange(m_unexplained, failure.unexplained);
    if (m_lines > 0 && failure.unexplained && !unexplainedBefore) {
        return;
    }
    std::string reason = std::move(failure.reason);
    if (m_lines > 0 && reason == m_lastReason) {
        return;
    }
    ++m_lines;
    const char* more =
        m_lines == kMaxLinesPerRun ? " (no more of these lines until a connect succeeds)" : "";
    m_log.warning("mqtt connect to %s failed: %s; retrying every %d ms%s", m_settings.uri, reason,
                  m_retryMs, std::string(more));
    m_lastReason = std::move(reason);
}

void ConnectFailureLog::connected() {
    m_lines = 0;
    m_unexplained = false;
    m_lastReason.clear();
}

}  // namespace kvz::host
