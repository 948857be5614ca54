#pragma once

#include <chrono>
#include <memory>

#include "host/HostOptions.h"
#include "host/ServiceNotifier.h"
#include "host/SignalWaiter.h"
#include "host/Watchdog.h"
#include "host/log/ConsoleLog.h"

namespace kvz {
class MqttClient;
class PluginBase;
class WebApiBasic;
namespace sim {
class SmaSimulator;
}
}  // namespace kvz

namespace kvz::host {

class BusReader;
class BusWriter;
class HttpFrontServer;
class PahoTransport;
class PluginLoader;
class StdoutCapture;

// The host program: loads the plugin module, starts the plugin with the host's route registry,
// MQTT client and SMA micro service address, serves HTTP, connects to the broker and reads the
// bus, until SIGINT or SIGTERM; then stops the plugin, releases it and unloads the module.
// SIGHUP, SIGUSR1 and SIGUSR2 are logged and change nothing (the host has nothing to reload).
// The service manager is told READY=1 once the host serves and STOPPING=1 when it stops, and,
// every kStatusInterval while it serves, a STATUS= line with what the plugin's health says; when
// it asks for them, WATCHDOG=1 while the HTTP server's I/O loops and worker pools make progress
// (see Watchdog). MUKVZ_HOST_STALL_HTTP_LOOP_MS, a test's hook, keeps the first I/O loop busy
// that long once the host serves, as a hung loop would.
//
// Start-up order: standard output set aside for the bus, and descriptor 1 pointed at a pipe
// whose lines are logged (StdoutCapture); the SMA micro service address (or the
// embedded simulator); the MQTT client and its transport (not yet connecting); the module and the
// plugin object with its message sender; the HTTP socket bound; plugin start (it registers routes
// and subscribes topics); then the broker connection, the HTTP server and the bus reader start.
// A plugin that installed no route has refused to start (it logs why): the host then fails to
// start instead of serving nothing but 404.
// On SIGINT or SIGTERM the stop is graceful: the host accepts no new HTTP connection, answers the
// requests in flight when their answers come (up to the call timeout), answers new requests on
// open connections 503 with "Connection: close", and lets the MQTT side publish the replies of the
// commands in flight; it exits 0 within the call timeout and 2 s.
// Shut-down runs the other way, so no route handler, MQTT callback or bus message reaches the
// plugin once it is released, and nothing of the module is left when the module is closed.
//
// Built and run on the main thread, which must not have started other threads yet (the signals
// are blocked for all threads the host starts). run() catches what start-up throws, logs it and
// returns 1; it returns 0 after a signal.
class Host {
  public:
    explicit Host(HostOptions options);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();

    int run();

  private:
    void startUp();
    Endpoint smaEndpoint();
    void startMqttClient();
    void loadPlugin();
    void checkPluginStarted();
    void startFrontEnds();
    void waitForStop();
    void stopGracefully();
    void updateStatus();
    void feedWatchdog();
    void stallForTest();

    // How often the service manager's STATUS= line is brought up to date.
    static constexpr std::chrono::seconds kStatusInterval{2};
    void shutDown();

    HostOptions m_options;
    SignalWaiter m_signals;
    ConsoleLog m_log;
    ServiceNotifier m_notifier;
    Watchdog m_watchdog;
    std::shared_ptr<BusWriter> m_busOut;
    std::unique_ptr<StdoutCapture> m_stdout;
    std::unique_ptr<sim::SmaSimulator> m_simulator;
    // Declared before everything the module fills, so it is closed after they are gone.
    std::unique_ptr<PluginLoader> m_module;
    std::shared_ptr<WebApiBasic> m_webApi;
    std::shared_ptr<MqttClient> m_mqtt;
    std::shared_ptr<PahoTransport> m_transport;
    std::shared_ptr<PluginBase> m_plugin;
    std::unique_ptr<HttpFrontServer> m_http;
    std::unique_ptr<BusReader> m_bus;
};

}  // namespace kvz::host
