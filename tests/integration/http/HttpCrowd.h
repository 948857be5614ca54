#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kvz::test_support {

// Many HTTP clients at once on plain sockets to 127.0.0.1, driven by one thread with poll(): each
// opens its connection, and once all are open each sends the same request and reads one answer.
// For a crowd of callers (hundreds, a thousand) that a thread per client would not make.
//
// The test process needs a descriptor for each client: run() raises the soft limit as far as the
// hard one allows. Used by one thread at a time. Throws std::system_error when a connection cannot
// be opened.
class HttpCrowd {
  public:
    struct Outcome {
        // 0 when no whole answer came (the connection closed first, or the time ran out).
        int status = 0;
        bool retryAfter = false;
        bool connectionClose = false;
        // From the request's send to the answer's last byte.
        std::chrono::milliseconds took{0};
    };

    // Sends `request` on each of `count` connections and waits at most `timeout` for the answers.
    static std::vector<Outcome> run(unsigned short port, std::size_t count,
                                    const std::string& request, std::chrono::milliseconds timeout);
    // A POST of the body to the path, with its Content-Length.
    static std::string post(const std::string& path, const std::string& body);
    static std::string get(const std::string& path);
};

}  // namespace kvz::test_support
