/*
 * Wraps request handling in two layers. The gate returns true to let a request go on; on false it
 * has already written the reply. Behind it, the cross-origin wrapper prepares the headers and then
 * either ends the request itself or passes it to the wrapped handler.
 */
#include "main/cors.hpp"

#include "platform/text.hpp"

namespace tavro {

platform::http::Handler corsMiddleware(platform::http::Handler next) {
  return
      [next = std::move(next)](const platform::http::Request& req, platform::http::Response& res) {
        // Set ahead of the branch below, so the preflight reply and the handler's reply both start
        // with these headers.
        res.set("Access-Control-Allow-Origin", "*");
        res.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
        res.set("Access-Control-Allow-Credentials", "true");
        res.set("Access-Control-Max-Age", "3600");
        // Only the upper-case method is a preflight; "options" is a plain request.
        if (req.method_string() == "OPTIONS") {
          res.result(platform::http::bhttp::status::ok);
          res.body().clear();
          return;
        }
        next(req, res);
      };
}

std::function<bool(const platform::http::Request&, platform::http::Response&)> apiTokenGate(
    std::function<std::string()> token) {
  return [token = std::move(token)](const platform::http::Request& req,
                                    platform::http::Response& res) {
    // Fetched once per request, so the empty check and the comparison see the same token even if a
    // reload falls between them.
    std::string want = token();
    if (want.empty()) return true;
    auto given = platform::http::requestToken(req);
    if (given && platform::text::secretEquals(*given, want)) return true;
    platform::http::writeUnauthorized(res);
    return false;
  };
}

}  // namespace tavro
