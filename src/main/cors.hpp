#pragma once
// The cross-origin wrapper every endpoint of the agent passes through.

#include "platform/http_server.hpp"

namespace tavro {

/// Adds the five Access-Control-* headers to every reply; answers an
/// "OPTIONS" preflight itself with 200 and an empty body.
platform::http::Handler corsMiddleware(platform::http::Handler next);

}  // namespace tavro
