// seatcap's YAML configuration file, as a start and a reload decode it.

#include "config.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::int64_t cap = 1;
  seatcap::Settings settings;
  seatcap::decodeConfig(text, cap, settings);
  return 0;
}
