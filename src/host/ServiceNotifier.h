#pragma once

namespace kvz::host {

// Tells the service manager of the host's state through sd_notify: READY=1 once the host
// listens, STOPPING=1 when it begins to stop. Each is sent at most once. Without NOTIFY_SOCKET in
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

  private:
    bool m_ready = false;
    bool m_stopping = false;
};

}  // namespace kvz::host
