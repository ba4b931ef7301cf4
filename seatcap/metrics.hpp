#pragma once
// seatcap's counters and its /metrics route. A counting point costs one
// relaxed increment on a cache line of its own, so the callbacks do not
// slow down and the server's threads do not contend for the counters.

#include "platform/http_server.hpp"
#include "srs_presence.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace seatcap::metrics {

enum class Counted {
  startAdmitted,        ///< a new client was given a place
  startRepeated,        ///< a present client started again
  startRefused,         ///< 403: the stream was full
  stop,                 ///< a stop callback with a valid body
  badRequest,           ///< 400: a body that is not a hook request
  failOpen,             ///< admitted unrecorded: the store could not be reached
  unavailable,          ///< 503: the store could not be reached, fail-closed
  adopted,              ///< clients a listing of SRS put back into the table
  dropped,              ///< clients removed because SRS no longer lists them
  kicked,               ///< players ended through SRS's API: their stream was over its cap
  refusedNoToken,       ///< 403: a callback without the hook token
  refusedWrongToken,    ///< 403: a callback with another token
  startRefusedByToken,  ///< 403: the viewer held its cap (counted in startRefused too)
  viewerSessionEnded,   ///< a viewer's oldest session ended by end_oldest
  count
};

struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
};
extern Counter counters[static_cast<std::size_t>(Counted::count)];

inline void note(Counted c, std::uint64_t n = 1) {
  counters[static_cast<std::size_t>(c)].value.fetch_add(n, std::memory_order_relaxed);
}

inline std::uint64_t total(Counted c) {
  return counters[static_cast<std::size_t>(c)].value.load(std::memory_order_relaxed);
}

/// The Redis primary that the sentinels named.
struct Primary {
  std::string address;  ///< empty until one was found
  std::uint64_t moves = 0;
};

/// What a scrape shows beside the counters.
struct Health {
  std::size_t clients = 0;  ///< present on all streams
  std::size_t streams = 0;  ///< with a client present
  std::size_t overCap = 0;  ///< streams with more clients than the cap
  /// The busiest streams and their clients, as many as `metrics_streams`.
  std::vector<std::pair<std::string, std::size_t>> busiest;
  std::int64_t cap = 1;
  /// Viewers holding max_clients_per_token sessions (token_param set, the
  /// in-memory table only); absent otherwise.
  std::optional<std::size_t> viewersAtCap;
  bool storeUp = true;
  std::vector<SrsServerState> srs;
  std::optional<Primary> primary;  ///< with sentinels only
  std::chrono::steady_clock::time_point now;
};

/// The exposition text for these counters and `h`.
std::string render(const Health& h);

/// GET or HEAD /metrics; any other method gets 405.
void MetricsHandler(const platform::http::Request& req, platform::http::Response& res);

}  // namespace seatcap::metrics
