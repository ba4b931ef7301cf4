#pragma once
// Per-stream monitors: the table that owns their state (monitor_table.cpp),
// the registry that gives every pushed stream one and the check pass
// (monitor.cpp), the follower loop that reads every push log (follow.cpp),
// the pure judgement and its rules (check.cpp, health.cpp), the segment rule
// (segment.cpp), every kill of a push (kills.cpp) and the endpoints that show
// it all (endpoints.cpp).
//
// Every interval is measured on the monotonic clock (platform::clock::
// monoNow): receive times, the grace, the cadence of the checks. The wall
// clock only names fault times for people.

#include "platform/http_server.hpp"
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

// ---- registry and log following ----

/// One pass of the monitor registry: a monitor for every pushed stream.
void syncLogScanRoutine();

/// Files one line for the stream's monitor (dropped when there is none),
/// after writing it to the agent's log.
void add2Lines(const std::string& line, const StreamInfo& s);

/// The lines received within the last 60 seconds before `now`, in order.
std::vector<lineInfo> clearLines(std::vector<lineInfo> lines, std::int64_t now);

/// Records the log a push was just started with: a monitor that follows
/// another log for the same station ends, and the next registry pass
/// follows this one.
void notePushLog(const std::string& station, const std::string& path);

/// The log a stream's push writes: the one it was started with, or, for a
/// push taken over from an earlier run, the one its record names.
std::string followedLogPath(const StreamInfo& s);

/// The frame rate and speed of one progress line, each when it carries a
/// finite number: "fps=" with its fraction kept, "speed=" up to its "x".
struct progressFigures {
  std::optional<double> fps;
  std::optional<double> speed;
};
progressFigures progressOf(std::string_view line);

// ---- health checks ----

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

/// One check pass over the monitor table: judged under the table lock,
/// lines, alerts and kills carried out after it is released.
void checkStream();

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

// ---- endpoints and stream states ----

/// One stream's state in the status report.
struct StreamStatus {
  std::int64_t LiveStreamID = 0;
  std::string LiveStreamName;
  std::int64_t Status = 0;

  static constexpr std::string_view typeName = "StreamStatus";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("liveStreamID", "LiveStreamID", &StreamStatus::LiveStreamID),
                           field("liveStreamName", "LiveStreamName", &StreamStatus::LiveStreamName),
                           field("status", "Status", &StreamStatus::Status));
  }
};

/// The state of every pushed stream with a station address, in list order:
/// its monitor's status, or 3 when it has none.
std::vector<StreamStatus> GetStreamStatus();

/// One monitor as the metrics show it.
struct monitorFigures {
  std::int64_t ID = 0;
  std::string Name;
  std::string SID;
  std::string StationURL;
  std::int64_t status = 0;
  std::int64_t pushDuration = 0;  ///< seconds since startMonitorTime
  std::int64_t errCount = 0;
  std::int64_t recoveries = 0;
  std::optional<double> fps;
  std::optional<double> speed;
};

/// Every monitor's figures, copied under the table lock and nothing more.
std::vector<monitorFigures> MonitorFigures();

void NodePushHandler(const platform::http::Request& req, platform::http::Response& res);
void MonitorHandler(const platform::http::Request& req, platform::http::Response& res);
void StreamHandler(const platform::http::Request& req, platform::http::Response& res);

/// The agent's endpoints in registration order, before the cross-origin wrapper.
std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes();

// ---- test hooks ----

/// Empties the monitor table and lets the follower loop drop every log.
void resetMonitorsForTest();
void dropFollowersForTest();
/// Puts a monitor into the table as the registry would create it, without a task.
void addMonitorForTest(const streamMonitor& m);
/// A copy of the monitor under a station address.
std::optional<streamMonitor> monitorForTest(const std::string& stationURL);
/// How long a followed log may stay silent before the follower looks at
/// whether it is missing or its stream dropped (10 s by default).
void setTailDeadlineForTest(std::chrono::milliseconds deadline);

}  // namespace tavro::sync
