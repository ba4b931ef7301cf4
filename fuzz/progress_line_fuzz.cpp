// One line of an FFmpeg push log: the figures the follower files and the
// rules judge.

#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavro::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto figures = progressOf(line);
  if (figures.fps && !std::isfinite(*figures.fps)) std::abort();
  if (figures.speed && !std::isfinite(*figures.speed)) std::abort();
  return 0;
}
