// The monitor table, the registry that gives every pushed stream a monitor
// on the log its push writes, and the check pass that judges the monitors
// under the table lock and carries the verdicts out after releasing it.

#include "sync/monitor.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor_table.hpp"
#include "sync/publish.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

std::mutex& mStreamMonitorsMutex = *new std::mutex;
std::map<std::string, streamMonitor>& mStreamMonitors = *new std::map<std::string, streamMonitor>;

namespace {

// The log each push was started with, by station address: the reconciliation
// writes it, the registry and the followers read it. Taken alone.
std::mutex& mPushLogsMutex = *new std::mutex;
std::unordered_map<std::string, std::string>& mPushLogs =
    *new std::unordered_map<std::string, std::string>;

// Since when (monotonic seconds) the log of a listed stream has been missing;
// the registry task's own.
std::unordered_map<std::string, std::int64_t>& gLogMissingSince =
    *new std::unordered_map<std::string, std::int64_t>;

constexpr std::int64_t kMissingLogLimit = 30;

bool fileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool stillPushed(const std::string& stationURL) {
  auto list = currentStreams();
  if (!list || !*list) return false;
  for (const auto& s : **list)
    if (isPushed(s) && s.StationURL == stationURL) return true;
  return false;
}

void sortErrInfoNewestFirst(sortErrInfo& list) {
  std::stable_sort(list.begin(), list.end(), [](const ErrInfo& i, const ErrInfo& j) {
    return i.ErrorTimeMs > j.ErrorTimeMs;
  });
}

// ---- the logs the pushes write ----

void notePushLog(const std::string& station, const std::string& path) {
  std::lock_guard lock(mPushLogsMutex);
  mPushLogs[station] = path;
}

std::string recordedPushLog(const std::string& station) {
  std::lock_guard lock(mPushLogsMutex);
  auto it = mPushLogs.find(station);
  return it == mPushLogs.end() ? std::string() : it->second;
}

std::string followedLogPath(const StreamInfo& s) {
  // A push taken over from an earlier run has no record: its log is the one
  // its current record names.
  std::string recorded = recordedPushLog(s.StationURL);
  return recorded.empty() ? pushLogPath(s) : recorded;
}

// ---- registry ----

namespace {

// Kills the push of every listed stream whose log has been missing for
// kMissingLogLimit seconds: it writes into a deleted file nobody can read,
// and the next reconciliation pass starts it into a new one.
void restartPushesWithoutLog(const std::vector<std::pair<std::string, std::string>>& missing) {
  std::int64_t now = platform::clock::monoNow();
  std::unordered_set<std::string> seen;
  std::vector<std::string> stations;
  std::vector<std::string> paths;
  for (const auto& [station, path] : missing) {
    seen.insert(station);
    auto [it, fresh] = gLogMissingSince.emplace(station, now);
    if (fresh || now - it->second < kMissingLogLimit) continue;
    it->second = now;  // tried again only after another full period
    stations.push_back(station);
    paths.push_back(path);
  }
  std::erase_if(gLogMissingSince, [&](const auto& e) { return !seen.contains(e.first); });
  auto results = tool::KillPushesByStation(stations);
  for (std::size_t i = 0; i < stations.size(); ++i)
    if (results[i].empty())
      II("syncLogScanRoutine() 推流日志文件已丢失{}秒, 停掉推流以便重新开启, log={}, StationURL={}",
         kMissingLogLimit, safe(paths[i]), safe(stations[i]));
}

}  // namespace

void syncLogScanRoutine() {
  auto list = currentStreams();
  static const std::vector<StreamInfo>& none = *new std::vector<StreamInfo>;
  const std::vector<StreamInfo>& streams = list && *list ? **list : none;

  // The log each listed stream's push writes, and which of them are gone;
  // looked at before the table lock is taken.
  std::vector<std::string> paths(streams.size());
  std::vector<std::pair<std::string, std::string>> missing;
  std::unordered_set<std::string> listed;
  {
    std::lock_guard lock(mPushLogsMutex);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      if (!isPushed(s)) continue;
      listed.insert(s.StationURL);
      auto it = mPushLogs.find(s.StationURL);
      paths[i] = it == mPushLogs.end() ? pushLogPath(s) : it->second;
    }
    std::erase_if(mPushLogs, [&](const auto& e) { return !listed.contains(e.first); });
  }
  std::unordered_set<std::string> looked;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (paths[i].empty() || !looked.insert(streams[i].StationURL).second) continue;
    if (fileMissing(paths[i])) missing.emplace_back(streams[i].StationURL, paths[i]);
  }

  {
    std::lock_guard lock(mStreamMonitorsMutex);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      if (!isPushed(s)) continue;
      ++total;
      if (mStreamMonitors.count(s.StationURL)) continue;
      streamMonitor m;
      m.stream = s;
      m.startMonitorTime = platform::clock::monoNow();
      m.status = 3;
      m.logPath = paths[i];
      mStreamMonitors.emplace(s.StationURL, std::move(m));
      try {
        std::thread(scanStreamLog, s).detach();
      } catch (const std::system_error& e) {
        // Out of threads: no monitor now, a later pass tries again.
        mStreamMonitors.erase(s.StationURL);
        EE("syncLogScanRoutine() 启动监测失败: {}, StationURL={}", e.what(), safe(s.StationURL));
      }
    }
    II("syncLogScanRoutine() 总推流{}个，被监测推流{}个", total, mStreamMonitors.size());
  }
  restartPushesWithoutLog(missing);
}

// ---- the check pass ----

void checkStream() {
  std::int64_t now = platform::clock::monoNow();
  // Segment files are read before the table lock is taken: a slow disk must
  // not hold the followers and the endpoints.
  bool segments = !config::Current().SegmentPath.empty();
  std::unordered_map<std::string, segmentResult> segmentOf;
  if (segments) {
    std::vector<std::pair<std::string, std::string>> due;
    {
      std::lock_guard lock(mStreamMonitorsMutex);
      for (const auto& [station, m] : mStreamMonitors)
        if (dueForCheck(m, now)) due.emplace_back(station, m.stream.Name);
    }
    for (const auto& [station, name] : due) segmentOf[station] = checkEXTINFTooBig(name, station);
  }

  std::vector<checkVerdict> faults;
  std::vector<checkVerdict> recoveries;
  {
    tool::DeferLines deferred;  // the rules' lines are written after the lock
    std::lock_guard lock(mStreamMonitorsMutex);
    for (auto& [station, m] : mStreamMonitors) {
      if (!dueForCheck(m, now) || backoffDefersJudging(station)) continue;
      segmentResult segment;
      if (segments) {
        auto it = segmentOf.find(station);
        if (it == segmentOf.end()) continue;  // due since: judged next pass
        segment = it->second;
      }
      auto v = judgeMonitor(m, now, segment);
      if (v.faulted)
        faults.push_back(std::move(v));
      else if (v.recoveryDue)
        recoveries.push_back(std::move(v));
    }
  }
  // The lock is released: alerts and kills wait for nobody's reply.
  const std::string host = config::Current().Host;
  for (const auto& v : recoveries) TgRecovery(v.name, host, v.outageSeconds);
  if (faults.empty()) return;

  std::vector<std::string> stations;
  std::vector<std::string> announced;
  stations.reserve(faults.size());
  for (const auto& v : faults) {
    bool sent = false;
    for (const auto& [rule, desc] : v.alerts) {
      sent = TgMessage(v.name, host, desc) || sent;
      tool::tally::noteRuleFailure(rule);
    }
    if (sent) announced.push_back(v.station);
    stations.push_back(v.station);
  }
  if (!announced.empty()) {
    // A fault restarts the monitor's grace, so no judgement of it can come
    // between the pass above and this mark.
    std::lock_guard lock(mStreamMonitorsMutex);
    for (const auto& station : announced)
      if (auto it = mStreamMonitors.find(station);
          it != mStreamMonitors.end() && it->second.episodeStart)
        it->second.episodeAnnounced = true;
  }
  auto results = tool::KillPushesByStation(stations);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto& v = faults[i];
    noteBackoffFault(v.station, v.name);
    if (!results[i].empty()) {
      EE("checkStream() kill error, streamName={}, StationURL={}, err={}", safe(v.name),
         safe(v.station), safe(results[i]));
    } else {
      II("checkStream() kill success, streamName={}, StationURL={}", safe(v.name), safe(v.station));
      tool::tally::notePushKilledByRule(v.alerts.front().first);
    }
  }
}

// ---- test hooks ----

void resetMonitorsForTest() {
  {
    std::lock_guard lock(mStreamMonitorsMutex);
    mStreamMonitors.clear();
  }
  std::lock_guard lock(mPushLogsMutex);
  mPushLogs.clear();
}

void addMonitorForTest(const streamMonitor& m) {
  std::lock_guard lock(mStreamMonitorsMutex);
  mStreamMonitors[m.stream.StationURL] = m;
}

std::optional<streamMonitor> monitorForTest(const std::string& stationURL) {
  std::lock_guard lock(mStreamMonitorsMutex);
  auto it = mStreamMonitors.find(stationURL);
  if (it == mStreamMonitors.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavro::sync
