#pragma once

#include <functional>
#include <string>

#include "host/mqtt/MqttSettings.h"

namespace mqtt {
class exception;
}
namespace Poco {
class Logger;
}

namespace kvz::host {

// Tells in the log why connecting to the broker fails, without a line for every attempt: the
// first failure of a run of them is logged, then each failure whose reason differs from the last
// one logged, at most kMaxLinesPerRun lines until a connect succeeds.
//
// The reason is said in words: a broker that refuses the login ("not authorised", with the user
// name, never the password), a TLS handshake or certificate that fails (Paho reports that and a
// refused connection alike, so a TlsProbe tells them apart), or Paho's own text.
//
// A probe that finds nothing wrong after a failure of the same run tells nothing new: what was
// wrong may have been mended between Paho's attempt and the probe (a CA file replaced), and the
// next attempt connects. Such a failure is not logged; Paho's own text is logged only when the
// next one is unexplained too.
//
// Used by the transport's supervisor thread only; refers to settings it does not own, which must
// outlive it. Throws nothing but std::bad_alloc.
class ConnectFailureLog {
  public:
    static constexpr int kMaxLinesPerRun = 5;

    ConnectFailureLog(const MqttSettings& settings, Poco::Logger& log, int retryMs);

    // A connect attempt failed; `stopping` cuts a probe of the broker short.
    void failed(const mqtt::exception& e, const std::function<bool()>& stopping);
    // A connect attempt succeeded: the next failure starts a new run.
    void connected();

    // The reason of the last failure logged; empty after a connect succeeded.
    const std::string& lastReason() const { return m_lastReason; }

    // Why the attempt failed, in words.
    std::string explain(const mqtt::exception& e, const std::function<bool()>& stopping) const;

  private:
    struct Explanation {
        std::string reason;
        // Paho's own text after a probe of the broker that found nothing wrong.
        bool unexplained = false;
    };
    Explanation why(const mqtt::exception& e, const std::function<bool()>& stopping) const;

    const MqttSettings& m_settings;
    Poco::Logger& m_log;
    const int m_retryMs;
    std::string m_lastReason;
    int m_lines = 0;
    // Whether the last failure was unexplained and not logged.
    bool m_unexplained = false;
};

}  // namespace kvz::host
