#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvz::host {

class HttpConnection;

// One I/O thread of the HTTP server with the connections it owns. Every socket operation, parse
// step and deadline of those connections runs on this thread; a timer looks every sweep interval
// for connections past their deadline. The thread's read buffer is shared by its connections,
// which copy out of it only the bytes they received.
//
// Owned by the HttpFrontServer. start(), call(), closeAll() and stop() are called by the owner's
// thread;
// add(), remove(), requestsUnderWay() and readBuffer() only on the loop's own thread. Throws
// std::system_error when the thread cannot be started.
class HttpIoLoop {
  public:
    explicit HttpIoLoop(std::chrono::milliseconds sweep);
    HttpIoLoop(const HttpIoLoop&) = delete;
    HttpIoLoop& operator=(const HttpIoLoop&) = delete;
    ~HttpIoLoop();

    asio::io_context& context() { return m_context; }

    void start();
    // Runs the task on the loop's thread (or here, before start()) and returns when it has run.
    void call(const std::function<void()>& task);
    // Closes every connection and refuses the ones still arriving; returns when that is done.
    void closeAll();
    // Ends the thread; what is still queued is dropped. Call closeAll() first.
    void stop();

    // Takes a connection into the loop, or closes it at once when closeAll() has run.
    void add(const std::shared_ptr<HttpConnection>& connection);
    void remove(const HttpConnection* connection);
    // How many of its connections have a request under way (see HttpConnection::requestUnderWay).
    std::size_t requestsUnderWay() const;
    std::vector<char>& readBuffer() { return m_readBuffer; }

    // Liveness, for one watching thread only (any thread but the loop's): posts a no-op when the
    // last one has run, and is true unless a posted no-op has waited `bound` or more.
    bool answers(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration bound);

  private:
    void sweep();
    void closeEvery();

    asio::io_context m_context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    asio::steady_timer m_sweepTimer{m_context};
    std::chrono::milliseconds m_sweep;
    std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> m_connections;
    std::vector<char> m_readBuffer;
    bool m_closing = false;
    // When the watcher posted its last no-op, and when a no-op last ran (steady_clock ticks).
    std::chrono::steady_clock::rep m_probePosted = 0;
    std::atomic<std::chrono::steady_clock::rep> m_probeRan{0};
    std::thread m_thread;
};

}  // namespace kvz::host
