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
/// the caller's address, never a token. The lines of each kind (missing,
/// wrong) are at most one a second: the first as it is, a later one with
/// the number of refusals it stands for.
platform::http::Handler requireHookToken(platform::http::Handler handler);
platform::http::AsyncHandler requireHookTokenAsync(platform::http::AsyncHandler handler);

/// Writes the count of refusals not yet told, once their second is over;
/// called by the expiry task, so a burst that stops is still told.
void flushRefusalLines();

}  // namespace seatcap
