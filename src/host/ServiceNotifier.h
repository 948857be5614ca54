#pragma once

#include <string>

namespace kvz::host {

// Tells the service manager of the host's state through sd_notify: READY=1 once the host
// listens, STOPPING=1 when it begins to stop, each at most once; and a STATUS= line whenever
// the host's state changes. Without NOTIFY_SOCKET in
// the environment (the host not started by a service manager that waits for it) nothing is sent.
// A notification that cannot be sent is not the host's concern and is not reported.
//
// Owned by the Host and used on its thread. Throws nothing.
class ServiceNotifier {
  public:
    ServiceNotifier() = default;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void ready();
    void stopping();
    // STATUS=<text> when the text differs from the last one sent (systemctl status shows it).
    void status(const std::string& text);
    // Whether a service manager listens (NOTIFY_SOCKET is set), so that a status is worth making.
    bool listened() const;

  private:
    bool m_ready = false;
    bool m_stopping = false;
    std::string m_status;
};

}  // namespace kvz::host
