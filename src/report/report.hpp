#pragma once
// The status reporter: samples the node's load and posts it with the stream
// states to the portal.

#include "report/device.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace tavro::report {

/// The report as the portal receives it: two-space indent, keys in order, no
/// final newline.
std::string serializeDeviceStatus(const deviceStatus& status);

/// The load figures of the latest sampling pass, as the metrics show them.
struct nodeFigures {
  std::int64_t cpuPercent = 0;
  std::int64_t memPercent = 0;
  std::int64_t diskPercent = 0;
  std::int64_t netInBytesPerSecond = 0;
  std::int64_t netOutBytesPerSecond = 0;
};

/// The reporter's state: the report as it stands, each figure written as
/// soon as it is known, and the throughput of the same pass before it is cut
/// to whole Mbit/s, for the metrics, which show bytes. Init makes the
/// agent's, which its sampler and poster share until exit.
class statusReporter {
 public:
  explicit statusReporter(deviceStatus start = {});

  /// One pass of the sampler, without its pause: processor (one second),
  /// disk, memory and throughput, each stored as soon as it is known.
  void sample();

  /// One pass of the poster, without its pause: the stream states taken,
  /// the report posted to the portal, the result logged.
  void post();

  /// The report as it stands.
  deviceStatus status() const;

  /// The figures of the latest sampling pass.
  nodeFigures figures() const;

 private:
  friend void Init();  // the agent's host and version, before its threads

  template <class Fn>
  void update(Fn&& fn);

  mutable std::mutex mu_;  // each write of a figure, and the whole serialisation
  deviceStatus status_;
  std::int64_t netInKBps_ = 0;
  std::int64_t netOutKBps_ = 0;
};

/// Sets the agent's report's host and version, starts the device sampler and
/// the status poster, and returns.
void Init();

/// The agent's figures (all 0 before its first sampling pass).
nodeFigures NodeFigures();

}  // namespace tavro::report
