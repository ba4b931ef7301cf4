#pragma once
// The cross-origin wrapper every endpoint of the agent passes through, and
// the token check in front of every request.

#include "platform/http_server.hpp"

#include <functional>
#include <string>

namespace tavro {

/// Adds the five Access-Control-* headers to every reply; answers an
/// "OPTIONS" preflight itself with 200 and an empty body.
platform::http::Handler corsMiddleware(platform::http::Handler next);

/// The server's gate for `apiToken`, read through `token` at every request
/// so that a reload applies at once. Empty: every request passes, as
/// without a gate. Set: a request that does not carry it (bearer token or
/// ?token=, compared in constant time) gets 401 with "WWW-Authenticate:
/// Bearer" whatever its path or method, and no handler runs.
std::function<bool(const platform::http::Request&, platform::http::Response&)> apiTokenGate(
    std::function<std::string()> token);

}  // namespace tavro
