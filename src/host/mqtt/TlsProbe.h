#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "host/mqtt/MqttSettings.h"

namespace kvz::host::TlsProbe {

// A TLS handshake of the host's own with the broker, made only to tell why a connect through Paho
// failed: Paho reports a refused connection, a broker certificate that is not trusted and one that
// does not name the host all as the same "TCP/TLS connect failure". The probe uses OpenSSL with
// what Paho is given (the trust store, the client certificate, the check of the host name) and
// closes the connection once the handshake is over. For a broker without TLS (tcp://) the probe
// is the TCP connection alone, so that a broker that is down is told of in the same words.
//
// Bounded: name lookup, connect and handshake together take at most `limit` (the lookup itself at
// most one second), and `stopping` is asked every 50 ms while waiting for the broker. Stateless;
// any thread; throws nothing but std::bad_alloc.

struct Result {
    // Whether the TCP connection was made.
    bool connected = false;
    // Empty when the handshake and the certificate checks passed (or the probe could not be
    // made); otherwise what failed, for example "Connection refused" (not connected) or "the
    // broker's certificate is not accepted: unable to get local issuer certificate".
    std::string reason;
};

Result check(const MqttSettings& settings, std::chrono::milliseconds limit,
             const std::function<bool()>& stopping);

}  // namespace kvz::host::TlsProbe
