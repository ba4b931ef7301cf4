// The bytes of a segment's .tsinfo file, as the segment rule reads them.

#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavro::sync::parseTsinfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
