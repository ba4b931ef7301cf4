#include "hook_token.hpp"

#include "log.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace seatcap {

bool tokenMatches(std::string_view given, std::string_view want) {
  return platform::text::secretEquals(given, want);
}

platform::http::Handler requireHookToken(platform::http::Handler handler) {
  return [handler = std::move(handler)](const platform::http::Request& req,
                                        platform::http::Response& res) {
    auto in = settings();  // held while the token is compared
    const std::string& want = in->HookToken;
    if (want.empty()) return handler(req, res);
    auto given = platform::http::queryValue(req.target(), "token");
    if (given && tokenMatches(*given, want)) return handler(req, res);
    std::string_view target = req.target();
    std::string_view route = target.substr(0, target.find('?'));
    std::string_view peer = platform::http::peerAddress();
    logPrint(fmt::format("hook refused: {} token on {} from {}", given ? "wrong" : "missing",
                         platform::logsafe::safe(route), peer.empty() ? "unknown" : peer));
    platform::http::writeError(res, platform::http::bhttp::status::forbidden, "forbidden");
  };
}

}  // namespace seatcap
