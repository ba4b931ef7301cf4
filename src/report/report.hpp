#pragma once
// The status reporter and the agent's HTTP endpoints.

#include "platform/http_server.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tavro::report {

/// Starts the device sampler and the status poster.
void Init();

/// The agent's endpoints in registration order, before the cross-origin wrapper.
std::vector<std::pair<std::string, platform::http::Handler>> Routes();

}  // namespace tavro::report
