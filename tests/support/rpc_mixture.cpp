/*
 * Runs many caller threads over one shared client while another thread keeps closing the server's
 * connections, and sorts the end of every call into counters. Each caller counts into its own
 * outcomes and merges them into the shared total when it stops; the closer counts its closes there
 * directly, under the same mutex. After the set duration the run is stopped and all threads are
 * joined, and only then is the client tested for recovery and the server's counters read.
 */
#include "support/rpc_mixture.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "support/blocking_echo_server.h"

namespace kvz::test_support {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t mib = 1024 * 1024;

// The argument of call `call` of thread `thread`: its name, or for a long call its name repeated
// to `length` bytes, so that no two calls have the same argument and a spliced answer differs.
std::string call_argument(std::size_t thread, std::size_t call, std::size_t length) {
    const std::string name = std::to_string(thread) + "/" + std::to_string(call) + ";";
    if (length == 0) {
        return name;
    }
    // Whole names first, then a cut one to reach the exact length: for "3/7;" and length 10, two
    // copies make 8 bytes and "3/" fills the rest.
    std::string argument;
    argument.reserve(length);
    while (argument.size() + name.size() <= length) {
        argument += name;
    }
    argument.append(name, 0, length - argument.size());
    return argument;
}

// 1 to 9 MiB, and a few odd bytes so that frames do not end on round boundaries.
std::size_t long_length(std::size_t thread, std::size_t long_call) {
    // For thread 3 and long call 7 this is (1 + 10 % 9) = 2 MiB plus 393 + 119 = 512 bytes. The
    // odd part stays below 4096.
    return (1 + (thread + long_call) % 9) * mib + (thread * 131 + long_call * 17) % 4096;
}

// The old count is tested, so only the first description is kept while later ones just add to the
// count.
void note_wrong(rpc_mixture_outcomes& counts, const std::string& what) {
    if (counts.wrong++ == 0) {
        counts.first_wrong = what;
    }
}

// Makes one call and counts how it ended.
void call_once(rpc::rpc_client& client, const std::string& argument, bool long_call,
               rpc_mixture_outcomes& counts) {
    // Only the name and size go into messages, such as "3/7 (4 bytes)", since the argument itself
    // may be megabytes long.
    const std::string call =
        argument.substr(0, argument.find(';')) + " (" + std::to_string(argument.size()) + " bytes)";
    // The order of the handlers matters: future_error, out_of_range and invalid_argument all
    // derive from logic_error, so each must be caught before it, or it would be taken for an error
    // answer or a cut-off one.
    try {
        const std::string answer = client.invoke<5000, std::string>("echo", argument);
        if (answer != argument) {
            note_wrong(counts, "call " + call + " was answered with " +
                                   std::to_string(answer.size()) + " bytes starting \"" +
                                   answer.substr(0, 24) + "\"");
            return;
        }
        ++counts.answered;
        counts.long_answered += long_call ? 1 : 0;
    } catch (const std::future_error& e) {
        if (e.code() != std::future_errc::broken_promise) {
            note_wrong(counts, "call " + call + " failed: " + e.what());
            return;
        }
        ++counts.link_down;
        // The link is down or coming back: calls fail at once meanwhile; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } catch (const std::out_of_range&) {
        ++counts.timed_out;
    } catch (const std::invalid_argument& e) {
        note_wrong(counts, "call " + call + " got an undecodable answer: " + e.what());
    } catch (const std::logic_error& e) {
        // An empty message marks an answer cut off by the link's end; an error answer with text
        // counts as wrong.
        if (std::string(e.what()).empty()) {
            ++counts.cut_off;
            return;
        }
        note_wrong(counts, "call " + call + " got an error answer: " + e.what());
    } catch (const std::exception& e) {
        note_wrong(counts, "call " + call + " failed: " + e.what());
    }
}

// Adds one caller's counts to the total. The first wrong description is chosen before the wrong
// counts are summed, because total.wrong == 0 is what shows that none is held yet. Closes are not
// summed, as callers never count them.
void add(rpc_mixture_outcomes& total, const rpc_mixture_outcomes& part) {
    total.answered += part.answered;
    total.long_answered += part.long_answered;
    total.link_down += part.link_down;
    total.cut_off += part.cut_off;
    total.timed_out += part.timed_out;
    if (total.wrong == 0 && part.wrong > 0) {
        total.first_wrong = part.first_wrong;
    }
    total.wrong += part.wrong;
}

// The shared state of one run's threads.
struct mixture_run {
    explicit mixture_run(const rpc_mixture_options& chosen) : options(chosen) {}

    // A reference, so the caller's options must outlive the run.
    const rpc_mixture_options& options;
    blocking_echo_server server;
    std::shared_ptr<rpc::rpc_client> client = std::make_shared<rpc::rpc_client>();
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable stopped;
    // Guarded by mutex for as long as the threads run.
    rpc_mixture_outcomes total;

    void call_loop(std::size_t thread) {
        // Counted locally so that callers take the mutex once, at their end, and not for each
        // call.
        rpc_mixture_outcomes mine;
        for (std::size_t call = 0; running.load(); ++call) {
            // With long_call_every 40, calls 39 and 79 are long, and the division below numbers
            // them 0 and 1. The value must not be 0, as it is a divisor.
            const bool long_call = (call + 1) % options.long_call_every == 0;
            const std::size_t length =
                long_call ? long_length(thread, call / options.long_call_every) : 0;
            call_once(*client, call_argument(thread, call, length), long_call, mine);
        }
        std::lock_guard<std::mutex> lock(mutex);
        add(total, mine);
    }

    // Closes every connection after each pause, until the run stops.
    void close_loop() {
        // The fixed seed gives the same sequence of pauses on each run with the same library and
        // options.
        std::minstd_rand random(7);
        std::uniform_int_distribution<std::int64_t> pause(
            options.shortest_pause_between_closes.count(),
            options.longest_pause_between_closes.count());
        // The wait releases the mutex, so callers can merge their counts during a pause; the close
        // and its count happen with it held.
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const std::chrono::milliseconds next(pause(random));
            // True means the run has stopped, and the loop ends without another close. False means
            // that the whole pause went by.
            if (stopped.wait_for(lock, next, [&] { return !running.load(); })) {
                return;
            }
            server.close_connections();
            ++total.closes;
        }
    }

    void stop() {
        {
            // Without the mutex, the flag could change between the closer's test of it and its
            // sleep; the notification would be lost and the closer would sleep out its pause.
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        stopped.notify_all();
    }

    // Whether the client answers a call again within heal_within.
    bool heals() {
        // The deadline is checked only before each attempt, so one begun just in time may end
        // after it. Exceptions count as "not yet", since calls can fail while the client
        // reconnects.
        const auto deadline = clock_type::now() + options.heal_within;
        while (clock_type::now() < deadline) {
            try {
                if (client->invoke<5000, std::string>("echo", std::string("healed")) == "healed") {
                    return true;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace

rpc_mixture_outcomes run_rpc_mixture(const rpc_mixture_options& options) {
    const auto started = clock_type::now();
    mixture_run run(options);
    run.client->set_auto_reconnect();
    run.client->connect_to(run.server.host(), run.server.port(), 5);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < options.threads; ++t) {
        threads.emplace_back([&run, t] { run.call_loop(t); });
    }
    std::thread closer([&run] { run.close_loop(); });
    std::this_thread::sleep_for(options.duration);
    run.stop();
    closer.join();
    for (std::thread& t : threads) {
        t.join();
    }
    // Needs no lock: every thread that wrote to it has been joined. The closer is gone too, so
    // nothing here disturbs the healing test below.
    rpc_mixture_outcomes outcomes = run.total;
    outcomes.healed = run.heals();
    run.client->shutdown();
    outcomes.broken_frames = run.server.broken_frames();
    outcomes.frames_received = run.server.frames_received();
    outcomes.connections = run.server.accepted();
    // Includes the set-up and the healing time, not just options.duration.
    outcomes.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    return outcomes;
}

// Timeouts, broken promises and cut-off answers do not fail a run, since closing connections is
// expected to cause failures; at least one answered call is required so that a run in which
// nothing worked cannot pass.
bool rpc_mixture_outcomes::passed() const {
    return wrong == 0 && broken_frames == 0 && answered > 0 && healed;
}

void rpc_mixture_outcomes::print(std::ostream& out) const {
    out << "calls answered with their own argument: " << answered
        << " (long ones: " << long_answered << ")\n"
        << "calls failed as the link went down: " << link_down << " broken promise, " << cut_off
        << " answer cut off\n"
        << "calls timed out: " << timed_out << "\n"
        << "calls wrong: " << wrong << (wrong > 0 ? " (first: " + first_wrong + ")" : "") << "\n"
        << "server: " << frames_received << " frames received, " << broken_frames << " broken, "
        << connections << " connections, " << closes << " closes\n"
        << "client healed after the last close: " << (healed ? "yes" : "no") << "\n"
        << "seconds: " << seconds << "\n";
}

}  // namespace kvz::test_support
