#include "store.hpp"

#include <fmt/format.h>

namespace seatcap {

std::string startLine(const Seat& seat, const StartResult& r, std::int64_t cap) {
  switch (r.verdict) {
    case Verdict::Repeated:
      return fmt::format("on_start repeat: stream={} client={} count={}\n", seat.stream,
                         seat.client, r.count);
    case Verdict::Admitted:
      return fmt::format("on_start ok: stream={} client={} count={}\n", seat.stream, seat.client,
                         r.count);
    case Verdict::Refused:
      return fmt::format("on_start reject: stream={} client={} current={} max={}\n", seat.stream,
                         seat.client, r.count, cap);
    case Verdict::Unavailable:
      break;
  }
  return "";
}

std::string stopLine(const Seat& seat, std::int64_t count) {
  return fmt::format("on_stop cleanup: stream={} client={} count={}\n", seat.stream, seat.client,
                     count);
}

}  // namespace seatcap
