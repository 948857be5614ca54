// The host SDK stand-in: route registry, MQTT client, plugin registry and the default JSON reply.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "kvz/Plugins.h"
#include "kvz/WebApiBasic.h"

namespace {

// The column text is the raw message and expected is the complete reply, so a case shows both
// sides of the escaping.
struct JsonDefaultCase {
    const char* name;
    int code;
    std::string text;
    std::string expected;
    // With this function the test framework prints a failing parameter by its name instead of
    // dumping the bytes of the struct.
    friend void PrintTo(const JsonDefaultCase& c, std::ostream* os) { *os << c.name; }
};

class MakeJsonDefault : public ::testing::TestWithParam<JsonDefaultCase> {};

// Catches a reply that is not compact, not in code-then-message order, or not escaped.
TEST_P(MakeJsonDefault, IsCompactEscapedAndOrdered) {
    const auto& c = GetParam();
    // The text comparison fixes spacing and member order, which a JSON parser would not notice.
    // Parsing the reply afterwards shows that the escaping reads back to the original message.
    EXPECT_EQ(c.expected, makeJsonDefault(c.code, c.text));
    Poco::JSON::Parser parser;
    auto parsed = parser.parse(makeJsonDefault(c.code, c.text)).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(c.code, parsed->getValue<int>("code"));
    EXPECT_EQ(c.text, parsed->getValue<std::string>("message"));
}

// The expected replies are raw literals, so a \n in them is a backslash and a letter. In the text
// column the same \n is a real line break that the reply has to escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeJsonDefault,
    ::testing::Values(
        JsonDefaultCase{"plain", -1, "use form-data, only POST method is allowed",
                        R"({"code":-1,"message":"use form-data, only POST method is allowed"})"},
        JsonDefaultCase{"empty", 0, "", R"({"code":0,"message":""})"},
        JsonDefaultCase{"quotes", 7, "a \"b\" \\ c", R"({"code":7,"message":"a \"b\" \\ c"})"},
        JsonDefaultCase{"control", -400, "line\nbreak\ttab",
                        R"({"code":-400,"message":"line\nbreak\ttab"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JsonTextCase {
    const char* name;
    std::string text;
    std::string expected;
    // What a JSON parser reads as the message.
    std::string read;
    friend void PrintTo(const JsonTextCase& c, std::ostream* os) { *os << c.name; }
};

class MakeJsonDefaultText : public ::testing::TestWithParam<JsonTextCase> {};

// Catches a reply that is not valid UTF-8 JSON for a message of any bytes (a client's path, an
// error text that quotes a client's body): raw bytes that are not UTF-8, a raw byte-order mark,
// a character beyond U+FFFF without its surrogate pair.
TEST_P(MakeJsonDefaultText, IsAsciiJsonWhateverTheBytes) {
    const auto& c = GetParam();
    const std::string json = makeJsonDefault(-1, c.text);
    EXPECT_EQ(c.expected, json);
    Poco::JSON::Parser parser;
    auto parsed = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(c.read, parsed->getValue<std::string>("message"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeJsonDefaultText,
    ::testing::Values(
        JsonTextCase{"Utf8", "caf\xc3\xa9", R"({"code":-1,"message":"caf\u00E9"})", "caf\xc3\xa9"},
        JsonTextCase{"ByteOrderMark", "\xef\xbb\xbf{", R"({"code":-1,"message":"\uFEFF{"})",
                     "\xef\xbb\xbf{"},
        JsonTextCase{"BeyondTheBasicPlane", "\xf0\x9f\x98\x80",
                     R"({"code":-1,"message":"\uD83D\uDE00"})", "\xf0\x9f\x98\x80"},
        JsonTextCase{"NotUtf8", "/\xc0\xae\xff", R"({"code":-1,"message":"/\\xc0\\xae\\xff"})",
                     "/\\xc0\\xae\\xff"},
        JsonTextCase{"CutShort", "a\xe2\x82", R"({"code":-1,"message":"a\\xe2\\x82"})",
                     "a\\xe2\\x82"},
        JsonTextCase{"EncodedSurrogate", "\xed\xa0\x80",
                     R"({"code":-1,"message":"\\xed\\xa0\\x80"})", "\\xed\\xa0\\x80"},
        JsonTextCase{"Overlong", "\xc1\xbf", R"({"code":-1,"message":"\\xc1\\xbf"})", "\\xc1\\xbf"},
        JsonTextCase{"Escape", "\x1b[2J", R"({"code":-1,"message":"\u001B[2J"})", "\x1b[2J"}),
    [](const auto& info) { return std::string(info.param.name); });

using RouteFn = void (*)(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                         const kvz::WebApiBasic::RouteParams&);
// The two handlers do nothing; they exist so that their addresses tell which registration is in
// force.
void routeA1(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
             const kvz::WebApiBasic::RouteParams&) {}
void routeA2(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
             const kvz::WebApiBasic::RouteParams&) {}

// Catches a registry that loses routes, matches paths loosely or keeps a replaced handler.
TEST(WebApiBasic, FindsByExactPathAndReplacesOnReregistration) {
    kvz::WebApiBasic api;
    api.apiRegist("/a", &routeA1);
    api.apiRegist("/b", &routeA1);
    api.apiRegist("/a", &routeA2);
    // Registering "/a" again adds no second path, yet it counts as a registration: three calls,
    // two paths.
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), api.paths());
    EXPECT_EQ(3u, api.registrationCount());
    auto handler = api.find("/a");
    ASSERT_TRUE(handler);
    // target() returns null unless the stored callable has exactly the type RouteFn, so this is
    // asserted before the pointer is dereferenced.
    ASSERT_NE(nullptr, handler.target<RouteFn>());
    EXPECT_EQ(&routeA2, *handler.target<RouteFn>());
    // A path that differs in case or by a trailing slash yields an empty handler, which tests as
    // false.
    EXPECT_FALSE(api.find("/A"));
    EXPECT_FALSE(api.find("/a/"));
}

// Catches an MQTT stand-in that delivers to the wrong topic, after unsubscription, or loses
// what was published.
TEST(MqttClient, DeliversToSubscribersAndRecordsPublications) {
    kvz::MqttClient client;
    std::vector<std::string> seen;
    client.Subscribe(
        [&](const Poco::JSON::Object& o, std::string topic) {
            seen.push_back(topic + ":" + o.getValue<std::string>("x"));
        },
        "t/1", 0);
    Poco::JSON::Object message;
    message.set("x", "hello");
    // The return value tells whether a subscriber was there for the topic. That separates a
    // message nobody wanted from one that reached the callback.
    EXPECT_TRUE(client.deliver("t/1", message));
    EXPECT_FALSE(client.deliver("t/2", message));
    client.Unsubscribe("t/1");
    EXPECT_FALSE(client.deliver("t/1", message));
    // The single entry proves that neither the delivery to "t/2" nor the one after Unsubscribe
    // reached the callback.
    EXPECT_EQ((std::vector<std::string>{"t/1:hello"}), seen);
    // The log marks a subscription with + and its removal with -, in call order. Deliveries leave
    // no entry.
    EXPECT_EQ((std::vector<std::string>{"+t/1", "-t/1"}), client.subscriptionLog());

    // No transport is attached here, so publishing succeeds and the message is kept in
    // publications().
    EXPECT_TRUE(client.PublishMessage("{}", "t/r", 0, 0, 1));
    auto published = client.publications();
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ("{}", published[0].message);
    EXPECT_EQ("t/r", published[0].topic);
    EXPECT_EQ(1, published[0].flags);
}

// Catches a transport that misses subscriptions made before it was attached.
TEST(MqttClient, NewTransportGetsExistingSubscriptions) {
    // One list takes the three kinds of call, so the test can check their order relative to each
    // other.
    struct Recorder : kvz::MqttTransport {
        std::vector<std::string> calls;
        void subscribe(const std::string& t, int) override { calls.push_back("sub " + t); }
        void unsubscribe(const std::string& t) override { calls.push_back("unsub " + t); }
        bool publish(const std::string& t, const std::string& p, int, bool) override {
            calls.push_back("pub " + t + " " + p);
            // Returning false makes the transport's answer differ from the true that
            // PublishMessage gives without a transport, so the test can see that it is passed on.
            return false;
        }
    };
    kvz::MqttClient client;
    // This subscription comes before setTransport on purpose: "sub early" can reach the recorder
    // only if the client replays what it already holds.
    client.Subscribe([](const Poco::JSON::Object&, std::string) {}, "early", 0);
    auto transport = std::make_shared<Recorder>();
    client.setTransport(transport);
    client.Subscribe([](const Poco::JSON::Object&, std::string) {}, "late", 0);
    EXPECT_FALSE(client.PublishMessage("m", "late", 0, 0, 1));
    client.Unsubscribe("early");
    EXPECT_EQ((std::vector<std::string>{"sub early", "sub late", "pub late m", "unsub early"}),
              transport->calls);
    // With a transport attached the message goes there and is not recorded locally, even though
    // the transport refused it.
    EXPECT_TRUE(client.publications().empty());
}

// Catches a plugin registry that does not keep, replace or drop factories by GUID.
TEST(PluginRegistry, KeepsFactoriesByGuid) {
    // The factory returns null, which is also what createPlugin gives for an unknown GUID. The
    // counter is what proves whether the factory ran.
    int made = 0;
    kvz::registerPlugin(
        [&]() -> std::shared_ptr<kvz::PluginBase> {
            ++made;
            return nullptr;
        },
        "{G}");
    EXPECT_EQ(nullptr, kvz::createPlugin("{G}"));
    EXPECT_EQ(1, made);
    // The registry is reached through free functions and shared by the process, so this exact list
    // requires that no other plugin is registered at this point.
    EXPECT_EQ((std::vector<std::string>{"{G}"}), kvz::registeredPlugins());
    kvz::unregisterPlugin("{G}");
    // Removing a GUID that was never registered must be harmless.
    kvz::unregisterPlugin("{unknown}");
    EXPECT_EQ(nullptr, kvz::createPlugin("{G}"));
    // The count is still 1, so the null above came from a missing factory and not from another run
    // of it.
    EXPECT_EQ(1, made);
    EXPECT_TRUE(kvz::registeredPlugins().empty());
}

}  // namespace
