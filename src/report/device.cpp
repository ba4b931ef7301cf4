#include "report/device.hpp"

#include "tool/device.hpp"

#include <algorithm>

namespace tavro::report {

std::int64_t cpuStatus() {
  return tool::Cpu();
}

std::int64_t memStatus() {
  return tool::Memory().percent;
}

std::int64_t diskStatus() {
  return tool::Disk().percent;
}

std::pair<std::int64_t, std::int64_t> netStatus() {
  std::int64_t in = 0, out = 0;
  for (const auto& n : *tool::CurNets()) {
    if (n.NetCard == "lo") continue;
    in = std::max(in, n.InputBand);
    out = std::max(out, n.OutputBand);
  }
  // kB/s to Mbit/s.
  return {in * 8 / 1000, out * 8 / 1000};
}

}  // namespace tavro::report
