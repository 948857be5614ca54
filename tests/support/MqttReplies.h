#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvz/MqttClient.h"

namespace kvz::test_support {

// The replies of the plugin's MQTT command channel as the stand-in MQTT client records them (it
// records publications while it has no transport), and the two command topics they are published
// on. Header-only, for tests; every member may be called from any thread.
class MqttReplies {
  public:
    // The command topics of the two client applications, with the plugin's GUID without braces.
    static inline const std::string kTopic1 =
        "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";
    static inline const std::string kTopic2 =
        "/mukvz/mrp/C5E96E6B-8087-4F06-944F-025A84F27DE4/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";

    // Whether the client holds exactly one publication, the reply text on the command's topic,
    // published the way every reply is: QoS 0, not retained, flags 1.
    static ::testing::AssertionResult onlyReply(const MqttClient& mqtt, const std::string& topic,
                                                const std::string& reply) {
        const std::vector<MqttClient::Publication> published = mqtt.publications();
        if (published.size() != 1) {
            return ::testing::AssertionFailure()
                   << published.size() << " publications instead of one reply";
        }
        const MqttClient::Publication& p = published[0];
        if (p.message != reply || p.topic != topic || p.qos != 0 || p.retained != 0 ||
            p.flags != 1) {
            return ::testing::AssertionFailure()
                   << "published " << p.message << " on " << p.topic << " (qos " << p.qos
                   << ", retained " << p.retained << ", flags " << p.flags << "), expected "
                   << reply << " on " << topic << " (qos 0, retained 0, flags 1)";
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace kvz::test_support
