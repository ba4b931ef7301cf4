#pragma once
// The shared secret that makes a callback SRS's own: with `hook_token` set,
// SRS is configured to call ".../on_start?token=<it>", and a callback
// without it is refused before the admission logic sees it.

#include "platform/http_server.hpp"

#include <string_view>

namespace seatcap {

/// Whether `given` equals `want`, in time that depends only on the length
/// of `want`, so that a caller cannot find the token byte by byte.
bool tokenMatches(std::string_view given, std::string_view want);

/// `handler` behind the `hook_token` setting in force (read at each call, so
/// a reload applies at once): with a token set, a request whose query has no
/// "token" equal to it gets 403 "forbidden" and one line naming the route and
/// the caller's address, never a token.
platform::http::Handler requireHookToken(platform::http::Handler handler);

}  // namespace seatcap
