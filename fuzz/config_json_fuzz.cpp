// The agent's config.json, as a start and a reload decode it, and the line
// that prints what was loaded.

#include "config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavro::config::configure c;
  if (!tavro::config::parseConfig(text, c).empty()) return 0;
  tavro::config::printConfig(c);
  tavro::config::changedKeys(c, tavro::config::configure{});
  return 0;
}
