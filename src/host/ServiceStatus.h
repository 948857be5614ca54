#pragma once

#include <string>

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

// The one-line state that `systemctl status` shows (the service manager's STATUS=): where the
// host serves, and what the plugin's health route says of the link to the SMA micro service and
// of the broker. The route is asked in-process, as a client would ask it, so the line says what
// a balancer that checks the health sees.
//
// Stateless; called on the Host's thread while the plugin is started. Throws nothing but
// std::bad_alloc (a health route that fails or answers what is no JSON object is shown so).
namespace ServiceStatus {

std::string describe(const WebApiBasic& routes, const std::string& http);

// The text for the health route's answer (its status and JSON body).
std::string fromHealth(const std::string& http, int status, const std::string& body);

}  // namespace ServiceStatus

}  // namespace kvz::host
