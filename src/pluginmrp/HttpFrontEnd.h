#pragma once

#include <memory>
#include <string>

#include "kvz/WebApiBasic.h"

namespace Poco::Net {
class HTTPServerRequest;
}

namespace kvz {

class LineBound;
class PluginMissionReplayImpl;

// The HTTP front end: one POST route per operation, "/mukvz/mrp/<name>", in the order of the
// routes (operations/Operations.h), followed by the routes for operators (OperatorRoutes.h). A
// route reads the request body as the operation's argument and answers with its result; another
// method than POST is answered with makeJsonDefault(-1, ...) and logged, at most LineBound's 10
// lines in any minute for all routes together (any client can send such requests); what is left
// out is counted on the next line, or on a line of its own once the routes are gone.
//
// Threads: install runs on the thread that starts the plugin; the handlers on the host's HTTP
// threads, several at once. The handlers hold the plugin's state only weakly, so a request that
// arrives once the plugin object is gone fails like a request after stop instead of reaching
// freed memory. Throws: install what apiRegist throws; the handlers RpcClientNullError without a
// plugin or client, and whatever the RPC client's call throws.
class HttpFrontEnd {
  public:
    explicit HttpFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin);

    void install(WebApiBasic& api) const;

  private:
    WebApiBasic::Handler routeHandler(const char* operation,
                                      std::shared_ptr<LineBound> methodLines) const;
    // The body of a POST request; for any other method, the error text to answer with instead.
    static void readPostBody(Poco::Net::HTTPServerRequest& request, LineBound& methodLines,
                             std::string& body, std::string& error);

    std::weak_ptr<PluginMissionReplayImpl> m_plugin;
};

}  // namespace kvz
