#include "host/Host.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "host/HostNameLookup.h"
#include "host/PluginLoader.h"
#include "host/ServiceStatus.h"
#include "host/bus/BusReader.h"
#include "host/bus/BusWriter.h"
#include "host/http/HttpFrontServer.h"
#include "host/log/StdoutCapture.h"
#include "host/mqtt/MqttSettings.h"
#include "host/mqtt/PahoTransport.h"
#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "kvz/PluginBase.h"
#include "kvz/WebApiBasic.h"
#include "rpc/link_times.h"

#include "sim/SmaSimulator.h"

namespace kvz::host {
namespace {

// IPv6 addresses are shown in brackets, so "ADDRESS:PORT" stays readable.
std::string showEndpoint(const Endpoint& endpoint) {
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

// The plugin takes only numeric SMA micro service addresses and refuses any other (and then
// serves no route), which is its own rule; the host hands the text on unchanged but says so first,
// with the numeric address the name resolves to.
void warnOfHostName(const Endpoint& sma, Poco::Logger& log) {
    const std::string fault = HostNameLookup::whyNotNumeric(sma.host);
    if (fault.empty()) {
        return;
    }
    if (fault != "not numeric") {
        log.warning("sma micro service address %s is %s: the plugin will refuse it", sma.host,
                    fault);
        return;
    }
    const HostNameLookup::Result found = HostNameLookup::resolve(sma.host);
    std::string hint;
    if (found.addresses.empty()) {
        hint = ", and it does not resolve: " + found.error;
    } else {
        std::string all;
        for (const auto& address : found.addresses) {
            all += (all.empty() ? "" : ", ") + showEndpoint({address, sma.port});
        }
        hint = "; it resolves to " + all + " (give --sma " +
               showEndpoint({found.addresses.front(), sma.port}) + ")";
    }
    log.warning(
        "sma micro service address %s is not numeric: the plugin takes only numeric "
        "addresses and will refuse it%s",
        sma.host, hint);
}

// Buffers of this size and above (MQTT payloads, request bodies, RPC frames) get pages of their
// own, which go back to the system when the buffer is freed. Left to itself the allocator raises
// this threshold to the largest buffer freed so far, and megabyte payloads then stay resident in
// the heap long after their commands have ended.
constexpr int kLargeBufferBytes = 1024 * 1024;

// A graceful stop waits for the answers in flight at most this long: a request whole just before
// the signal may wait its start bound for a worker and then the call timeout for its answer.
constexpr std::chrono::milliseconds kStopWait = rpc::call_timeout + std::chrono::seconds(1);

}  // namespace

Host::Host(HostOptions options)
    : m_options(std::move(options)), m_log(m_options.logLevel), m_watchdog(m_log.host()) {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
}

Host::~Host() {
    shutDown();
}

int Host::run() {
    try {
        startUp();
    } catch (const Poco::Exception& e) {
        m_log.host().fatal("mukvz-host cannot start: %s", e.displayText());
        shutDown();
        return 1;
    } catch (const std::exception& e) {
        m_log.host().fatal("mukvz-host cannot start: %s", std::string(e.what()));
        shutDown();
        return 1;
    }
    waitForStop();
    m_notifier.stopping();
    stopGracefully();
    shutDown();
    m_log.host().information("stopped");
    return 0;
}

void Host::waitForStop() {
    const std::chrono::milliseconds wake =
        m_watchdog.enabled()
            ? std::min<std::chrono::milliseconds>(kStatusInterval, m_watchdog.interval())
            : std::chrono::milliseconds(kStatusInterval);
    for (;;) {
        const int signal = m_signals.waitFor(wake);
        feedWatchdog();
        if (signal == 0) {
            updateStatus();
            continue;
        }
        if (SignalWaiter::stops(signal)) {
            m_log.host().information("signal %d: stopping", signal);
            return;
        }
        if (signal == SIGHUP) {
            m_log.host().notice("signal %d (SIGHUP): nothing to reload; going on", signal);
        } else {
            m_log.host().notice("signal %d (%s): no use for it; going on", signal,
                                std::string(SignalWaiter::name(signal)));
        }
    }
}

void Host::feedWatchdog() {
    if (m_watchdog.enabled()) {
        m_watchdog.check(m_http->stalled(std::chrono::steady_clock::now(), Watchdog::kLoopBound,
                                         Watchdog::kPoolBound));
    }
}

void Host::stallForTest() {
    const char* value = std::getenv("MUKVZ_HOST_STALL_HTTP_LOOP_MS");
    if (value == nullptr) {
        return;
    }
    const long ms = std::strtol(value, nullptr, 10);
    if (ms <= 0) {
        return;
    }
    m_log.host().warning("MUKVZ_HOST_STALL_HTTP_LOOP_MS: http I/O loop 1 stalls for %ld ms", ms);
    m_http->stallFirstLoop(std::chrono::milliseconds(ms));
}

void Host::startUp() {
    m_busOut = std::make_shared<BusWriter>(BusWriter::take(), m_log.part("Bus"));
    m_stdout = std::make_unique<StdoutCapture>(m_log.pluginOutput());
    const Endpoint sma = smaEndpoint();
    m_webApi = std::make_shared<WebApiBasic>();
    startMqttClient();
    loadPlugin();
    HttpServerSettings http;
    http.bodyBudget = m_options.httpBodyBudget;
    m_http = std::make_unique<HttpFrontServer>(m_webApi, m_options.http, m_log.part("Http"), http);
    m_plugin->start(m_webApi, m_mqtt, sma.host, sma.port);
    checkPluginStarted();
    startFrontEnds();
    m_notifier.ready();
    updateStatus();
    stallForTest();
    feedWatchdog();
}

void Host::updateStatus() {
    if (!m_notifier.listened()) {
        return;
    }
    m_notifier.status(ServiceStatus::describe(*m_webApi, m_http->address().toString()));
}

// A plugin whose start fails before its routes are installed (a host name for the SMA micro
// service, for one) logs why and returns without a route; a host that served on would answer every
// path with 404, health included.
void Host::checkPluginStarted() {
    if (m_webApi->paths().empty()) {
        throw std::runtime_error(
            "plugin installed no route: it refused to start (see its line above)");
    }
}

Endpoint Host::smaEndpoint() {
    if (m_options.sma) {
        m_log.announce().information("sma micro service at %s", showEndpoint(*m_options.sma));
        warnOfHostName(*m_options.sma, m_log.host());
        return *m_options.sma;
    }
    m_simulator = std::make_unique<sim::SmaSimulator>();
    const Endpoint embedded{"127.0.0.1", m_simulator->start("127.0.0.1", 0)};
    m_log.announce().information("sma micro service at %s (embedded simulator)",
                                 showEndpoint(embedded));
    setServiceIsEmbeddedSimulator(true);  // the plugin's health says so
    return embedded;
}

void Host::startMqttClient() {
    if (m_options.mqttUri.empty()) {
        m_log.announce().information("mqtt broker: none (the plugin gets no MQTT client)");
        return;
    }
    m_mqtt = std::make_shared<MqttClient>();
    Poco::Logger& log = m_log.part("Mqtt");
    m_transport =
        std::make_shared<PahoTransport>(MqttSettings::fromOptions(m_options, log), *m_mqtt, log);
    m_mqtt->setTransport(m_transport);
}

void Host::loadPlugin() {
    const std::string path =
        m_options.pluginPath.empty() ? PluginLoader::defaultPath() : m_options.pluginPath;
    m_module = std::make_unique<PluginLoader>(path);
    m_log.host().information("plugin %s %s (type %d) loaded from %s", m_module->name(),
                             m_module->guid(), m_module->type(), path);
    m_plugin = m_module->create();
    if (m_options.busStdin) {
        m_plugin->setMessageSender([out = m_busOut](std::string text) { out->writeLine(text); });
    }
}

void Host::startFrontEnds() {
    if (m_transport) {
        m_transport->start();
        m_log.announce().information("mqtt broker %s%s", m_options.mqttUri,
                                     m_options.mqttShareGroup.empty()
                                         ? ""
                                         : " (share group " + m_options.mqttShareGroup + ")");
    }
    m_http->start();
    const std::string http = m_http->address().toString();
    m_log.announce().information("http listening on %s", http);
    if (m_options.busStdin) {
        PluginBase* plugin = m_plugin.get();
        m_bus = std::make_unique<BusReader>(
            STDIN_FILENO, [plugin](const std::string& line) { plugin->pushMessage(line); },
            m_log.part("Bus"));
        m_bus->start();
        m_log.announce().information("bus: reading messages from standard input");
    }
    m_log.announce().information("try: curl -s -X POST -d '{}' http://%s/mukvz/mrp/mrpGetRPFileDir",
                                 http);
}

// What is in flight at the signal is answered first; shutDown() then takes everything down.
// The HTTP server answers the requests that workers have when their answers come, and every
// request that arrives from now on 503 with "Connection: close"; it accepts no new connection.
// Meanwhile the MQTT side takes no new command and publishes the replies of the commands in
// flight. Both within kStopWait, so the host exits within the call timeout and 2 s of the signal.
void Host::stopGracefully() {
    Poco::Logger& log = m_log.host();
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    if (m_http) {
        m_http->beginStop();
    }
    // The MQTT commands already taken finish and their replies go out before the plugin lets go
    // of its link, which would fail them at once; meanwhile the HTTP workers go on with theirs,
    // so both waits together stay within `until`.
    if (m_transport) {
        m_transport->drainUntil(until);  // logs what did not finish
    }
    if (m_http && !m_http->waitQuiet(until)) {
        log.warning("stopping: http requests still in flight after %d ms; closing them",
                    static_cast<int>(kStopWait.count()));
    }
    log.debug("stopping: requests in flight answered");
}

void Host::shutDown() {
    Poco::Logger& log = m_log.host();
    if (m_bus) {
        m_bus->stop();
        log.debug("stopping: bus reader stopped");
    }
    if (m_http) {
        m_http->stopAccepting();
        log.debug("stopping: http server closed");
    }
    if (m_plugin) {
        try {
            m_plugin->stop();
        } catch (const Poco::Exception& e) {
            log.error("plugin stop failed: %s", e.displayText());
        } catch (const std::exception& e) {
            log.error("plugin stop failed: %s", std::string(e.what()));
        }
        log.debug("stopping: plugin stopped");
    }
    if (m_http) {
        m_http->join();
        log.debug("stopping: http handlers done");
    }
    if (m_transport) {
        m_transport->stop();
        m_mqtt->setTransport(nullptr);
        log.debug("stopping: mqtt disconnected");
    }
    m_bus.reset();
    m_http.reset();
    m_plugin.reset();
    m_transport.reset();
    m_mqtt.reset();
    m_webApi.reset();
    if (m_module) {
        m_module.reset();
        log.debug("stopping: plugin released and module unloaded");
    }
    if (m_stdout) {
        // Nothing of the module is left to print; the lines still in the pipe are logged.
        m_stdout->stop();
        m_stdout.reset();
        log.debug("stopping: standard output read to its end");
    }
    if (m_busOut) {
        // The plugin's sender went with the plugin; what is still queued gets a short while.
        m_busOut.reset();
        log.debug("stopping: bus output closed");
    }
    if (m_simulator) {
        m_simulator.reset();
        log.debug("stopping: embedded simulator stopped");
    }
}
}  // namespace kvz::host
