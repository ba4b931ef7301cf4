// The agent's config.json, as a start, a reload and the operator's check
// read it, and the line that prints what was loaded.

#include "config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = tavro::config::checkConfigText(text);
  if (!check.refusals.empty()) return 0;
  tavro::config::printConfig(check.config);
  tavro::config::changedKeys(check.config, tavro::config::configure{});
  return 0;
}
