// Benchmarks of the RPC client over loopback: one-caller latency against the test server's batching
// echo beside a raw blocking-socket ping-pong of the same frames; call rate over one connection
// with 1 to 64 caller threads against two servers (the test server, and a plain blocking echo
// server with a thread per connection), on a fresh link and on a link that has just carried one
// 1 MiB call, with the client's CPU time per call; and the memory of an idle client and of a
// pending call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_cpu.h"
#include "rpc/frame_codec.h"
#include "rpc/rpc_client.h"
#include "summary_reporter.h"
#include "support/blocking_echo_server.h"
#include "support/rpc_test_server.h"

namespace {

using kvz::bench::client_cpu;
using kvz::rpc::rpc_client;
using kvz::test_support::blocking_echo_server;
using kvz::test_support::rpc_test_server;
using clock_type = std::chrono::steady_clock;

// The test server's echo without recording, which answers in place and so is never the bottleneck.
rpc_test_server& shared_server() {
    static rpc_test_server server{rpc_test_server::unrecorded()};
    return server;
}

// The plain blocking echo server: a thread per connection, one recv, one send of all answers.
blocking_echo_server& blocking_server() {
    static blocking_echo_server server;
    return server;
}

void connect_or_throw(rpc_client& client, std::uint16_t port) {
    if (!client.connect_to("127.0.0.1", port, 5)) {
        throw std::runtime_error("benchmark client cannot connect");
    }
}

std::shared_ptr<rpc_client> connect_client(std::uint16_t port) {
    auto client = std::make_shared<rpc_client>();
    connect_or_throw(*client, port);
    return client;
}

void report_latencies(benchmark::State& state, std::vector<double>& micros, std::size_t bytes) {
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes) * 2);
}

// Runs `exchange` once per iteration, each after `pause` of sleep, and times the exchange alone.
template <typename Exchange>
void time_round_trips(benchmark::State& state, std::chrono::microseconds pause, std::size_t bytes,
                      Exchange&& exchange) {
    std::vector<double> micros;
    for (auto _ : state) {
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        const auto start = clock_type::now();
        exchange();
        const std::chrono::duration<double> took = clock_type::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
    }
    report_latencies(state, micros, bytes);
}

// One caller, synchronous invoke<5000, std::string> of an argument of `bytes` bytes.
void invoke_round_trips(benchmark::State& state, std::chrono::microseconds pause,
                        std::size_t bytes) {
    auto client = connect_client(shared_server().port());
    const std::string argument(bytes, 'a');
    time_round_trips(state, pause, bytes, [&] {
        std::string result = client->invoke<5000, std::string>("echo", argument);
        benchmark::DoNotOptimize(result);
    });
}

void BM_invoke_latency(benchmark::State& state) {
    invoke_round_trips(state, std::chrono::microseconds(0),
                       static_cast<std::size_t>(state.range(0)));
}

// A plain blocking socket (TCP_NODELAY) sending the very same call frame and reading its answer:
// the floor that the client's latency is compared with.
class raw_socket {
  public:
    explicit raw_socket(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            throw std::runtime_error("raw socket cannot connect");
        }
    }
    ~raw_socket() { ::close(fd); }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;

    void send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) {
                throw std::runtime_error("raw send failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void receive_all(char* out, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::recv(fd, out + done, size - done, 0);
            if (n <= 0) {
                throw std::runtime_error("raw receive failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd;
};

std::string call_frame(const std::string& argument) {
    const msgpack::sbuffer body = kvz::rpc::encode_arguments(argument);
    kvz::rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = 1;
    header.function_id = kvz::rpc::rpc_function_id("echo");
    const auto head = kvz::rpc::encode_header(header);
    std::string frame(head.begin(), head.end());
    frame.append(body.data(), body.size());
    return frame;
}

// The floor: the very same call frame over a plain socket, one frame out, one frame back.
void raw_round_trips(benchmark::State& state, std::chrono::microseconds pause, std::size_t bytes) {
    raw_socket socket(shared_server().port());
    const std::string frame = call_frame(std::string(bytes, 'a'));
    std::vector<char> answer(frame.size() + 64);
    time_round_trips(state, pause, bytes, [&] {
        socket.send_all(frame);
        socket.receive_all(answer.data(), kvz::rpc::frame_header_size);
        const auto header = kvz::rpc::decode_header(answer.data());
        socket.receive_all(answer.data(), header.body_length);
    });
}

void BM_raw_pingpong(benchmark::State& state) {
    raw_round_trips(state, std::chrono::microseconds(0), static_cast<std::size_t>(state.range(0)));
}

// The same 2-byte round trips, each after a pause of state.range(0) microseconds in which the
// caller sleeps: a link that is quiet between calls, as with sporadic traffic, where every thread
// on the path has gone to sleep before the call comes.
void BM_invoke_after_pause(benchmark::State& state) {
    invoke_round_trips(state, std::chrono::microseconds(state.range(0)), 2);
}

void BM_raw_after_pause(benchmark::State& state) {
    raw_round_trips(state, std::chrono::microseconds(state.range(0)), 2);
}

// Calls per second with state.threads() callers sharing one client (one connection), against
// either server, on a fresh link or on one that has just carried one call of long_answer_bytes
// (an answer longer than the client's receive buffer). client_cpu_us_per_call: the CPU time of the
// caller threads and of the client's own threads over the burst, per call (see client_cpu.h).
enum class server_kind { test_server, blocking };
constexpr std::size_t long_answer_bytes = 1024 * 1024;

std::uint16_t port_of(server_kind server) {
    return server == server_kind::test_server ? shared_server().port() : blocking_server().port();
}

std::shared_ptr<rpc_client> throughput_client;
client_cpu throughput_meter;
std::chrono::nanoseconds client_threads_before{0};

// Thread 0, before the burst: the client, its link, and the long call when asked for.
void open_throughput_link(server_kind server, bool after_long_answer) {
    throughput_meter = client_cpu::make(throughput_client);
    connect_or_throw(*throughput_client, port_of(server));
    if (after_long_answer) {
        const std::string argument(long_answer_bytes, 'l');
        if (throughput_client->invoke<5000, std::string>("echo", argument) != argument) {
            throw std::runtime_error("the long call got a wrong answer");
        }
    }
    client_threads_before = throughput_meter.used();
}

void call_rate(benchmark::State& state, server_kind server, bool after_long_answer) {
    if (state.thread_index() == 0) {
        open_throughput_link(server, after_long_answer);
    }
    const std::string argument = "{\"op\":" + std::to_string(state.thread_index()) + "}";
    const auto cpu_before = client_cpu::of_this_thread();
    for (auto _ : state) {
        benchmark::DoNotOptimize(throughput_client->invoke<5000, std::string>("echo", argument));
    }
    std::chrono::nanoseconds cpu = client_cpu::of_this_thread() - cpu_before;
    if (state.thread_index() == 0) {
        cpu += throughput_meter.used() - client_threads_before;  // every burst has ended here
        throughput_client.reset();
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["client_cpu_us_per_call"] = benchmark::Counter(
        static_cast<double>(cpu.count()) / 1000.0, benchmark::Counter::kAvgIterations);
}

void BM_call_rate(benchmark::State& state) {
    call_rate(state, server_kind::test_server, false);
}
void BM_call_rate_blocking(benchmark::State& state) {
    call_rate(state, server_kind::blocking, false);
}
void BM_call_rate_after_long(benchmark::State& state) {
    call_rate(state, server_kind::test_server, true);
}
void BM_call_rate_after_long_blocking(benchmark::State& state) {
    call_rate(state, server_kind::blocking, true);
}

// Calls per second with state.threads() callers on a link that also carries one slow call, whose
// answer leaves the server slow_answer_delay after the call came (longer than any burst): made with
// invoke by a caller that was alone in the link when it began, and so read for itself until the
// burst's first caller came in (slow_wait::lone_reader), or with invoke_async, its caller waiting
// on the future (slow_wait::future). The server answers every other call at once.
enum class slow_wait { lone_reader, future };
constexpr std::chrono::milliseconds slow_answer_delay{4500};

// The test server without recording, echoing every call at once but "slow", which it answers
// after slow_answer_delay.
rpc_test_server& slow_call_server() {
    static rpc_test_server server{rpc_test_server::unrecorded()};
    static const bool handler_set = [] {
        server.set_handler([](rpc_test_server& self, const rpc_test_server::frame& f) {
            if (f.is_heartbeat()) {
                return;
            }
            const std::string argument = f.argument();
            if (argument == "slow") {
                self.reply_later(f, 0, argument, slow_answer_delay);
            } else {
                self.reply(f, 0, argument);
            }
        });
        return true;
    }();
    (void)handler_set;
    return server;
}

std::thread slow_caller;

// Thread 0, before the burst: the client, its link and the slow call, on the wire by the time the
// burst begins.
void open_link_with_slow_call(slow_wait how) {
    throughput_meter = client_cpu::make(throughput_client);
    connect_or_throw(*throughput_client, slow_call_server().port());
    std::shared_ptr<rpc_client> client = throughput_client;
    if (how == slow_wait::lone_reader) {
        slow_caller = std::thread([client] {
            try {
                client->invoke<5000, std::string>("echo", std::string("slow"));
            } catch (const std::exception&) {
                // the link is shut down when the burst ends
            }
        });
    } else {
        auto future = std::make_shared<std::future<kvz::rpc::req_result>>(
            client->invoke_async("echo", std::string("slow")));
        slow_caller = std::thread([future] { future->wait_for(std::chrono::seconds(5)); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client_threads_before = throughput_meter.used();
}

void call_rate_beside_slow(benchmark::State& state, slow_wait how) {
    if (state.thread_index() == 0) {
        open_link_with_slow_call(how);
    }
    const std::string argument = "{\"op\":" + std::to_string(state.thread_index()) + "}";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = clock_type::now();
        benchmark::DoNotOptimize(throughput_client->invoke<5000, std::string>("echo", argument));
        const std::chrono::duration<double> took = clock_type::now() - start;
        micros.push_back(took.count() * 1e6);
    }
    if (state.thread_index() == 0) {
        throughput_client->shutdown();  // the slow call fails at once
        slow_caller.join();
        throughput_client.reset();
        std::sort(micros.begin(), micros.end());
        if (!micros.empty()) {
            state.counters["p50_us"] = micros[micros.size() / 2];
        }
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_call_rate_beside_slow_lone(benchmark::State& state) {
    call_rate_beside_slow(state, slow_wait::lone_reader);
}
void BM_call_rate_beside_slow_future(benchmark::State& state) {
    call_rate_beside_slow(state, slow_wait::future);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// Resident size and heap of idle connected clients, per client (its I/O thread included).
void BM_idle_client_memory(benchmark::State& state) {
    constexpr int clients = 32;
    for (auto _ : state) {
        std::vector<std::shared_ptr<rpc_client>> idle;
        const long rss_before = resident_kib();
        const std::size_t heap_before = heap_in_use();
        for (int i = 0; i < clients; ++i) {
            idle.push_back(connect_client(shared_server().port()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.counters["rss_kib_per_client"] =
            static_cast<double>(resident_kib() - rss_before) / clients;
        state.counters["heap_kib_per_client"] =
            static_cast<double>(heap_in_use() - heap_before) / 1024.0 / clients;
    }
}

// Heap and resident size per call that waits for an answer (server that never answers).
void BM_pending_call_memory(benchmark::State& state) {
    constexpr int calls = 20000;
    rpc_test_server silent{rpc_test_server::unrecorded()};
    silent.set_handler(rpc_test_server::silent());
    for (auto _ : state) {
        auto client = connect_client(silent.port());
        std::vector<std::future<kvz::rpc::req_result>> futures;
        futures.reserve(calls);
        // Warm up buffers and the table, then measure only the growth from pending calls.
        const std::string argument = "{\"op\":1}";
        const long rss_before = resident_kib();
        const std::size_t heap_before = heap_in_use();
        for (int i = 0; i < calls; ++i) {
            futures.push_back(client->invoke_async("echo", argument));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all written
        state.counters["heap_bytes_per_call"] =
            static_cast<double>(heap_in_use() - heap_before) / calls;
        state.counters["rss_bytes_per_call"] =
            static_cast<double>(resident_kib() - rss_before) * 1024.0 / calls;
        client->shutdown();
    }
}

}  // namespace

BENCHMARK(BM_invoke_latency)->Arg(2)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseManualTime();
BENCHMARK(BM_raw_pingpong)->Arg(2)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->UseManualTime();
BENCHMARK(BM_invoke_after_pause)->Arg(1000)->UseManualTime();
BENCHMARK(BM_raw_after_pause)->Arg(1000)->UseManualTime();
BENCHMARK(BM_call_rate)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_call_rate_blocking)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_call_rate_after_long)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_call_rate_after_long_blocking)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_call_rate_beside_slow_lone)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_call_rate_beside_slow_future)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_idle_client_memory)->Iterations(1);
BENCHMARK(BM_pending_call_memory)->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kvz::bench::summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table(std::cout);
    benchmark::Shutdown();
    return 0;
}
