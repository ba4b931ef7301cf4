// seatcap's YAML configuration file, as a start and a reload decode it.

#include "config.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  seatcap::Settings settings;
  seatcap::decodeConfig(text, settings);
  seatcap::describeSettings(settings);
  return 0;
}
