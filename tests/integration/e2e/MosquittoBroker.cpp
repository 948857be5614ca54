/*
 * Runs a mosquitto broker from a generated configuration file and drives it with signals and the
 * mosquitto command line clients. The constructor picks a port, writes the file and calls start(),
 * which can be called again later with the same file and port. Waiting for subscriptions works by
 * reading the broker's log on standard error, so the logging lines of the configuration are part
 * of how this code works.
 */
#include "e2e/MosquittoBroker.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/loopback_port.h"

namespace kvz::test_support {

MosquittoBroker::MosquittoBroker(const std::string& listener) : m_port(freeLoopbackPort()) {
    // mkdtemp writes the final name over the six X characters, so it needs a string it may change.
    std::string pattern = "/tmp/mrp-broker-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder for the broker");
    }
    m_folder = pattern;
    m_config = m_folder + "/mosquitto.conf";
    std::ofstream config(m_config);
    // With per-listener settings, an access option belongs to the listener named above it. The
    // anonymous line therefore has to stand between the first listener and the lines of the
    // second, or it would apply to the wrong one.
    config << (listener.empty() ? "" : "per_listener_settings true\n") << "listener " << m_port
           << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << listener << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type all\n";
    // Closing flushes the file, so the broker started next reads it whole.
    config.close();
    start();
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    // The file goes first because rmdir removes only an empty folder.
    std::remove(m_config.c_str());
    ::rmdir(m_folder.c_str());
}

void MosquittoBroker::start(std::chrono::milliseconds timeout) {
    // A broker still running would hold the port the new one needs.
    stop();
    m_process = std::make_unique<ChildProcess>(MRP_MOSQUITTO_PATH,
                                               std::vector<std::string>{"-c", m_config});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!acceptsConnections(m_port)) {
        // The empty wait only asks whether the broker has exited already, so a bad configuration
        // fails at once instead of using up the timeout.
        if (std::chrono::steady_clock::now() >= deadline || m_process->waitExit({})) {
            throw std::runtime_error("mosquitto did not start on port " + std::to_string(m_port) +
                                     "\n" + m_process->transcript());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MosquittoBroker::publish(const std::string& topic, const std::string& payload) const {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(m_port), "-t", topic};
    if (payload.empty()) {
        args.push_back("-n");
    } else {
        args.insert(args.end(), {"-m", payload});
    }
    ChildProcess client(MRP_MOSQUITTO_PUB_PATH, args);
    const auto status = client.waitExit(std::chrono::seconds(10));
    // No status means the client was still running after ten seconds, which counts as a failure
    // too.
    if (!status || *status != 0) {
        throw std::runtime_error("mosquitto_pub failed\n" + client.transcript());
    }
}

std::unique_ptr<ChildProcess> MosquittoBroker::subscriber(const std::string& topic) const {
    // A broker drops an existing client when another connects with the same id, so process id and
    // counter keep ids apart. The "$" in the pattern below stops an id ending in "-1" from
    // matching one ending in "-12". The broker must be running when this is called.
    static std::atomic<unsigned> counter{0};
    const std::string id =
        "mrp-sub-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto client = std::make_unique<ChildProcess>(
        MRP_MOSQUITTO_SUB_PATH,
        std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(m_port), "-t", topic, "-i",
                                 id});
    // The broker logs its acknowledgement; the client's own debug output is not flushed.
    if (!m_process->waitForLine(ChildProcess::Stream::err,
                                std::regex("Sending SUBACK to " + id + "$"),
                                std::chrono::seconds(10))) {
        throw std::runtime_error("mosquitto_sub did not subscribe\n" + client->transcript());
    }
    return client;
}

// The topic is matched literally: its regex characters are escaped, so "a/+/cmd" is searched as
// "a/\+/cmd". Without a running broker the result is false at once.
bool MosquittoBroker::waitForSubscription(const std::string& topic,
                                          std::chrono::milliseconds timeout) const {
    // The broker logs each topic of a SUBSCRIBE packet on a line of its own: "<time>: \t<topic>
    // (QoS n)".
    const std::regex line(
        ": \t" + std::regex_replace(topic, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        " \\(QoS [0-2]\\)$");
    return m_process && m_process->waitForLine(ChildProcess::Stream::err, line, timeout);
}

void MosquittoBroker::pause() {
    if (m_process) {
        m_process->signal(SIGSTOP);
    }
}

void MosquittoBroker::resume() {
    if (m_process) {
        m_process->signal(SIGCONT);
    }
}

void MosquittoBroker::reload() {
    if (m_process) {
        m_process->signal(SIGHUP);
    }
}

void MosquittoBroker::stop() {
    if (m_process) {
        m_process->signal(SIGCONT);  // a held broker could not act on the stop
        m_process->stop();
        // With the pointer empty, a second stop() and the signal methods do nothing, and
        // transcript() returns an empty string.
        m_process.reset();
    }
}

}  // namespace kvz::test_support
