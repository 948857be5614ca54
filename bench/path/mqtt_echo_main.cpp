// path-mqtt-echo BROKER_URI TOPIC: the MQTT floor. A bare client that answers each command of
// type "request" on TOPIC by publishing it back on TOPIC with type "response", straight from the
// client library's callback thread. Runs until SIGINT/SIGTERM.
#include <mqtt/async_client.h>

#include <unistd.h>
#include <cstdio>
#include <string>

#include "PathTools.h"

namespace {

const std::string kRequest = "\"type\":\"request\"";
const std::string kResponse = "\"type\":\"response\"";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: path-mqtt-echo BROKER_URI TOPIC\n");
        return 2;
    }
    const sigset_t signals = kvz::bench::blockStopSignals();
    const std::string topic = argv[2];
    mqtt::async_client client(argv[1], "path-mqtt-echo-" + std::to_string(::getpid()),
                              mqtt::create_options(MQTTVERSION_3_1_1));
    client.set_message_callback([&client, &topic](mqtt::const_message_ptr message) {
        std::string payload = message->to_string();
        const std::size_t at = payload.find(kRequest);
        if (at == std::string::npos) {
            return;
        }
        payload.replace(at, kRequest.size(), kResponse);
        client.publish(topic, payload.data(), payload.size(), 0, false);
    });
    client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    client.subscribe(topic, 0)->wait();
    std::printf("ready\n");
    std::fflush(stdout);
    kvz::bench::waitForStop(signals);
    client.disconnect()->wait();
    return 0;
}
