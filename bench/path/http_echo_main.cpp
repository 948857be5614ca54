// path-http-echo [PORT]: the HTTP floor. A bare Poco::Net::HTTPServer on 127.0.0.1 with the
// host's server parameters (keep-alive, worker pool size, queue) whose one handler reads the
// request body and writes it back. Runs until SIGINT/SIGTERM.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <cstdlib>
#include <string>

#include "HandlerFactory.h"
#include "PathTools.h"
#include "host/http/HttpFrontServer.h"

namespace {

class EchoHandler : public Poco::Net::HTTPRequestHandler {
  public:
    // Reads the whole body before answering. sendBuffer sends the headers with the exact content
    // length, so a keep-alive client knows where the answer ends.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        response.setContentType("application/json");
        response.sendBuffer(body.data(), body.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const sigset_t signals = kvz::bench::blockStopSignals();
    const auto port = static_cast<Poco::UInt16>(argc > 1 ? std::atoi(argv[1]) : 0);
    Poco::ThreadPool pool("http", 2, kvz::host::HttpFrontServer::defaultWorkerThreads());
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    Poco::Net::HTTPServerParams::Ptr params = kvz::host::HttpFrontServer::serverParams();
    params->setServerName("path-http-echo");
    Poco::Net::HTTPServer server(new kvz::bench::HandlerFactory<EchoHandler>, pool, socket, params);
    server.start();
    kvz::bench::announcePort(socket.address().port());
    kvz::bench::waitForStop(signals);
    server.stopAll(true);
    pool.joinAll();
    return 0;
}
