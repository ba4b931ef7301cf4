/*
 * Renders metric families as Prometheus text and answers scrapes with it. serve turns away other
 * methods first, then sets the content type, and calls render for GET alone.
 */
#include "platform/exposition.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <iterator>
#include <sstream>

namespace platform::exposition {

std::string serialize(const prometheus::Registry& registry,
                      std::vector<prometheus::MetricFamily> more) {
  auto families = registry.Collect();
  // `more` was taken by value, so its families can be moved instead of copied.
  std::move(more.begin(), more.end(), std::back_inserter(families));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

bool readOnly(const http::Request& req) {
  return req.method() == http::bhttp::verb::get || req.method() == http::bhttp::verb::head;
}

void writeMethodNotAllowed(http::Response& res) {
  http::writeError(res, http::bhttp::status::method_not_allowed, "Method not allowed");
  res.set(http::bhttp::field::allow, "GET, HEAD");
}

void serve(const http::Request& req, http::Response& res,
           const std::function<std::string()>& render) {
  if (!readOnly(req)) return writeMethodNotAllowed(res);
  res.set(http::bhttp::field::content_type, kContentType);
  // The content type is already set, so HEAD gets it without the cost of rendering.
  if (req.method() == http::bhttp::verb::head) return;
  res.body() = render();
}

}  // namespace platform::exposition
