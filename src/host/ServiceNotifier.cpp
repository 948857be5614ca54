#include "host/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace kvz::host {

void ServiceNotifier::ready() {
    if (!m_ready) {
        m_ready = true;
        ::sd_notify(0, "READY=1");
    }
}

void ServiceNotifier::stopping() {
    if (!m_stopping) {
        m_stopping = true;
        ::sd_notify(0, "STOPPING=1");
    }
}

bool ServiceNotifier::listened() const {
    return std::getenv("NOTIFY_SOCKET") != nullptr;
}

void ServiceNotifier::status(const std::string& text) {
    if (text != m_status) {
        m_status = text;
        ::sd_notify(0, ("STATUS=" + text).c_str());
    }
}

}  // namespace kvz::host
