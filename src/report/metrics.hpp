#pragma once
// What operators see of the agent: /metrics in the Prometheus text format
// and /dashboard, a page that shows the same figures to a person.

#include "platform/http_server.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::report {

/// The exposition text (format 0.0.4) of the agent as it stands now: the
/// agent's counters, the node's load figures and one set of series per
/// monitor.
std::string RenderMetrics();

/// GET or HEAD /metrics; any other method gets 405.
void MetricsHandler(const platform::http::Request& req, platform::http::Response& res);

/// GET or HEAD /dashboard: the built-in page, under a policy that lets it
/// run its own script and style and talk to this agent only.
void DashboardHandler(const platform::http::Request& req, platform::http::Response& res);

/// The page as built into the program.
std::string_view dashboardPage();

/// The Content-Security-Policy of the page: its inline script and style
/// allowed by their SHA-256 digests, fetches to its own origin only.
const std::string& dashboardPolicy();

/// The operator routes in registration order, before the cross-origin wrapper.
std::vector<std::pair<std::string, platform::http::Handler>> operatorRoutes();

}  // namespace tavro::report
