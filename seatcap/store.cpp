#include "store.hpp"

#include "platform/logsafe.hpp"

#include <fmt/format.h>

namespace seatcap {

using platform::logsafe::safe;

std::string startLine(const Seat& seat, const StartResult& r, std::int64_t cap) {
  switch (r.verdict) {
    case Verdict::Repeated:
      return fmt::format("on_start repeat: stream={} client={} count={}\n", safe(seat.stream),
                         safe(seat.client), r.count);
    case Verdict::Admitted:
      return fmt::format("on_start ok: stream={} client={} count={}\n", safe(seat.stream),
                         safe(seat.client), r.count);
    case Verdict::Refused:
      return fmt::format("on_start reject: stream={} client={} current={} max={}\n",
                         safe(seat.stream), safe(seat.client), r.count, cap);
    case Verdict::Unavailable:
      break;
  }
  return "";
}

std::string stopLine(const Seat& seat, std::int64_t count) {
  return fmt::format("on_stop cleanup: stream={} client={} count={}\n", safe(seat.stream),
                     safe(seat.client), count);
}

}  // namespace seatcap
