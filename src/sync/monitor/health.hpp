#pragma once
// The check pass's judgement: the eight health rules, the segment rule and
// the verdict that tells the pass what to carry out. Pure: nothing here
// reads a clock, a file outside the segment rule, or writes a line.

#include "platform/record.hpp"
#include "sync/monitor/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavro::sync {

/// A line a rule or a judgement asks to be written to the agent's log.
struct logLine {
  bool error = false;
  std::string text;
  bool operator==(const logLine&) const = default;
};

/// A rule's verdict: 0 not judged, 1 passed, 2 failed (with the reason), -1
/// the segment rule could not find the segment key; and its log lines.
struct ruleResult {
  int code = 0;
  std::string desc;
  std::vector<logLine> log;
};

/// Whether a monitor is judged at `now` (monotonic seconds): 30 s after its
/// creation or last fault, at most every 6 s.
bool dueForCheck(const streamMonitor& m, std::int64_t now);

/// What a judgement asks for: one alert per failing rule (rule number and
/// text) and, on a fault, the kill of the station's push.
struct checkVerdict {
  std::string name;
  std::string station;
  std::vector<std::pair<int, std::string>> alerts;
  bool faulted = false;
  /// The judgement closed an episode whose fault alert went out: a recovery
  /// alert is due, for an outage of this many seconds.
  bool recoveryDue = false;
  std::int64_t outageSeconds = 0;
  /// The rules' lines, in order, for the caller to write.
  std::vector<logLine> log;
};

struct segmentResult;

/// Judges one monitor with the eight rules at `now` (monotonic seconds) and
/// the wall clock `wallNow` (for the fault's time), the segment rule's
/// verdict given; updates its state (and records a fault) in place. Reads no
/// clock and writes nothing: what must follow is in the verdict.
checkVerdict judgeMonitor(streamMonitor& m, std::int64_t now, std::int64_t wallNow,
                          const segmentResult& segment);

ruleResult checkFps(const std::string& streamName, const std::vector<lineInfo>& lines);
ruleResult checkSpeed(const std::string& streamName, const std::vector<lineInfo>& lines);
/// `now` is monotonic; the texts name the wall-clock seconds, `wallNow` being now's.
ruleResult checkLogTimeout(const std::string& streamName, const std::vector<lineInfo>& lines,
                           std::int64_t now, std::int64_t wallNow);
ruleResult checkErrorWhileDecodingStream(std::int64_t streamingTime, const std::string& streamName,
                                         const std::vector<lineInfo>& lines, std::int64_t now);
ruleResult checkDecodeSliceHeaderError(std::int64_t streamingTime, const std::string& streamName,
                                       const std::vector<lineInfo>& lines, std::int64_t now);
ruleResult checkErrorDuringDemuxingInputOutputError(std::int64_t streamingTime,
                                                    const std::string& streamName,
                                                    const std::vector<lineInfo>& lines,
                                                    std::int64_t now);
ruleResult checkNonMonotonousDTS(std::int64_t streamingTime, const std::string& streamName,
                                 const std::vector<lineInfo>& lines, std::int64_t now);

/// A value or the error text that says why there is none.
template <class T>
struct parsed {
  T value{};
  std::string error;
};

// ---- segment duration ----

/// One .tsinfo file: the segment's start (Unix seconds) and duration.
struct TsinfoData {
  std::int64_t ExtStartTime = 0;
  float Extinf = 0;

  static constexpr std::string_view typeName = "TsinfoData";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("#EXT-START-TIME", "ExtStartTime", &TsinfoData::ExtStartTime),
                           field("#EXTINF", "Extinf", &TsinfoData::Extinf));
  }
};

/// Rule 8: fails on a segment of 20 s or more that started less than 60 s
/// ago below the stream's segment directory.
struct segmentResult {
  int code = 0;
  float extinf = 0;
  std::string desc;
};
segmentResult checkEXTINFTooBig(const std::string& streamName, const std::string& stationURL);

/// The absolute paths of the .tsinfo files below `root`, depth first, names
/// in byte order, links not followed; what was found before an error, and it.
std::pair<std::vector<std::string>, std::string> GetTsinfoFiles(const std::string& root);

/// Reads the .tsinfo file at `path` (a regular file of sensible size only)
/// and parses it.
parsed<TsinfoData> parseTsinfoFile(const std::string& path);

/// The bytes of a .tsinfo file as a segment description.
parsed<TsinfoData> parseTsinfo(std::string_view content);

}  // namespace tavro::sync
