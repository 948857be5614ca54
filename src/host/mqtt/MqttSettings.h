#pragma once

#include <string>
#include <utility>

#include "host/HostOptions.h"

namespace Poco {
class Logger;
}

namespace kvz::host {

// How the host reaches its MQTT broker: the address and, for TLS, the files of the CA
// certificates to trust and of a client certificate; the user name and password to log in with;
// the share group whose members the broker gives each message to one of.
// Plain data, built on the main thread at start-up and then owned by the PahoTransport. The
// password is kept here and handed to Paho only; nothing writes it to the log.
struct MqttSettings {
    std::string uri;
    // Empty: the system's CA certificates.
    std::string caFile;
    std::string certFile;
    // Empty: the private key is in certFile.
    std::string keyFile;
    // Empty: no user name and no password.
    std::string user;
    std::string password;
    // Empty: plain subscriptions, every message reaches this host.
    std::string shareGroup;

    bool tls() const { return isTlsBrokerUri(uri); }

    // An address alone: no TLS files, no login.
    static MqttSettings of(std::string uri) {
        MqttSettings settings;
        settings.uri = std::move(uri);
        return settings;
    }

    // The settings the command line asks for: reads the password file and checks that the host
    // can read the certificate files (SecretFile). Throws std::runtime_error naming the option.
    static MqttSettings fromOptions(const HostOptions& options, Poco::Logger& log);
};

}  // namespace kvz::host
