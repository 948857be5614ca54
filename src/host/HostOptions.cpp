#include "host/HostOptions.h"

#include <Poco/Message.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace kvz::host {
namespace {

// Accepts one to five digits up to 65535, so 0 passes and "70000" is refused by the second test.
// `whole` is the full endpoint text and serves only the error message.
unsigned short parsePort(const std::string& text, const std::string& whole) {
    // The length limit comes before std::stoul, which would throw std::out_of_range on a very long
    // number. The lambda takes unsigned char because std::isdigit is undefined for negative
    // values.
    const bool digits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || std::stoul(text) > 65535) {
        throw std::invalid_argument("not a port number in '" + whole + "'");
    }
    return static_cast<unsigned short>(std::stoul(text));
}

// For "[::1]:8080" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the port
// text starts at 6. "[]:80" has it at 1 and is refused as an empty address. What stands between
// the brackets is not checked.
Endpoint parseBracketed(const std::string& text) {
    const auto close = text.find("]:");
    if (close == std::string::npos || close == 1) {
        throw std::invalid_argument("expected [ADDRESS]:PORT, got '" + text + "'");
    }
    return {text.substr(1, close - 1), parsePort(text.substr(close + 2), text)};
}

// Takes the value of an option that needs one, from "--name=value" or the next argument. An empty
// value, or a next argument that is itself an option, means the value is missing.
std::string takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                      const std::optional<std::string>& inline_value) {
    std::string value;
    // An inline value may itself start with "--", as in "--plugin=--x"; the separate form refuses
    // that. Only "--" is tested, so a following "-h" is taken as the value.
    if (inline_value) {
        value = *inline_value;
    } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        // Moves the caller's loop index onto the value, so that parse() does not read it again as
        // an option.
        value = args[++i];
    }
    // Since "--mqtt=" ends here too, an empty string in the options means that the option was not
    // given, which checkMqttOptions() relies on.
    if (value.empty()) {
        throw std::invalid_argument(name + " needs a value");
    }
    return value;
}

// "--http-body-budget MIB": whole mebibytes from 1 to 65536.
std::uint64_t parseBudget(const std::string& text) {
    const bool digits =
        !text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || std::stoul(text) == 0 || std::stoul(text) > 65536) {
        throw std::invalid_argument("--http-body-budget takes MiB from 1 to 65536, not '" + text +
                                    "'");
    }
    // Widened before multiplying: 65536 MiB is 68719476736 bytes, more than 32 bits hold.
    return static_cast<std::uint64_t>(std::stoul(text)) * 1024u * 1024u;
}

// Options that make no sense together are refused, so that a typing mistake does not quietly turn
// into a broker connection without TLS or without the password that was meant for it.
void checkMqttOptions(const HostOptions& options) {
    const std::pair<const char*, const std::string*> dependent[] = {
        {"--mqtt-ca", &options.mqttCaFile},
        {"--mqtt-cert", &options.mqttCertFile},
        {"--mqtt-key", &options.mqttKeyFile},
        {"--mqtt-user", &options.mqttUser},
        {"--mqtt-password-file", &options.mqttPasswordFile},
        {"--mqtt-share-group", &options.mqttShareGroup},
    };
    for (const auto& [name, value] : dependent) {
        if (!value->empty() && options.mqttUri.empty()) {
            throw std::invalid_argument(std::string(name) + " needs --mqtt");
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!dependent[i].second->empty() && !isTlsBrokerUri(options.mqttUri)) {
            throw std::invalid_argument(std::string(dependent[i].first) +
                                        " needs a TLS broker address (ssl://HOST:PORT), not '" +
                                        options.mqttUri + "'");
        }
    }
    if (!options.mqttKeyFile.empty() && options.mqttCertFile.empty()) {
        throw std::invalid_argument("--mqtt-key needs --mqtt-cert");
    }
    if (!options.mqttPasswordFile.empty() && options.mqttUser.empty()) {
        throw std::invalid_argument("--mqtt-password-file needs --mqtt-user");
    }
}

// The broker address schemes that the MQTT client takes; anything else would be refused only when
// the host connects, as an MQTT error that a retry does not mend.
constexpr const char* kBrokerSchemes[] = {"tcp://",   "mqtt://", "ssl://",
                                          "mqtts://", "ws://",   "wss://"};

std::string checkBrokerUri(const std::string& uri) {
    for (const char* scheme : kBrokerSchemes) {
        if (uri.rfind(scheme, 0) == 0 && uri.size() > std::string(scheme).size()) {
            return uri;
        }
    }
    throw std::invalid_argument(
        "--mqtt takes tcp://HOST:PORT or ssl://HOST:PORT (also mqtt://, mqtts://, ws://, wss://), "
        "not '" +
        uri + "'");
}

// A share group's name is one topic level: no level separator, no wildcard.
std::string parseShareGroup(const std::string& text) {
    if (text.find_first_of("/+#") != std::string::npos) {
        throw std::invalid_argument(
            "--mqtt-share-group takes a name without '/', '+' or '#', not '" + text + "'");
    }
    return text;
}

}  // namespace

bool isTlsBrokerUri(const std::string& uri) {
    for (const char* scheme : {"ssl://", "mqtts://", "wss://"}) {
        if (uri.rfind(scheme, 0) == 0) {
            return true;
        }
    }
    return false;
}

Endpoint parseEndpoint(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        return parseBracketed(text);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument("expected ADDRESS:PORT, got '" + text + "'");
    }
    const std::string host = text.substr(0, colon);
    // In "::1:80" the last colon leaves "::1" as host. Such text could also be an address without
    // a port, so brackets are required.
    if (host.find(':') != std::string::npos) {
        throw std::invalid_argument("an IPv6 address is written [ADDRESS]:PORT, got '" + text +
                                    "'");
    }
    return {host, parsePort(text.substr(colon + 1), text)};
}

// Names must match exactly, in lower case; anything else throws, so a mistyped level never falls
// back to a default.
int parseLogLevel(const std::string& text) {
    static const std::array<std::pair<const char*, int>, 4> levels{{
        {"error", Poco::Message::PRIO_ERROR},
        {"warning", Poco::Message::PRIO_WARNING},
        {"information", Poco::Message::PRIO_INFORMATION},
        {"debug", Poco::Message::PRIO_DEBUG},
    }};
    for (const auto& [name, level] : levels) {
        if (text == name) {
            return level;
        }
    }
    throw std::invalid_argument("unknown log level '" + text + "'");
}

HostOptions HostOptions::parse(const std::vector<std::string>& args) {
    HostOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--plugin") {
            options.pluginPath = takeValue(args, i, name, inline_value);
        } else if (name == "--http") {
            options.http = parseEndpoint(takeValue(args, i, name, inline_value));
        } else if (name == "--sma") {
            options.sma = parseEndpoint(takeValue(args, i, name, inline_value));
        } else if (name == "--mqtt") {
            options.mqttUri = checkBrokerUri(takeValue(args, i, name, inline_value));
        } else if (name == "--mqtt-ca") {
            options.mqttCaFile = takeValue(args, i, name, inline_value);
        } else if (name == "--mqtt-cert") {
            options.mqttCertFile = takeValue(args, i, name, inline_value);
        } else if (name == "--mqtt-key") {
            options.mqttKeyFile = takeValue(args, i, name, inline_value);
        } else if (name == "--mqtt-user") {
            options.mqttUser = takeValue(args, i, name, inline_value);
        } else if (name == "--mqtt-password-file") {
            options.mqttPasswordFile = takeValue(args, i, name, inline_value);
        } else if (name == "--mqtt-share-group") {
            options.mqttShareGroup = parseShareGroup(takeValue(args, i, name, inline_value));
        } else if (name == "--http-body-budget") {
            options.httpBodyBudget = parseBudget(takeValue(args, i, name, inline_value));
        } else if (name == "--log-level") {
            options.logLevel = parseLogLevel(takeValue(args, i, name, inline_value));
        } else if (name == "--mqtt-password") {
            // Not echoed: the value would be the password itself.
            throw std::invalid_argument(
                "the broker password is not taken on the command line, where every user can read "
                "it: give --mqtt-password-file FILE");
        } else if (name == "--check-config" && !inline_value) {
            options.checkConfig = true;
        } else if (name == "--bus-stdin" && !inline_value) {
            options.busStdin = true;
        } else if ((name == "--help" || name == "-h") && !inline_value) {
            options.help = true;
        } else if (name == "--version" && !inline_value) {
            options.version = true;
        } else {
            throw std::invalid_argument("unknown argument '" + args[i] + "'");
        }
    }
    checkMqttOptions(options);
    return options;
}

std::string HostOptions::usage() {
    return "usage: mukvz-host [--plugin PATH] [--http HOST:PORT] [--sma ADDRESS:PORT]\n"
           "                  [--mqtt tcp://HOST:PORT | ssl://HOST:PORT [--mqtt-ca FILE]\n"
           "                   [--mqtt-cert FILE [--mqtt-key FILE]]]\n"
           "                  [--mqtt-user NAME [--mqtt-password-file FILE]]\n"
           "                  [--mqtt-share-group NAME]\n"
           "                  [--bus-stdin] [--http-body-budget MIB]\n"
           "                  [--log-level error|warning|information|debug]\n"
           "       mukvz-host --check-config [options]\n"
           "       mukvz-host --help | --version\n"
           "  --plugin     the plugin module to load (default: libpluginmrp.so beside this\n"
           "               program, else the installed one)\n"
           "  --http       where the HTTP server listens (default 127.0.0.1:8080; port 0 picks "
           "one)\n"
           "  --sma        the SMA micro service, [ADDRESS]:PORT for IPv6 (default: an embedded\n"
           "               simulator on 127.0.0.1 and a free port)\n"
           "  --mqtt       the MQTT broker (default: none); ssl://HOST:PORT for TLS, which checks\n"
           "               the broker's certificate and that it names HOST\n"
           "  --mqtt-ca    PEM file of the CA certificates to trust for ssl:// (default: the\n"
           "               system's)\n"
           "  --mqtt-cert  PEM file of a client certificate for ssl://\n"
           "  --mqtt-key   PEM file of the client certificate's private key (default: in the\n"
           "               --mqtt-cert file); not readable by other users\n"
           "  --mqtt-user  the user name given to the broker\n"
           "  --mqtt-password-file  file whose first line is the broker password; not readable\n"
           "               by other users\n"
           "  --mqtt-share-group  subscribe the plugin's topics as the broker's shared\n"
           "               subscription of this group ($share/NAME/...): each command reaches one\n"
           "               host of the group\n"
           "  --bus-stdin  each line of standard input is one host-bus message; the plugin's bus\n"
           "               replies are printed to standard output, one per line\n"
           "  --http-body-budget  MiB that the HTTP request bodies being received may hold\n"
           "               together (default 256); a body beyond it is answered 503\n"
           "  --log-level  the lowest priority logged to standard error (default information)\n"
           "  --check-config  read the options and the files they name, check that the addresses\n"
           "               can be used, print what the host would run with and exit 0; or name\n"
           "               the first problem and exit 2\n"
           "  --help       print this text and exit\n"
           "  --version    print the program's version and exit\n";
}

std::string HostOptions::usageError(const std::string& reason, bool journal) {
    if (!journal) {
        return "mukvz-host: " + reason + "\n" + usage();
    }
    return "<3>mukvz-host: " + reason + "\n" +
           "<6>mukvz-host: mukvz-host --help shows the options\n";
}

}  // namespace kvz::host
