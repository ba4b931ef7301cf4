// The monitor registry, which gives every pushed stream a monitor on the log
// its push writes, and the check pass, which judges the monitors in the
// table and carries the verdicts out (lines, alerts, kills) after it.

#include "sync/monitor.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/kills.hpp"
#include "sync/monitor_table.hpp"
#include "sync/publish.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void writeLines(const std::vector<logLine>& lines) {
  for (const auto& l : lines) {
    if (l.error)
      EE("{}", safe(l.text));
    else
      II("{}", safe(l.text));
  }
}

}  // namespace

void sortErrInfoNewestFirst(sortErrInfo& list) {
  std::stable_sort(list.begin(), list.end(), [](const ErrInfo& i, const ErrInfo& j) {
    return i.ErrorTimeMs > j.ErrorTimeMs;
  });
}

// ---- registry ----

void syncLogScanRoutine() {
  auto list = currentStreams();
  static const std::vector<StreamInfo>& none = *new std::vector<StreamInfo>;
  const std::vector<StreamInfo>& streams = list && *list ? **list : none;

  // The log each listed stream's push writes, and which of them are gone;
  // looked at outside the table lock.
  std::vector<std::string> paths = pushLogPaths(streams);
  std::vector<std::pair<std::string, std::string>> missing;
  std::unordered_set<std::string_view> looked;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (paths[i].empty() || !looked.insert(streams[i].StationURL).second) continue;
    if (fileMissing(paths[i])) missing.emplace_back(streams[i].StationURL, paths[i]);
  }

  std::int64_t now = platform::clock::monoNow();
  std::vector<newMonitor> created;
  registryCount count = createMonitors(streams, paths, now, created);
  followLogs(std::move(created));
  II("syncLogScanRoutine() 总推流{}个，被监测推流{}个", count.total, count.monitored);

  // A listed stream whose log has been missing too long: its push writes
  // into a deleted file nobody can read, and the next reconciliation pass
  // starts it into a new one.
  std::vector<killRequest> kills;
  for (auto& [station, log] : logsMissingTooLong(missing, now, kLostLogSeconds))
    kills.push_back({station, "", 0, log});
  carryOutKills(kills);
}

// ---- the check pass ----

void checkStream() {
  std::int64_t now = platform::clock::monoNow();
  // Segment files are read outside the table lock: a slow disk must not
  // hold the follower loop and the endpoints.
  bool segments = !config::Current().SegmentPath.empty();
  std::unordered_map<std::string, segmentResult> segmentOf;
  if (segments)
    for (const auto& [station, name] : dueMonitors(now))
      segmentOf[station] = checkEXTINFTooBig(name, station);

  std::vector<checkVerdict> verdicts =
      judgeDueMonitors(now, platform::clock::unixNow(), segments ? &segmentOf : nullptr);
  // The lock is released: lines, alerts and kills wait for nobody's reply.
  for (const auto& v : verdicts) writeLines(v.log);
  const std::string host = config::Current().Host;
  for (const auto& v : verdicts)
    if (!v.faulted && v.recoveryDue) TgRecovery(v.name, host, v.outageSeconds);

  std::vector<killRequest> kills;
  std::vector<std::string> announced;
  for (const auto& v : verdicts) {
    if (!v.faulted) continue;
    bool sent = false;
    for (const auto& [rule, desc] : v.alerts) {
      sent = TgMessage(v.name, host, desc) || sent;
      tool::tally::noteRuleFailure(rule);
    }
    if (sent) announced.push_back(v.station);
    kills.push_back({v.station, v.name, v.alerts.front().first, ""});
  }
  // A fault restarts the monitor's grace, so no judgement of it can come
  // between the pass above and this mark.
  if (!announced.empty()) markAnnounced(announced);
  carryOutKills(kills);
  for (const auto& v : verdicts)
    if (v.faulted) noteBackoffFault(v.station, v.name);
}

}  // namespace tavro::sync
