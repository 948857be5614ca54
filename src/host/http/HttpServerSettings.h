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
    // Request line and header fields together (then 431); also the bound of one chunk-size line
    // and of the trailer of a chunked body. Twice what the proxies that may stand in front of
    // the host forward by default, so that nothing they pass on is refused here.
    static constexpr std::size_t kMaxHeadBytes = 64u * 1024u;
    // The request target, within the head (then 414): what browsers, proxies and servers commonly
    // allow, and far beyond any path and query this host's routes take.
    static constexpr std::size_t kMaxTargetBytes = 8u * 1024u;
    // Header fields of one request (then 431). Each costs a node in the request object handed to
    // the route; a head of tiny fields would otherwise cost many times its own size.
    static constexpr std::size_t kMaxHeadFields = 512;
    // Open connections. At the limit a new connection takes the place of the open one that made
    // the least progress: no complete head, no body byte since its head, or idle between
    // requests, and silent for the stall time (kStalledBody), the one silent longest first; else
    // the body that would still need the longest at its rate so far; else one like the first
    // though silent for less. Only when every one has its request with a worker or is on its way
    // out is the new one answered 503 (with Retry-After) and closed. So a crowd of connections that
    // hold their slots without sending, or that send their bodies slowly, cannot keep new clients
    // out.
    static constexpr std::size_t kMaxConnections = 1024;
    // Body bytes that all connections together hold while their requests arrive (a host
    // option). A body that would go beyond it is answered 503 with Retry-After and closed,
    // after the bodies that made no progress for kStalledBody have been given up to make room.
    // Bodies waiting for a worker are held to the same bound in the worker queue.
    static constexpr std::uint64_t kBodyBudget = 256u * 1024u * 1024u;
    // The first bytes of each body are outside the budget, so that a small call is never refused
    // for the large bodies others hold: kMaxConnections of them hold at most 64 MiB.
    static constexpr std::uint64_t kBodyAllowance = 64u * 1024u;
    // A body that received no byte for this long may be given up for the budget; a connection
    // that holds its slot for nothing is given up before a slow body only once it has been
    // silent this long.
    static constexpr std::chrono::milliseconds kStalledBody{500};
    // What a refusal asks the client to wait before it tries again: for the budget, at the
    // connection limit, for a request that no worker took in time, and while the host stops.
    static constexpr std::chrono::seconds kRetryAfter{2};
    // A head or a body that arrives slower than this on average, once its grace has passed, is
    // given up with 408 long before the request deadline: a slot and its buffers cannot be held
    // for almost nothing. 500 bytes/s is far below any real client; 16 MiB at the deadline's
    // 5 Mbit/s is some 1200 times faster.
    static constexpr std::uint64_t kMinBytesPerSecond = 500;
    static constexpr std::chrono::milliseconds kHeadGrace{5'000};
    static constexpr std::chrono::milliseconds kBodyGrace{10'000};
    // Event loops, each with a thread of its own, that own the connections (sockets, parsing,
    // timers). A loop's leader runs a call's route itself when a worker is free to lead the loop
    // meanwhile, so that no thread is woken in front of the request (see HttpIoLoop).
    static constexpr std::size_t kIoThreads = 2;
    // How long a thread that ran a request stays ready, spinning, to take its loop over again:
    // longer than one client takes to send its next request after an answer (some 25 us here),
    // so that a client calling again and again is served without a wake-up between threads.
    static constexpr std::chrono::microseconds kLeaderLinger{50};
    // How long a thread that took a loop over from a leader that runs a request looks for the
    // loop's next event without sleeping, while no other request of the loop is under way: longer
    // than a quick route and the client's next request after it take together (some 100 us here),
    // so that the request is read without waking a core that has slept since the last one.
    static constexpr std::chrono::microseconds kLeaderSpin{200};
    // Requests waiting for a worker; beyond it a request is answered 503 with Retry-After at once.
    static constexpr std::size_t kWorkerQueueBound = 256;
    // How long a whole request may wait for a worker to take it. One that no worker has taken by
    // then is answered 503 with Retry-After by its I/O thread, also while every worker waits on
    // the service; so a call is answered within rpc::call_timeout plus this (and a sweep) of
    // its arrival, at any load: 504 when its call went out and no answer came in time.
    static constexpr std::chrono::milliseconds kStartBound{500};
    // The status routes (health, metrics) answer from what the plugin knows and never wait on the
    // service: they run on a pool of their own, so that they never wait behind calls.
    static constexpr std::size_t kStatusWorkers = 4;
    static constexpr std::size_t kStatusQueueBound = 64;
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
    // each one may wait on the RPC link for as long as a call waits (rpc::call_timeout).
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
    std::size_t maxTargetBytes = kMaxTargetBytes;
    std::size_t maxHeadFields = kMaxHeadFields;
    std::size_t maxConnections = kMaxConnections;
    std::uint64_t bodyBudget = kBodyBudget;
    std::uint64_t bodyAllowance = kBodyAllowance;
    std::chrono::milliseconds stalledBody = kStalledBody;
    std::uint64_t minBytesPerSecond = kMinBytesPerSecond;
    std::chrono::milliseconds headGrace = kHeadGrace;
    std::chrono::milliseconds bodyGrace = kBodyGrace;
    std::size_t ioThreads = kIoThreads;
    std::chrono::microseconds leaderLinger = kLeaderLinger;
    std::chrono::microseconds leaderSpin = kLeaderSpin;
    std::size_t workers = defaultWorkers();
    std::size_t workerQueueBound = kWorkerQueueBound;
    std::chrono::milliseconds startBound = kStartBound;
    std::size_t statusWorkers = kStatusWorkers;
    std::size_t statusQueueBound = kStatusQueueBound;
    std::chrono::microseconds workerSpin = kWorkerSpin;
    std::size_t spinningWorkers = kSpinningWorkers;
    std::chrono::microseconds workerSpinBusyGap = kWorkerSpinBusyGap;
};

}  // namespace kvz::host
