#pragma once

#include <Poco/Message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvz::host {

// A host text and a port, as written on the command line ("HOST:PORT" or "[IPV6]:PORT").
struct Endpoint {
    std::string host;
    unsigned short port = 0;
};

// The command line of mukvz-host, parsed. Plain data: built once by parse() on the main thread
// and copied into the Host. parse() throws std::invalid_argument with a one-line reason.
struct HostOptions {
    // Empty: the plugin module beside the executable, else the installed one (PluginLoader).
    std::string pluginPath;
    Endpoint http{"127.0.0.1", 8080};
    // Absent: an embedded SMA micro service simulator on 127.0.0.1 and a free port.
    std::optional<Endpoint> sma;
    // Empty: the plugin gets a null MQTT client.
    std::string mqttUri;
    // TLS to the broker (ssl:// or mqtts:// in mqttUri): the CA certificates to trust (empty: the
    // system's), and a client certificate with its private key (empty key: in the certificate's
    // file). Paths only: the files are read when the host starts.
    std::string mqttCaFile;
    std::string mqttCertFile;
    std::string mqttKeyFile;
    // The broker's user name, and the file whose first line is its password.
    std::string mqttUser;
    std::string mqttPasswordFile;
    // Empty: the plugin's topics are subscribed plainly; else as the broker's shared subscription
    // of this group ("$share/NAME/<topic>"), so that each command reaches one host of the group.
    std::string mqttShareGroup;
    bool busStdin = false;
    // The lowest priority that is logged.
    int logLevel = Poco::Message::PRIO_INFORMATION;
    // Body bytes that the HTTP requests being received may hold together (HttpServerSettings).
    std::uint64_t httpBodyBudget = 256u * 1024u * 1024u;
    // Check the options and what they name, print what the host would run with, and exit.
    bool checkConfig = false;
    bool help = false;
    bool version = false;

    static HostOptions parse(const std::vector<std::string>& args);
    static std::string usage();
    // What standard error gets for a command line that parse() refused: the reason and the usage;
    // under the journal (`journal`), the reason at err priority and, instead of the usage, one
    // line that says where it is.
    static std::string usageError(const std::string& reason, bool journal);
};

// Splits "HOST:PORT" or "[IPV6]:PORT"; the brackets are removed. The host part is kept as text
// (a name is not resolved here). Throws std::invalid_argument.
Endpoint parseEndpoint(const std::string& text);

// "error", "warning", "information" or "debug" to its Poco::Message::Priority value. Throws
// std::invalid_argument for anything else.
int parseLogLevel(const std::string& text);

// Whether a broker address asks for TLS: "ssl://", "mqtts://" or "wss://".
bool isTlsBrokerUri(const std::string& uri);

}  // namespace kvz::host
