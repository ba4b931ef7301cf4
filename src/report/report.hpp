#pragma once
// The status reporter: samples the node's load and posts it with the stream
// states to the portal.

#include "report/device.hpp"

#include <string>

namespace tavro::report {

/// Sets the report's host and version, starts the device sampler and the
/// status poster, and returns.
void Init();

/// The report as the portal receives it: two-space indent, keys in order, no
/// final newline.
std::string serializeDeviceStatus(const deviceStatus& status);

/// One pass of the sampler, without its pause: processor (one second),
/// disk, memory and throughput, each stored as soon as it is known.
void sampleDeviceStatus();

/// One pass of the poster, without its pause: the stream states taken, the
/// report posted to the portal, the result logged.
void postDeviceStatus();

/// The load figures of the latest sampling pass, as the metrics show them.
struct nodeFigures {
  std::int64_t cpuPercent = 0;
  std::int64_t memPercent = 0;
  std::int64_t diskPercent = 0;
  std::int64_t netInBytesPerSecond = 0;
  std::int64_t netOutBytesPerSecond = 0;
};
nodeFigures NodeFigures();

/// Test hooks: the report as it stands, and a replacement for it.
deviceStatus deviceStatusForTest();
void setDeviceStatusForTest(deviceStatus status);

}  // namespace tavro::report
