#pragma once
// The monitors' own types: a monitor, its filed lines and its faults. The
// table (table.cpp) owns every monitor; the registry (registry.cpp) gives
// every pushed stream one, the follower loop (follow.cpp) files its lines,
// the check pass (health.cpp, segment.cpp) judges it and the
// endpoints (endpoints.cpp) show it.
//
// Every interval is measured on the monotonic clock (platform::clock::
// monoNow): receive times, the grace, the cadence of the checks. The wall
// clock only names fault times for people.

#include "platform/record.hpp"
#include "sync/sync.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavro::sync {

/// One filed push-log line.
struct lineInfo {
  std::int64_t recvTime = 0;  ///< monotonic seconds when it was read
  std::string line;           ///< trimmed, never empty
};

/// One recorded fault.
struct ErrInfo {
  std::int64_t ErrorTimeMs = 0;  ///< Unix seconds, whatever the name says
  std::string ErrorTime;         ///< the same moment as Cur() shows it
  std::string ErrorCode;         ///< the failing rules' codes, in rule order

  static constexpr std::string_view typeName = "ErrInfo";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("ErrorTimeMs", "ErrorTimeMs", &ErrInfo::ErrorTimeMs),
                           field("errorTime", "ErrorTime", &ErrInfo::ErrorTime),
                           field("errorCode", "ErrorCode", &ErrInfo::ErrorCode));
  }
};

/// Faults in the order they were recorded; sortErrInfo() orders a copy
/// newest first.
using sortErrInfo = std::vector<ErrInfo>;
void sortErrInfoNewestFirst(sortErrInfo& list);

/// The live state of one monitored stream.
struct streamMonitor {
  StreamInfo stream;  ///< the record as it was when the monitor was created
  std::int64_t startMonitorTime = 0;
  std::int64_t streamingTime = 0;
  std::int64_t lastCheckTime = 0;
  std::int64_t status = 0;  ///< 3 created, 1 healthy, 4 faulted and killed
  std::vector<lineInfo> lines;
  /// The bytes of the lines' text, kept with them for the bound.
  std::size_t lineBytes = 0;
  sortErrInfo errInfos;
  std::int64_t errCount = 0;
  /// The newest frame rate and speed that a filed line carried; kept
  /// across faults, since they are what the log said last.
  std::optional<double> lastFps;
  std::optional<double> lastSpeed;
  /// The push log this monitor follows.
  std::string logPath;
  /// The open fault episode: monotonic seconds of its first fault, and
  /// whether that fault's alert went out. Closed by the first healthy
  /// judgement after it.
  std::optional<std::int64_t> episodeStart;
  bool episodeAnnounced = false;
  /// Episodes closed by a healthy judgement.
  std::int64_t recoveryCount = 0;
};

/// The lines received within the last 60 seconds before `now`, in order.
std::vector<lineInfo> clearLines(std::vector<lineInfo> lines, std::int64_t now);

/// The bytes of the lines' text.
std::size_t lineBytesOf(const std::vector<lineInfo>& lines);

/// The frame rate and speed of one progress line, each when it carries a
/// finite number: "fps=" with its fraction kept, "speed=" up to its "x".
struct progressFigures {
  std::optional<double> fps;
  std::optional<double> speed;
};
progressFigures progressOf(std::string_view line);

}  // namespace tavro::sync
