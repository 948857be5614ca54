// Benchmarks of the RPC client over loopback against the benchmarks' own batching echo server:
// one-caller latency beside a raw blocking-socket ping-pong of the same frames, call rate over one
// connection with 1 to 64 caller threads, and the memory of an idle client and of a pending call.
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
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_codec.h"
#include "rpc/rpc_client.h"
#include "summary_reporter.h"
#include "support/rpc_test_server.h"

namespace {

using kvz::rpc::rpc_client;
using kvz::test_support::rpc_test_server;
using clock_type = std::chrono::steady_clock;

// The test server's echo without recording, which answers in place and so is never the bottleneck.
rpc_test_server& shared_server() {
    static rpc_test_server server{rpc_test_server::unrecorded()};
    return server;
}

std::shared_ptr<rpc_client> connect_client(std::uint16_t port) {
    auto client = std::make_shared<rpc_client>();
    if (!client->connect_to("127.0.0.1", port, 5)) {
        throw std::runtime_error("benchmark client cannot connect");
    }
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

// Calls per second with state.threads() callers sharing one client (one connection).
std::shared_ptr<rpc_client> throughput_client;

void BM_call_rate(benchmark::State& state) {
    if (state.thread_index() == 0) {
        throughput_client = connect_client(shared_server().port());
    }
    const std::string argument = "{\"op\":" + std::to_string(state.thread_index()) + "}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(throughput_client->invoke<5000, std::string>("echo", argument));
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        throughput_client.reset();
    }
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
