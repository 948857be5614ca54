#include "host/ConfigCheck.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/HostNameLookup.h"
#include "host/PluginLoader.h"
#include "host/SecretFile.h"
#include "host/http/HttpFrontServer.h"
#include "host/mqtt/MqttSettings.h"
#include "kvz/WebApiBasic.h"

namespace kvz::host::ConfigCheck {
namespace {

// What the host would run with, one "name  value" line each.
using Summary = std::vector<std::pair<std::string, std::string>>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

std::unique_ptr<std::FILE, FileCloser> openPem(const std::string& option, const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        throw std::runtime_error(option + " " + path + ": cannot read it");
    }
    return file;
}

// The PEM certificates in the file, in order; throws when there is none.
std::vector<Certificate> readCertificates(const std::string& option, const std::string& path) {
    auto file = openPem(option, path);
    std::vector<Certificate> found;
    while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        found.emplace_back(certificate);
    }
    // The read after the last certificate leaves "no start line" behind.
    ERR_clear_error();
    if (found.empty()) {
        throw std::runtime_error(option + " " + path + ": holds no PEM certificate");
    }
    return found;
}

PrivateKey readKey(const std::string& option, const std::string& path) {
    auto file = openPem(option, path);
    PrivateKey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error(option + " " + path +
                                 ": holds no PEM private key (or one with a pass phrase)");
    }
    return key;
}

std::string subjectOf(X509* certificate) {
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

std::string shown(const Endpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

void checkPlugin(const HostOptions& options, Summary& summary, Poco::Logger& log) {
    const std::string path =
        options.pluginPath.empty() ? PluginLoader::defaultPath() : options.pluginPath;
    SecretFile::checkReadable("--plugin", path, false, log);
    summary.emplace_back("plugin", path);
}

void checkHttp(const HostOptions& options, Summary& summary, Poco::Logger& log) {
    // The server's own bind, with its messages; the socket is closed again at once.
    HttpFrontServer(std::make_shared<WebApiBasic>(), options.http, log, HttpServerSettings{});
    summary.emplace_back("http", shown(options.http) + " (free to listen on)");
}

void checkSma(const HostOptions& options, Summary& summary) {
    if (!options.sma) {
        summary.emplace_back("sma", "embedded simulator on 127.0.0.1, a free port");
        return;
    }
    const std::string fault = HostNameLookup::whyNotNumeric(options.sma->host);
    if (fault == "not numeric") {
        const HostNameLookup::Result found = HostNameLookup::resolve(options.sma->host);
        throw std::runtime_error(
            "--sma " + shown(*options.sma) +
            ": not numeric: the plugin takes only numeric addresses" +
            (found.addresses.empty()
                 ? ", and it does not resolve: " + found.error
                 : " (give --sma " + shown({found.addresses.front(), options.sma->port}) + ")"));
    }
    if (!fault.empty()) {
        throw std::runtime_error("--sma " + shown(*options.sma) + ": " + fault);
    }
    summary.emplace_back("sma", shown(*options.sma));
}

// "ssl://HOST:PORT/..." to HOST; empty when there is none to look up.
std::string brokerHost(const std::string& uri) {
    const auto start = uri.find("://");
    std::string rest = uri.substr(start == std::string::npos ? 0 : start + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[') {
        return rest.substr(1, rest.find(']') - 1);
    }
    return rest.substr(0, rest.rfind(':'));
}

std::string brokerNote(const std::string& uri) {
    const std::string host = brokerHost(uri);
    if (host.empty() || HostNameLookup::isNumeric(host)) {
        return "";
    }
    const HostNameLookup::Result found = HostNameLookup::resolve(host);
    if (found.addresses.empty()) {
        return " (" + host + " does not resolve now: " + found.error + "; the host will retry)";
    }
    return " (" + host + " resolves to " + found.addresses.front() + ")";
}

void checkTlsFiles(const MqttSettings& settings, Summary& summary) {
    if (!settings.caFile.empty()) {
        const auto all = readCertificates("--mqtt-ca", settings.caFile);
        summary.emplace_back(
            "mqtt-ca", settings.caFile + " (" + std::to_string(all.size()) + " certificates)");
    }
    if (settings.certFile.empty()) {
        return;
    }
    const auto chain = readCertificates("--mqtt-cert", settings.certFile);
    const bool ownKeyFile = !settings.keyFile.empty();
    const std::string keyOption = ownKeyFile ? "--mqtt-key" : "--mqtt-cert";
    const std::string keyPath = ownKeyFile ? settings.keyFile : settings.certFile;
    const PrivateKey key = readKey(keyOption, keyPath);
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
        throw std::runtime_error(keyOption + " " + keyPath +
                                 ": the private key does not belong to the certificate in " +
                                 settings.certFile);
    }
    summary.emplace_back("mqtt-cert", settings.certFile + " (" + subjectOf(chain.front().get()) +
                                          ", key in " + keyPath + ")");
}

void checkMqtt(const HostOptions& options, Summary& summary, Poco::Logger& log) {
    if (options.mqttUri.empty()) {
        summary.emplace_back("mqtt", "none");
        return;
    }
    const MqttSettings settings = MqttSettings::fromOptions(options, log);
    summary.emplace_back("mqtt", settings.uri + brokerNote(settings.uri));
    checkTlsFiles(settings, summary);
    if (!options.mqttShareGroup.empty()) {
        summary.emplace_back("mqtt-share-group", options.mqttShareGroup);
    }
    if (!settings.user.empty()) {
        summary.emplace_back("mqtt-user",
                             settings.user + (settings.password.empty()
                                                  ? " (no password)"
                                                  : ", password from " + options.mqttPasswordFile));
    }
}

const char* levelName(int level) {
    switch (level) {
        case Poco::Message::PRIO_ERROR:
            return "error";
        case Poco::Message::PRIO_WARNING:
            return "warning";
        case Poco::Message::PRIO_DEBUG:
            return "debug";
        default:
            return "information";
    }
}

Summary check(const HostOptions& options, Poco::Logger& log) {
    Summary summary;
    checkPlugin(options, summary, log);
    checkHttp(options, summary, log);
    checkSma(options, summary);
    checkMqtt(options, summary, log);
    summary.emplace_back("bus", options.busStdin ? "standard input" : "off");
    summary.emplace_back("http-body-budget",
                         std::to_string(options.httpBodyBudget / (1024u * 1024u)) + " MiB");
    summary.emplace_back("log-level", levelName(options.logLevel));
    return summary;
}

int refuse(std::ostream& err, bool journal, const std::string& problem) {
    err << (journal ? "<3>" : "") << "mukvz-host: configuration refused: " << problem << "\n";
    return 2;
}

}  // namespace

int run(const HostOptions& options, std::ostream& out, std::ostream& err, bool journal,
        Poco::Logger& log) {
    Summary summary;
    try {
        summary = check(options, log);
    } catch (const Poco::Exception& e) {
        return refuse(err, journal, e.displayText());
    } catch (const std::exception& e) {
        return refuse(err, journal, e.what());
    }
    out << "mukvz-host would run with:\n";
    for (const auto& [name, value] : summary) {
        out << "  " << name << std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') << value
            << "\n";
    }
    out << "configuration ok\n";
    return 0;
}

}  // namespace kvz::host::ConfigCheck
