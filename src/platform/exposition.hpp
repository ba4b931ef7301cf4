#pragma once
// Serving Prometheus metrics from our own HTTP server, for both daemons.

#include "platform/http_server.hpp"

// Complete, not declared ahead: the default argument below builds a vector
// of it, which clang checks where the declaration stands.
#include <prometheus/metric_family.h>

#include <functional>
#include <string>
#include <vector>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace platform::exposition {

/// The content type of the text exposition format 0.0.4.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// The registry's families, then `more`, in the text exposition format.
std::string serialize(const prometheus::Registry& registry,
                      std::vector<prometheus::MetricFamily> more = {});

/// GET and HEAD read a page or the metrics; true for those.
bool readOnly(const http::Request& req);

/// 405 "Method not allowed" with "Allow: GET, HEAD".
void writeMethodNotAllowed(http::Response& res);

/// Answers a scrape: GET gets `render()` in the exposition content type,
/// HEAD the same headers without rendering, any other method 405.
void serve(const http::Request& req, http::Response& res,
           const std::function<std::string()>& render);

}  // namespace platform::exposition
