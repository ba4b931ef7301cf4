// seatcap's `redis` setting: the address, the sentinels and the credentials.
// A password never shows in the texts made for lines.

#include "redis_address.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  seatcap::maskRedisPassword(text);
  seatcap::RedisTarget t;
  if (!seatcap::parseRedisTarget(text, t).empty()) return 0;
  seatcap::describeTarget(t);
  for (const auto& s : t.sentinels) s.text();
  return 0;
}
