#include "tool/device.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tool/logger.hpp"
#include "tool/task.hpp"

#include <net/if.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace tavro::tool {
namespace {

using platform::text::splitFields;
using platform::text::splitLines;
using platform::text::trimSpace;

// A base-10 signed 64-bit number with an optional sign; 0 when it is not one.
std::int64_t parseInt64(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. The second check
  // keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12kB" gives 0, as does a number outside the 64-bit range.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// netMutex guards netInfos; hooksMu guards netDevPath and pause. netInfos starts as an empty list,
// not a null pointer, so it can be dereferenced before the first pass has ended.
struct NetState {
  std::mutex netMutex;
  NetInfoList netInfos = std::make_shared<const std::vector<NetInfo>>();
  std::mutex hooksMu;
  std::string netDevPath = "/proc/net/dev";
  std::function<void()> pause;
};

// Allocated once and never destroyed, because the detached sampler may still use it while the
// process exits.
NetState& net() {
  static NetState& s = *new NetState;
  return s;
}

// Returns a copy, so the file is read without holding hooksMu.
std::string netDevPath() {
  auto& s = net();
  std::lock_guard lock(s.hooksMu);
  return s.netDevPath;
}

// The hook is copied under the lock and called after its release, so a long pause does not block
// the setters and a hook may call them itself.
void measuringPause() {
  std::function<void()> pause;
  {
    auto& s = net();
    std::lock_guard lock(s.hooksMu);
    pause = s.pause;
  }
  if (pause)
    pause();
  else
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The list is built before the lock is taken, which leaves only a pointer swap inside it. A reader
// still holding the previous list keeps that one alive.
void publish(std::vector<NetInfo> list) {
  auto next = std::make_shared<const std::vector<NetInfo>>(std::move(list));
  auto& s = net();
  std::lock_guard lock(s.netMutex);
  s.netInfos = std::move(next);
}

// The aggregate processor times of a /proc/stat text, summed as all and
// busy. Kept in clock ticks: whole numbers, so a share that is exactly 50 %
// is not truncated to 49 by rounding in a conversion to seconds.
struct CpuTimes {
  double all = 0;
  double busy = 0;
};

// The first field is compared whole, so "cpu" matches but the per-processor lines "cpu0", "cpu1"
// do not. One malformed number discards the reading. For "cpu 100 0 50 800 50 0 0 0 30 0" the sum
// is 1030, less 30 guest ticks is 1000, and busy is 1000 - 800 - 50 = 150.
std::optional<CpuTimes> cpuTimes(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    auto f = splitFields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice
    double v[10] = {};
    // Columns the line does not have stay 0, and those after the tenth are ignored.
    for (std::size_t i = 1; i < f.size() && i <= 10; ++i) {
      double d = 0;
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), d);
      if (ec != std::errc() || p != f[i].data() + f[i].size()) return std::nullopt;
      v[i - 1] = d;
    }
    double user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4], irq = v[5],
           softirq = v[6], steal = v[7], guest = v[8], guestNice = v[9];
    // Guest time is already part of user and nice time.
    double total = user + system + idle + nice + iowait + irq + softirq + steal + guest + guestNice;
    total -= guest;
    total -= guestNice;
    return CpuTimes{total, total - idle - iowait};
  }
  return std::nullopt;
}

}  // namespace

Usage memoryFromMeminfo(std::string_view text) {
  std::int64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  for (std::string_view line : splitLines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto f = splitFields(line.substr(colon + 1));
    if (f.empty()) continue;
    // In kB; a figure no memory has is kept from overflowing the bytes.
    std::int64_t kb = std::clamp<std::int64_t>(parseInt64(f[0]), 0,
                                               std::numeric_limits<std::int64_t>::max() / 1024);
    std::int64_t bytes = kb * 1024;
    if (key == "MemTotal")
      total = bytes;
    else if (key == "MemFree")
      free = bytes;
    else if (key == "Buffers")
      buffers = bytes;
    else if (key == "Cached")
      cached = bytes;
    else if (key == "SReclaimable")
      reclaimable = bytes;
  }
  if (total <= 0) return {};
  // Kept at 0 rather than wrapping when the counters disagree (containers);
  // taken off one at a time, as figures near the bound would overflow a sum.
  std::int64_t used = total;
  for (std::int64_t part : {free, buffers, cached, reclaimable}) used -= std::min(used, part);
  return {
      total >> 20, used >> 20,
      static_cast<std::int64_t>(static_cast<double>(used) / static_cast<double>(total) * 100.0)};
}

Usage Memory() {
  std::string text;
  if (!platform::files::readFile("/proc/meminfo", text).empty()) return {};
  return memoryFromMeminfo(text);
}

// The percentage is taken of used plus available space, not of the total, so blocks reserved for
// the superuser are left out. With 1000 blocks, 200 free and 150 available, used is 800 and the
// result is 800 / 950, truncated to 84, where 800 / 1000 would give 80.
Usage diskFromStatvfs(const struct statvfs& st) {
  // f_blocks, f_bfree and f_bavail are counted in units of f_frsize; f_bsize may differ.
  auto bsize = static_cast<std::uint64_t>(st.f_frsize);
  std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * bsize;
  std::uint64_t used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * bsize;
  std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * bsize;
  double percent = 0;
  if (used + avail != 0)
    percent = static_cast<double>(used) / static_cast<double>(used + avail) * 100.0;
  return {static_cast<std::int64_t>(total >> 20), static_cast<std::int64_t>(used >> 20),
          static_cast<std::int64_t>(percent)};
}

Usage Disk() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return {};
  return diskFromStatvfs(st);
}

std::optional<std::int64_t> cpuFromStat(std::string_view first, std::string_view second) {
  auto t1 = cpuTimes(first);
  auto t2 = cpuTimes(second);
  if (!t1 || !t2) return std::nullopt;
  if (t2->busy <= t1->busy) return 0;
  if (t2->all <= t1->all) return 100;
  double p = (t2->busy - t1->busy) / (t2->all - t1->all) * 100;
  // Texts with "inf" or "nan" for counters give no share at all.
  if (std::isnan(p)) return 0;
  return static_cast<std::int64_t>(std::clamp(p, 0.0, 100.0));
}

// The counters accumulate from boot, so one reading would only give the average since then; the
// load of the moment needs the difference of two.
std::int64_t Cpu() {
  std::string first, second;
  if (!platform::files::readFile("/proc/stat", first).empty()) return 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!platform::files::readFile("/proc/stat", second).empty()) return 0;
  return cpuFromStat(first, second).value_or(0);
}

// The header must come before the interface lines, since the columns are unknown (-1) until it is
// read. An interface that is not listed yields zeros, not an error.
Flow flowFromNetDev(std::string_view text, std::string_view name) {
  int rxCol = -1, txCol = -1;
  Flow flow;
  for (std::string_view line : splitLines(text)) {
    auto colon = line.find(':');
    // Splitting at the colon also handles a counter written directly after it, as in "eth0:123".
    // The trimmed name must be equal, so "eth0" does not match "eth01".
    if (colon != std::string_view::npos && trimSpace(line.substr(0, colon)) == name) {
      auto f = splitFields(line.substr(colon + 1));
      for (std::size_t i = 0; i < f.size(); ++i) {
        // Columns are numbered from 1, as the header scan below counts them.
        int col = static_cast<int>(i) + 1;
        if (col == rxCol) flow.received = static_cast<std::uint64_t>(parseInt64(f[i]));
        if (col == txCol) flow.transmitted = static_cast<std::uint64_t>(parseInt64(f[i]));
      }
      continue;
    }
    if (line.find("face") == std::string_view::npos) continue;
    // A header: numbered columns start after the "face" part; the first
    // "bytes" column is the receive one, the last the transmit one.
    int counter = 0;
    bool sawBytes = false;
    std::size_t i = 0;
    // In " face |bytes packets errs drop fifo frame compressed multicast|bytes packets ..." the
    // first "bytes" gets column 1, the eight words of that part advance the counter to 9, and the
    // second "bytes" gets column 9.
    for (;;) {
      std::size_t j = line.find('|', i);
      std::string_view part = line.substr(i, j == std::string_view::npos ? j : j - i);
      if (part.find("face") != std::string_view::npos) {
        counter = 1;
      } else if (part.find("bytes") != std::string_view::npos) {
        for (std::string_view word : splitFields(part)) {
          if (word.find("bytes") != std::string_view::npos) {
            (sawBytes ? txCol : rxCol) = counter;
            sawBytes = true;
          }
          ++counter;
        }
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return flow;
}

// out is cleared first, so it holds zeros after a read error.
std::string totalFlowByDevice(const std::string& name, Flow& out) {
  out = {};
  std::string text;
  if (auto err = platform::files::readFile(netDevPath(), text); !err.empty()) return err;
  out = flowFromNetDev(text, name);
  return "";
}

std::pair<std::int64_t, std::int64_t> ethBand(const std::string& name) {
  Flow first, second;
  if (auto err = totalFlowByDevice(name, first); !err.empty()) {
    writeStdout(err + "\n", Severity::Error);
    return {0, 0};
  }
  measuringPause();
  if (auto err = totalFlowByDevice(name, second); !err.empty()) {
    writeStdout(err + "\n", Severity::Error);
    return {0, 0};
  }
  // Unsigned on purpose: a counter that went back shows as a huge figure
  // for one pass, as the kernel's counters are modulo 2^64.
  return {static_cast<std::int64_t>((second.received - first.received) / 1000),
          static_cast<std::int64_t>((second.transmitted - first.transmitted) / 1000)};
}

// The names are copied and the system's array is freed before the slow measuring starts.
// Interfaces are measured in turn, so with four of them a pass takes about four seconds and the
// first figure is the oldest.
std::vector<NetInfo> calNet() {
  std::vector<NetInfo> list;
  struct if_nameindex* ifs = ::if_nameindex();
  if (!ifs) return list;
  std::vector<std::string> names;
  for (auto* p = ifs; p->if_index != 0 && p->if_name; ++p) names.emplace_back(p->if_name);
  ::if_freenameindex(ifs);
  for (const auto& name : names) {
    auto [in, out] = ethBand(name);
    list.push_back({name, in, out});
  }
  return list;
}

void GoNet() {
  startThread("calNet", [] {
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      publish(calNet());
      // A pass without interfaces, or whose reads all failed, takes no time:
      // it is paced to one second instead of spinning (and, for failed
      // reads, flooding standard output). A measured pass lasts longer.
      std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
  });
}

// Only the pointer is copied under the lock.
NetInfoList CurNets() {
  auto& s = net();
  std::lock_guard lock(s.netMutex);
  return s.netInfos;
}

// An empty path restores the default. The path is looked up at each read, so a change in
// mid-measurement lets the two readings come from different files.
void setNetDevPathForTest(std::string path) {
  auto& s = net();
  std::lock_guard lock(s.hooksMu);
  s.netDevPath = path.empty() ? "/proc/net/dev" : std::move(path);
}

// An empty function restores the real sleep.
void setPauseForTest(std::function<void()> pause) {
  auto& s = net();
  std::lock_guard lock(s.hooksMu);
  s.pause = std::move(pause);
}

// A running sampler replaces this list when its current pass ends.
void setNetInfosForTest(std::vector<NetInfo> list) {
  publish(std::move(list));
}

}  // namespace tavro::tool
