#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvz/Export.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace kvz {

// MuKVZCommon: the host's HTTP route registry. Plugins register one handler per path; the host's
// HTTP server (or a test) looks the path up and calls the handler on its own thread.
//
// A route is registered as one of two kinds. A call route may wait on a remote service for as long
// as a call takes (the operations). A status route answers at once from what the plugin knows
// (health, metrics), so a host can run it apart from the calls and keep it quick at any load.
//
// Threads: apiRegist, find and kindOf may run on any thread at once. Handlers are called outside
// the registry's lock, so a handler may block or register further routes.
class KVZ_EXPORT WebApiBasic {
  public:
    using RouteParams = std::unordered_map<std::string, std::string>;
    using Handler = std::function<void(Poco::Net::HTTPServerRequest&,
                                       Poco::Net::HTTPServerResponse&, const RouteParams&)>;

    enum class RouteKind { call, status };

    WebApiBasic() = default;
    WebApiBasic(const WebApiBasic&) = delete;
    WebApiBasic& operator=(const WebApiBasic&) = delete;
    virtual ~WebApiBasic() = default;

    // Registers the handler for the exact path; a path registered again gets the new handler
    // and kind.
    void apiRegist(std::string path, Handler handler, RouteKind kind = RouteKind::call);

    // The kind the path was registered as; RouteKind::call for a path without a route.
    RouteKind kindOf(const std::string& path) const;

    // The handler of the path, or an empty function when the path has no route.
    Handler find(const std::string& path) const;

    // Calls the handler of the path. Returns false when the path has no route. Exceptions of the
    // handler propagate to the caller.
    bool dispatch(const std::string& path, Poco::Net::HTTPServerRequest& request,
                  Poco::Net::HTTPServerResponse& response, const RouteParams& params = {}) const;

    // The registered paths, in the order of their first registration.
    std::vector<std::string> paths() const;

    // How many apiRegist calls were made in all (re-registrations included).
    std::size_t registrationCount() const;

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Handler> m_routes;
    std::unordered_set<std::string> m_statusPaths;
    std::vector<std::string> m_order;
    std::size_t m_registrations = 0;
};

}  // namespace kvz
