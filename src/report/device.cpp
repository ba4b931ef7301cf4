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

std::int64_t kBpsToMbps(std::int64_t kBps) {
  return kBps * 8 / 1000;
}

std::pair<std::int64_t, std::int64_t> netBand() {
  std::int64_t in = 0, out = 0;
  // Held by name: a range over *CurNets() would lose the list's last owner
  // at the end of the range expression when the sampler swaps in a new one.
  auto nets = tool::CurNets();
  for (const auto& n : *nets) {
    if (n.NetCard == "lo") continue;
    in = std::max(in, n.InputBand);
    out = std::max(out, n.OutputBand);
  }
  return {in, out};
}

}  // namespace tavro::report
