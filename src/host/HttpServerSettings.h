#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace kvz::host {

// The limits and sizes of the host's HTTP server, each named once here. The defaults are what
// mukvz-host runs with; tests give shorter times or smaller pools to show a limit at work.
//
// Plain data, copied into the server at construction.
struct HttpServerSettings {
    // A request body is refused with 413 beyond this size (the host's fixed limit).
    static constexpr std::size_t kMaxRequestBody = 16u * 1024u * 1024u;
    // From the first byte of a request to its last (head and body together). 16 MiB at the
    // limit still arrive in time at about 5 Mbit/s.
    static constexpr std::chrono::milliseconds kRequestDeadline{30'000};
    // A connection that waits for its next request (or its first) is closed after this long.
    static constexpr std::chrono::milliseconds kIdleTimeout{5'000};
    // Writing one answer to a client that does not read it.
    static constexpr std::chrono::milliseconds kAnswerDeadline{30'000};
    // After a refusal that closes the connection, what the client still sends is read and
    // dropped for at most this long, so that closing does not reset the connection before the
    // client has read the answer.
    static constexpr std::chrono::milliseconds kRefusalDrain{2'000};
    // Request line and header fields together; also the bound of one chunk-size line and of the
    // trailer of a chunked body.
    static constexpr std::size_t kMaxHeadBytes = 32u * 1024u;
    // Open connections; beyond it a new connection is answered 503 and closed.
    static constexpr std::size_t kMaxConnections = 1024;
    // Threads that own the connections (sockets, parsing, timers); route handlers never run here.
    static constexpr std::size_t kIoThreads = 2;
    // Requests waiting for a worker; beyond it a request is answered 503 at once.
    static constexpr std::size_t kWorkerQueueBound = 256;
    // A worker that has finished a request looks for the next one this long before it sleeps,
    // and this many workers may do so at a time, while requests come close together (the last
    // one was handed to a worker within the busy gap): under a steady stream of requests the I/O
    // threads then seldom have to wake a worker, and a request does not wait for one to wake.
    // One client calling again and again (requests some 80 us apart) finds no worker looking,
    // which halves the host's CPU time per request there and leaves its latency as it was.
    static constexpr std::chrono::microseconds kWorkerSpin{100};
    static constexpr std::size_t kSpinningWorkers = 2;
    static constexpr std::chrono::microseconds kWorkerSpinBusyGap{20};
    // How often each I/O thread looks for connections past their deadline (the deadlines above
    // are kept to within this much).
    static constexpr std::chrono::milliseconds kDeadlineSweep{100};

    // Worker threads that run route handlers: at least 16, two per core on larger machines, as
    // each one may wait up to 5 s on the RPC link.
    static std::size_t defaultWorkers() {
        return std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency());
    }

    // The message of a refused body: "request body over 16 MiB".
    static std::string bodyOverLimit(std::uint64_t limit) {
        return limit % (1024u * 1024u) == 0
                   ? "request body over " + std::to_string(limit / (1024u * 1024u)) + " MiB"
                   : "request body over " + std::to_string(limit) + " bytes";
    }

    std::chrono::milliseconds requestDeadline = kRequestDeadline;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::chrono::milliseconds answerDeadline = kAnswerDeadline;
    std::chrono::milliseconds refusalDrain = kRefusalDrain;
    std::chrono::milliseconds deadlineSweep = kDeadlineSweep;
    std::size_t maxHeadBytes = kMaxHeadBytes;
    std::size_t maxConnections = kMaxConnections;
    std::size_t ioThreads = kIoThreads;
    std::size_t workers = defaultWorkers();
    std::size_t workerQueueBound = kWorkerQueueBound;
    std::chrono::microseconds workerSpin = kWorkerSpin;
    std::size_t spinningWorkers = kSpinningWorkers;
    std::chrono::microseconds workerSpinBusyGap = kWorkerSpinBusyGap;
};

}  // namespace kvz::host
