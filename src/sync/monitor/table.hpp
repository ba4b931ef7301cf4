#pragma once
// The one owner of the monitors' state: the monitor table, the log each
// push was started with, and how long listed logs have been missing, under
// one lock that is held for in-memory work only. Every operation here copies
// in or out and returns; reading files, judging rules' output into log
// lines, killing and formatting replies happen outside it.

#include "sync/monitor/health.hpp"
#include "sync/monitor/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::sync {

/// A monitor the registry just created: the follower loop takes it on.
struct newMonitor {
  StreamInfo stream;
  std::string logPath;
};

/// Starts or goes on timing the missing logs (station, path) seen at `now`;
/// forgets every other. Returns those missing for `limit` seconds, whose
/// timer then starts again.
std::vector<std::pair<std::string, std::string>> logsMissingTooLong(
    const std::vector<std::pair<std::string, std::string>>& missing, std::int64_t now,
    std::int64_t limit);

/// Creates a monitor (status 3, created at `now`) for every stream to be
/// pushed that has none, with its log from `paths`. Returns the streams
/// counted, the monitors in the table afterwards, and the new ones.
struct registryCount {
  std::int64_t total = 0;
  std::size_t monitored = 0;
};
registryCount createMonitors(const std::vector<StreamInfo>& streams,
                             const std::vector<std::string>& paths, std::int64_t now,
                             std::vector<newMonitor>& created);

/// One line read by the follower loop, ready to be filed.
struct filedLine {
  const std::string* station;  ///< owned by the follower for the call
  std::string line;
  std::int64_t recvTime = 0;
  progressFigures progress;
};

/// The most a monitor keeps of its lines (monitorMaxLines,
/// monitorMaxLineBytes): their number and the bytes of their text.
struct lineBounds {
  std::size_t lines = 0;
  std::size_t bytes = 0;
};
/// The bounds the settings in force ask for.
lineBounds currentLineBounds();

/// Files a batch of lines, in order, into their monitors (dropped for a
/// station without one): one lock for the whole batch. A monitor then over
/// `bounds` lets its oldest lines go, counted.
void fileLines(const std::vector<filedLine>& batch, lineBounds bounds);

/// Files one line for the stream's monitor (dropped when there is none),
/// after writing it to the agent's log, as the follower loop does.
void add2Lines(const std::string& line, const StreamInfo& s);

/// Removes the monitor of `station`.
void endMonitor(const std::string& station);

/// The stations and names of the monitors due at `now`.
std::vector<std::pair<std::string, std::string>> dueMonitors(std::int64_t now);

/// Judges every monitor due at `now` (monotonic; `wallNow` the wall clock's
/// reading) in place. `segmentOf` holds the segment
/// verdicts when the segment rule is on (a monitor due without one waits for
/// the next pass). Returns the verdicts that ask for something: a fault or a
/// recovery, and every verdict's log lines.
std::vector<checkVerdict> judgeDueMonitors(
    std::int64_t now, std::int64_t wallNow,
    const std::unordered_map<std::string, segmentResult>* segmentOf);

/// Marks the open episodes of `stations` as announced.
void markAnnounced(const std::vector<std::string>& stations);

/// A monitor as the endpoints and the metrics show it: everything but its lines.
struct monitorCopy {
  StreamInfo stream;
  std::int64_t startMonitorTime = 0;
  std::int64_t status = 0;
  sortErrInfo errInfos;
  std::int64_t errCount = 0;
  std::int64_t recoveryCount = 0;
  std::optional<double> lastFps;
  std::optional<double> lastSpeed;
};

/// Copies of the monitors whose stream `match` accepts (every one without
/// it); with `withFaults` false their fault lists are left empty.
std::vector<monitorCopy> monitorCopies(bool withFaults = true,
                                       const std::function<bool(const StreamInfo&)>& match = {});

/// The status of the monitor of each station, or 3 when it has none.
std::vector<std::int64_t> statusesOf(const std::vector<std::string>& stations);

/// Hands new monitors to the follower loop.
void followLogs(std::vector<newMonitor> monitors);

// ---- test hooks ----

/// Puts a monitor into the table as the registry would create it, without a task.
void addMonitorForTest(const streamMonitor& m);
/// A copy of the monitor under a station address.
std::optional<streamMonitor> monitorForTest(const std::string& stationURL);
}  // namespace tavro::sync
