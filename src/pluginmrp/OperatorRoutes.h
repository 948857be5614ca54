#pragma once

#include <memory>
#include <string>

#include "kvz/WebApiBasic.h"

namespace kvz {

struct LinkHealth;
class PluginMissionReplayImpl;

}  // namespace kvz

namespace kvz::OperatorRoutes {

// The plugin's routes for operators, beside the sixteen operations, any method each:
// - "/mukvz/mrp/health": 200 with {"answering":true,"link":"up",...} while the link is up and the
//   service answers over it; 503 while the link is up but a call timed out and nothing has come
//   over the link since ("answering":false, see AnswerWatch), while the link is down
//   ({"answering":false,"link":"down",...}), and while the plugin is stopped or gone. The body also
//   names the server, says how long the link has been up or down ("seconds_in_state") and how often
//   it came back ("reconnections"), and whether the plugin is "started" or "stopped".
// - "/mukvz/mrp/metrics": 200 with every metric of the plugin in the Prometheus text format.
//
// Threads: the handlers run on the host's HTTP threads, several at once; they hold the plugin's
// state only weakly. Owns nothing. Throws: install what apiRegist throws; the handlers what
// writing the response throws, and std::bad_alloc.
inline constexpr const char* kHealthPath = "/mukvz/mrp/health";
inline constexpr const char* kMetricsPath = "/mukvz/mrp/metrics";

void install(WebApiBasic& api, const std::weak_ptr<PluginMissionReplayImpl>& plugin);

// The health route's body: compact JSON, keys in ascending order.
std::string healthText(const LinkHealth& health);

}  // namespace kvz::OperatorRoutes
