#pragma once
// seatcap's counters and its /metrics route. A counting point costs one
// relaxed increment on a cache line of its own, so the callbacks do not
// slow down and the server's threads do not contend for the counters.

#include "platform/http_server.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace seatcap::metrics {

enum class Counted {
  startAdmitted,  ///< a new client was given a place
  startRepeated,  ///< a present client started again
  startRefused,   ///< 403: the stream was full
  stop,           ///< a stop callback with a valid body
  badRequest,     ///< 400: a body that is not a hook request
  count
};

struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
};
extern Counter counters[static_cast<std::size_t>(Counted::count)];

inline void note(Counted c) {
  counters[static_cast<std::size_t>(c)].value.fetch_add(1, std::memory_order_relaxed);
}

inline std::uint64_t total(Counted c) {
  return counters[static_cast<std::size_t>(c)].value.load(std::memory_order_relaxed);
}

/// The exposition text for these counters and the present table.
std::string render(std::size_t clients, std::size_t streams, std::int64_t cap);

/// GET or HEAD /metrics; any other method gets 405.
void MetricsHandler(const platform::http::Request& req, platform::http::Response& res);

}  // namespace seatcap::metrics
