// The kernel's statistics texts the device metrics read: /proc/meminfo,
// /proc/net/dev and two readings of /proc/stat. The input is taken as each;
// split at its first form feed, its two parts are the two readings.

#include "tool/device.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavro::tool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Usage mem = memoryFromMeminfo(text);
  if (mem.total < 0 || mem.used < 0 || mem.used > mem.total || mem.percent < 0 || mem.percent > 100)
    std::abort();

  // The interface asked for is the first line's first word.
  std::string_view name = text.substr(0, text.find_first_of(" \n"));
  flowFromNetDev(text, name);
  flowFromNetDev(text, "eth0");

  auto ff = text.find('\f');
  std::string_view first = text.substr(0, ff);
  std::string_view second = ff == std::string_view::npos ? text : text.substr(ff + 1);
  if (auto cpu = cpuFromStat(first, second); cpu && (*cpu < 0 || *cpu > 100)) std::abort();
  return 0;
}
