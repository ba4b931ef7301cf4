#pragma once
// The node's own load: processor, memory and root disk on demand from the
// kernel, and interface bandwidth from a sampler that runs in the background.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct statvfs;

namespace tavro::tool {

/// One interface's bandwidth over a one-second pause, in kB/s (1 kB = 1000 bytes).
struct NetInfo {
  std::string NetCard;
  std::int64_t InputBand = 0;
  std::int64_t OutputBand = 0;
};

/// A published sample list; never modified after publication.
using NetInfoList = std::shared_ptr<const std::vector<NetInfo>>;

/// Total and used size in MiB and the used percentage (truncated).
struct Usage {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t percent = 0;
};

/// Memory from /proc/meminfo; all 0 when it cannot be read.
Usage Memory();

/// The file system mounted at "/"; all 0 when it cannot be read.
Usage Disk();

/// Busy percentage of all processors over one second (blocks for that second);
/// 0 when it cannot be measured.
std::int64_t Cpu();

/// Starts the bandwidth sampler, one pass after the other, each lasting at
/// least one second; call once.
void GoNet();

/// The samples published last; empty before the first pass ends.
NetInfoList CurNets();

/// One pass: every interface in the system's order, one second each.
std::vector<NetInfo> calNet();

/// Received and transmitted kB/s of one interface over one second; 0, 0 after
/// a read error, which is written to standard output.
std::pair<std::int64_t, std::int64_t> ethBand(const std::string& name);

struct Flow {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

/// The byte counters of one interface from /proc/net/dev. "" or the read error.
std::string totalFlowByDevice(const std::string& name, Flow& out);

/// The counters of `name` in a text laid out like /proc/net/dev, the columns
/// found from its header lines.
Flow flowFromNetDev(std::string_view text, std::string_view name);

/// Memory figures from a text laid out like /proc/meminfo.
Usage memoryFromMeminfo(std::string_view text);

/// Disk figures from the status of a file system.
Usage diskFromStatvfs(const struct statvfs& st);

/// The busy percentage between two texts laid out like /proc/stat; nullopt
/// when either has no aggregate line.
std::optional<std::int64_t> cpuFromStat(std::string_view first, std::string_view second);

/// Test hooks: where the counters are read from, what the measuring pause
/// does (a real one-second sleep when unset), and the published samples.
void setNetDevPathForTest(std::string path);
void setPauseForTest(std::function<void()> pause);
void setNetInfosForTest(std::vector<NetInfo> list);

}  // namespace tavro::tool
