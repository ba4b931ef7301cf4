#pragma once
// The status report and the load figures it carries.

#include "platform/record.hpp"
#include "sync/monitor/monitor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavro::report {

struct deviceStatus {
  std::string Host;
  std::string Version;
  std::int64_t Cpu = 0;
  std::int64_t Mem = 0;
  std::int64_t Disk = 0;
  std::int64_t NetIn = 0;
  std::int64_t NetOut = 0;
  /// nullopt when no stream is to be reported: the portal expects null, not [].
  std::optional<std::vector<sync::StreamStatus>> Streams;

  static constexpr std::string_view typeName = "report.deviceStatus";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(
        field("host", "Host", &deviceStatus::Host),
        field("version", "Version", &deviceStatus::Version),
        field("cpu", "Cpu", &deviceStatus::Cpu), field("mem", "Mem", &deviceStatus::Mem),
        field("disk", "Disk", &deviceStatus::Disk), field("netIn", "NetIn", &deviceStatus::NetIn),
        field("netOut", "NetOut", &deviceStatus::NetOut),
        field("streams", "Streams", &deviceStatus::Streams));
  }
};

/// Busy percentage of all processors over one second (blocks for it).
std::int64_t cpuStatus();

/// Used memory percentage.
std::int64_t memStatus();

/// Used percentage of the file system at "/".
std::int64_t diskStatus();

/// Receive and transmit kB/s (1 kB = 1000 bytes) of the busiest interface
/// other than "lo" (each maximum taken on its own), from the latest
/// bandwidth samples; the report shows them in Mbit/s (kBpsToMbps).
std::pair<std::int64_t, std::int64_t> netBand();

/// kB/s to whole Mbit/s, truncated.
std::int64_t kBpsToMbps(std::int64_t kBps);

}  // namespace tavro::report
