#include "host/mqtt/MqttSettings.h"

#include <Poco/Logger.h>

#include "host/SecretFile.h"

namespace kvz::host {

MqttSettings MqttSettings::fromOptions(const HostOptions& options, Poco::Logger& log) {
    MqttSettings settings;
    settings.uri = options.mqttUri;
    settings.caFile = options.mqttCaFile;
    settings.certFile = options.mqttCertFile;
    settings.keyFile = options.mqttKeyFile;
    settings.user = options.mqttUser;
    settings.shareGroup = options.mqttShareGroup;
    if (!settings.caFile.empty()) {
        SecretFile::checkReadable("--mqtt-ca", settings.caFile, false, log);
    }
    if (!settings.certFile.empty()) {
        // Without --mqtt-key the certificate's file holds the private key as well.
        SecretFile::checkReadable("--mqtt-cert", settings.certFile, settings.keyFile.empty(), log);
    }
    if (!settings.keyFile.empty()) {
        SecretFile::checkReadable("--mqtt-key", settings.keyFile, true, log);
    }
    if (!options.mqttPasswordFile.empty()) {
        settings.password =
            SecretFile::readPassword("--mqtt-password-file", options.mqttPasswordFile, log);
        if (!settings.tls()) {
            log.warning("mqtt password for %s goes to the broker unencrypted: use ssl://",
                        settings.uri);
        }
    }
    return settings;
}

}  // namespace kvz::host
