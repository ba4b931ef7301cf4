#include "platform/exposition.hpp"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace platform::exposition {

std::string serialize(const prometheus::Registry& registry) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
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
  if (req.method() == http::bhttp::verb::head) return;
  res.body() = render();
}

}  // namespace platform::exposition
