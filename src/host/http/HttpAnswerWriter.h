#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

class HttpConnection;
struct HttpExchange;

// The answering side of one HttpConnection: it hands a whole request to a worker, writes the
// answer out, and then has the connection read the next request, or shuts its sending side and
// drains: a connection that closes after an answer reads and drops what still comes for a while,
// so the client gets the answer rather than a reset. Refusals are answered here too.
//
// The worker that ran a request writes its answer itself as far as the socket takes it at once
// (all of it, as a rule) and leaves the rest to the I/O thread. When it wrote it all and the
// connection stays open, it does not wake the I/O thread for it: that thread goes on when the
// client's next bytes arrive, or at its next sweep.
//
// A part of its HttpConnection (a member), which it moves through the working, answering and
// draining phases. Every member runs on the connection's thread, except work() and writeNow(),
// which run on a worker and use the immutable service, executor and descriptor, their own
// exchange, and the socket only under the socket mutex. Throws nothing but std::bad_alloc.
class HttpAnswerWriter {
  public:
    explicit HttpAnswerWriter(HttpConnection& connection) : m_connection(connection) {}
    HttpAnswerWriter(const HttpAnswerWriter&) = delete;
    HttpAnswerWriter& operator=(const HttpAnswerWriter&) = delete;

    // The connection's descriptor, for the worker's writes; set once, when the connection starts.
    void setDescriptor(int fd) { m_fd = fd; }

    // The request is whole: a worker runs its route (a status route on the status pool). Nothing
    // more is read until it is answered. A request that no worker has taken within the start
    // bound is answered 503 by startTimeUp(), from the sweep; while the server stops, a request
    // is answered 503 and its connection closed.
    void dispatch(std::shared_ptr<HttpExchange> exchange);
    void startTimeUp();
    // The connection closes: a request still waiting for a worker is not to be run.
    void abandonWaiting();
    // Back on the I/O thread: `rest` is what the worker could not write (all of it when it wrote
    // nothing); `usable` false when the connection broke or the answer could not be made.
    void answer(std::string rest, bool keepAlive, bool usable);
    void refuse(int status, const std::string& message, const Poco::Net::HTTPRequest* request,
                bool retryLater = false);
    void send(std::string bytes);

    // The I/O thread has something to do while a worker has the request: it goes on at once if
    // the worker has already written the answer whole, and otherwise leaves word that the worker
    // is to hand the connection back when it has.
    void continueIfAnswered();
    // Whether the worker wrote a kept-alive answer whole and left the connection to the I/O
    // thread, which is to go on with answer() (from the sweep).
    bool answeredWhole() const;

    // Closes the socket under the mutex, so that a worker writing an answer never meets a
    // descriptor that has been closed (or reused) under it; and lets go of unsent bytes.
    void closeSocket();
    void dropOutput() { std::string().swap(m_out); }

  private:
    // Between a worker that wrote a kept-alive answer whole and the I/O thread, without a post:
    // whichever of the two comes second goes on with the connection. kNone when a request goes
    // to its worker and when the I/O thread goes on; kAnswered set only by the worker, only from
    // kNone; kInputWaiting set only by the I/O thread while the request is with its worker.
    enum Handoff : int { kNone, kAnswered, kInputWaiting };

    static void work(const std::shared_ptr<HttpConnection>& self, HttpExchange& exchange,
                     bool direct);
    bool writeNow(std::string& bytes);
    void flush();
    void waitWritable();
    void finishAnswer();
    void beginDrain();

    HttpConnection& m_connection;
    std::mutex m_socketMutex;
    bool m_socketOpen = true;
    int m_fd = -1;
    std::string m_out;
    std::size_t m_outSent = 0;
    bool m_closeAfterAnswer = false;
    bool m_writeWaiting = false;
    std::atomic<int> m_handoff{kNone};
    // The request handed to a worker, until it is answered: for startTimeUp() and
    // abandonWaiting() to claim it, on the I/O thread.
    std::shared_ptr<HttpExchange> m_waiting;
};

}  // namespace kvz::host
