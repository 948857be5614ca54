#include "kvz/WebApiBasic.h"

namespace kvz {

void WebApiBasic::apiRegist(std::string path, Handler handler, RouteKind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_registrations;
    if (kind == RouteKind::status) {
        m_statusPaths.insert(path);
    } else {
        m_statusPaths.erase(path);
    }
    auto [it, inserted] = m_routes.insert_or_assign(path, std::move(handler));
    if (inserted) {
        m_order.push_back(it->first);
    }
}

WebApiBasic::Handler WebApiBasic::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find(path);
    return it == m_routes.end() ? Handler() : it->second;
}

WebApiBasic::RouteKind WebApiBasic::kindOf(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statusPaths.count(path) > 0 ? RouteKind::status : RouteKind::call;
}

bool WebApiBasic::dispatch(const std::string& path, Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response,
                           const RouteParams& params) const {
    Handler handler = find(path);
    // An unknown path and an empty handler both end here with the response untouched.
    if (!handler) {
        return false;
    }
    handler(request, response, params);
    return true;
}

std::vector<std::string> WebApiBasic::paths() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
}

std::size_t WebApiBasic::registrationCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
}

}  // namespace kvz
