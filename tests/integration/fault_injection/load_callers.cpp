#include "fault_injection/load_callers.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <cstring>
#include <future>
#include <random>
#include <stdexcept>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "operations/Operations.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/link_times.h"
#include "support/FakeHttp.h"

namespace kvz::test_support {
namespace {

using rpc::call_timeout;
constexpr std::size_t max_violations = 20;

const std::vector<std::string>& operations = kvz::Operations::names();

const std::string command_topic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";

// MQTT replies are published on the thread that delivered the command, so each caller finds its
// own reply here.
thread_local std::vector<std::string> published_here;

// The host's broker connection, as far as replies go: keeps each publication for the thread that
// made it.
class thread_reply_transport : public MqttTransport {
  public:
    void subscribe(const std::string&, int) override {}
    void unsubscribe(const std::string&) override {}
    // Keeps only the payload and needs no lock, because the list belongs to the publishing thread.
    // A reply published on another thread would land in that thread's list, and call_mqtt() would
    // count none.
    bool publish(const std::string&, const std::string& payload, int, bool) override {
        published_here.push_back(payload);
        return true;
    }
};

// Throws on text that is not JSON or whose top level is not an object. Both uses run inside
// judge(), so such a reply ends as a violation instead of ending the thread.
Poco::JSON::Object::Ptr parse_object(const std::string& text) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

bool is_broken_promise(const std::future_error& e) {
#if defined(__SANITIZE_THREAD__)
    // The exception object is shared with the client's I/O thread, which may release it inside the
    // uninstrumented C++ runtime; ThreadSanitizer would take reading it here for a race.
    (void)e;
    return true;
#else
    return e.code() == std::future_errc::broken_promise;
#endif
}

}  // namespace

// What one caller thread keeps: its counters, read by tally() under the lock.
struct load_callers::caller_state {
    std::size_t index = 0;
    // Touched by the owning caller thread alone, so it needs no lock; the mutex guards only the
    // counts, which tally() reads from outside.
    std::uint64_t serial = 0;
    std::mutex mutex;
    totals counts;
};

load_callers::load_callers(PluginMissionReplay& p, WebApiBasic& r, MqttClient& m,
                           std::chrono::milliseconds s, std::chrono::milliseconds rec)
    : plugin(p), routes(r), mqtt(m), slack(s), recovery(rec) {
    // Must be in place before the first command is delivered, since call_mqtt() can see only
    // replies that pass through this transport.
    mqtt.setTransport(std::make_shared<thread_reply_transport>());
}

load_callers::~load_callers() {
    stop();
}

// All states exist before the first thread starts: run() indexes the vector without a lock, and a
// push_back at that time could move its storage.
void load_callers::start(std::size_t count, std::uint32_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
        states.push_back(std::make_unique<caller_state>());
        states.back()->index = i;
    }
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([this, i, seed] { run(i, seed + static_cast<std::uint32_t>(i)); });
    }
}

void load_callers::heal() {
    healed_at.store(clock::now().time_since_epoch().count());
}

// A caller looks at the flag only between calls, so joining can last as long as a call in
// progress. Clearing the list makes a second stop(), such as the destructor's, do nothing.
void load_callers::stop() {
    stopping.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    threads.clear();
}

// One thread in eight calls through MQTT, one through the bus, the others through HTTP; each
// pauses up to a millisecond between calls, as a real client would.
void load_callers::run(std::size_t index, std::uint32_t seed) {
    caller_state& state = *states[index];
    std::mt19937 random(seed);
    while (!stopping.load()) {
        // With 32 callers, indexes 1, 9, 17 and 25 use the bus, 0, 8, 16 and 24 use MQTT, and the
        // other 24 use HTTP. The bus message has a fixed api, so its "op" is fixed too; the test's
        // server compares "op" with the function id it received.
        const bool bus = index % 8 == 1;
        const std::string op =
            bus ? kvz::Operations::kAddRecord : operations[random() % operations.size()];
        const std::string request = "{\"caller\":" + std::to_string(index) + ",\"op\":\"" + op +
                                    "\",\"seq\":" + std::to_string(++state.serial) + "}";
        outcome result;
        if (index % 8 == 0) {
            result = call_mqtt(state, op, request);
        } else if (bus) {
            result = call_bus(state, request);
        } else {
            result = call_http(state, op, request);
        }
        const auto pause = std::chrono::microseconds(random() % 1000);
        // After a failure the pause is five times as long, up to about 5 ms, so calls that fail at
        // once do not turn into a busy loop.
        std::this_thread::sleep_for(result == outcome::answered ? pause : pause * 5);
    }
}

load_callers::outcome load_callers::call_http(caller_state& state, const std::string& op,
                                              const std::string& request) {
    return judge(state, [&]() -> std::string {
        kvz::test_support::FakeRequest http_request("POST", request);
        kvz::test_support::FakeResponse http_response;
        routes.dispatch("/mukvz/mrp/" + op, http_request, http_response);
        // Compared byte for byte, so key order and spacing count as well as the values.
        return http_response.body() == request
                   ? ""
                   : "an HTTP call got another answer: " + http_response.body();
    });
}

// The command's message is the request itself, so the reply's message is the request with the
// mission id added as "plan-id".
load_callers::outcome load_callers::call_mqtt(caller_state& state, const std::string& op,
                                              const std::string& request) {
    return judge(state, [&]() -> std::string {
        const std::string mission =
            std::to_string(state.index) + "-" + std::to_string(state.serial);
        Poco::JSON::Object command;
        command.set("api", op);
        command.set("type", "request");
        command.set("mission_id", mission);
        command.set("message", parse_object(request));
        // Drops what an earlier call on this thread left behind, so that a size of exactly 1 below
        // means one reply to this command.
        published_here.clear();
        mqtt.deliver(command_topic, command);
        if (published_here.size() != 1) {
            return "an MQTT request was answered " + std::to_string(published_here.size()) +
                   " times";
        }
        const Poco::JSON::Object::Ptr message =
            parse_object(published_here[0])->getObject("message");
        // The null test comes first because getObject() gives null when "message" is absent.
        // Caller 8's third call expects plan-id "8-3", seq 3 and caller 8; a missing field throws
        // and becomes a violation through judge().
        const bool own = message && message->getValue<std::string>("plan-id") == mission &&
                         message->getValue<std::uint64_t>("seq") == state.serial &&
                         message->getValue<std::size_t>("caller") == state.index;
        return own ? "" : "an MQTT call got another answer: " + published_here[0];
    });
}

load_callers::outcome load_callers::call_bus(caller_state& state, const std::string& request) {
    return judge(state, [&]() -> std::string {
        plugin.pushMessage(R"({"guid":"{LOAD}","api":"mrpAddRPRecord","msg_id":"m","seq":"s",)"
                           R"("to":[],"data":)" +
                           request + "}");
        // Reaching this line means only that pushMessage() returned without throwing; the reply's
        // content is not compared here.
        return "";
    });
}

// Runs one call and sorts its end into the specified outcomes; anything else is a violation.
template <typename Call>
load_callers::outcome load_callers::judge(caller_state& state, Call call) {
    const auto started = clock::now();
    outcome result = outcome::other_failure;
    std::string what;
    try {
        what = call();
        // Set only once the call has returned. A wrong answer therefore still counts as answered,
        // and its text makes it a violation.
        result = outcome::answered;
    } catch (const std::future_error& e) {
        result = outcome::broken;
        what = is_broken_promise(e) ? "" : "a call failed with another future_error";
    } catch (const std::out_of_range& e) {
        result = outcome::timed_out;
        what = std::strcmp(e.what(), "timeout or deferred") == 0 ? "" : e.what();
    } catch (const std::invalid_argument& e) {
        what = std::strcmp(e.what(), "unpack failed: Args not match!") == 0 ? "" : e.what();
    } catch (const std::logic_error& e) {
        what = *e.what() == '\0' ? "" : std::string("logic_error: ") + e.what();
    } catch (const std::exception& e) {
        what = std::string("unexpected exception: ") + e.what();
    }
    record(state, result, started, clock::now(), what);
    return result;
}

void load_callers::record(caller_state& state, outcome result, clock::time_point started,
                          clock::time_point ended, const std::string& what) {
    if (!what.empty()) {
        violation(what);
    }
    // One call can break several rules, and each adds its own text. The lock in violation() is
    // released before the state's lock is taken below, so the two are never held together.
    if (ended - started > call_timeout + slack) {
        violation("a call took " +
                  std::to_string((ended - started) / std::chrono::milliseconds(1)) + " ms");
    }
    if (result == outcome::timed_out && ended - started < call_timeout) {
        violation("a call timed out early");
    }
    const clock::rep healed = healed_at.load();
    // Without the test for 0, calls before heal() would be measured from the clock's epoch. If
    // heal() came at 20000 ms and recovery is 3000 ms, a call begun at 22999 ms is exempt and one
    // begun at 23000 ms must be answered.
    const bool after_heal =
        healed != 0 && started >= clock::time_point(clock::duration(healed)) + recovery;
    if (after_heal && result != outcome::answered) {
        violation("a call failed " + std::to_string(recovery.count()) +
                  " ms after the faults had stopped");
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    totals& c = state.counts;
    // Each call has exactly one outcome, so calls equals the sum of the four outcome counters;
    // checked_after_heal overlaps them.
    ++c.calls;
    c.checked_after_heal += after_heal ? 1 : 0;
    c.answered += result == outcome::answered ? 1 : 0;
    c.timed_out += result == outcome::timed_out ? 1 : 0;
    c.broken += result == outcome::broken ? 1 : 0;
    c.other_failures += result == outcome::other_failure ? 1 : 0;
}

void load_callers::violation(std::string text) {
    std::lock_guard<std::mutex> lock(violations_mutex);
    // Bounds the memory when everything fails: of 25 violations the first 20 are kept and 5 are
    // counted, so violations() returns 21 lines, the last "... and 5 more".
    if (found.size() < max_violations) {
        found.push_back(std::move(text));
    } else {
        ++dropped_violations;
    }
}

load_callers::totals load_callers::tally() const {
    totals sum;
    for (const auto& state : states) {
        // Locks one state at a time, so each caller's counters agree with each other, but a sum
        // taken while callers run is no single moment's snapshot.
        std::lock_guard<std::mutex> lock(state->mutex);
        sum.calls += state->counts.calls;
        sum.answered += state->counts.answered;
        sum.timed_out += state->counts.timed_out;
        sum.broken += state->counts.broken;
        sum.other_failures += state->counts.other_failures;
        sum.checked_after_heal += state->counts.checked_after_heal;
    }
    return sum;
}

std::vector<std::string> load_callers::violations() const {
    std::lock_guard<std::mutex> lock(violations_mutex);
    std::vector<std::string> all = found;
    if (dropped_violations > 0) {
        all.push_back("... and " + std::to_string(dropped_violations) + " more");
    }
    return all;
}

}  // namespace kvz::test_support
