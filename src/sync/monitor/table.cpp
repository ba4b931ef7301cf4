// The monitors' state and its one lock. Nothing here waits for a file, a
// process or a peer: the lock is held for lookups and copies only.

#include "sync/monitor/table.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/push_logs.hpp"

#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>

namespace tavro::sync {

namespace {

struct monitorState {
  std::mutex mStreamMonitorsMutex;
  std::map<std::string, streamMonitor> mStreamMonitors;
  // Since when (monotonic seconds) the log of a listed stream has been missing.
  std::unordered_map<std::string, std::int64_t> logMissingSince;
};

// Lives until exit: the follower loop and the tasks are never joined.
monitorState& gState = *new monitorState;

}  // namespace

std::vector<std::pair<std::string, std::string>> logsMissingTooLong(
    const std::vector<std::pair<std::string, std::string>>& missing, std::int64_t now,
    std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> due;
  std::unordered_set<std::string_view> seen;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (const auto& [station, path] : missing) {
    seen.insert(station);
    auto [it, fresh] = gState.logMissingSince.emplace(station, now);
    if (fresh || now - it->second < limit) continue;
    it->second = now;  // tried again only after another full period
    due.emplace_back(station, path);
  }
  std::erase_if(gState.logMissingSince, [&](const auto& e) { return !seen.contains(e.first); });
  return due;
}

registryCount createMonitors(const std::vector<StreamInfo>& streams,
                             const std::vector<std::string>& paths, std::int64_t now,
                             std::vector<newMonitor>& created) {
  registryCount count;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    if (!isPushed(s)) continue;
    ++count.total;
    if (gState.mStreamMonitors.count(s.StationURL)) continue;
    streamMonitor m;
    m.stream = s;
    m.startMonitorTime = now;
    m.status = 3;
    m.logPath = paths[i];
    gState.mStreamMonitors.emplace(s.StationURL, std::move(m));
    created.push_back({s, paths[i]});
  }
  count.monitored = gState.mStreamMonitors.size();
  return count;
}

void fileLines(const std::vector<filedLine>& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  const std::string* lastStation = nullptr;
  streamMonitor* m = nullptr;
  for (const auto& l : batch) {
    if (l.station != lastStation) {
      lastStation = l.station;
      auto it = gState.mStreamMonitors.find(*l.station);
      m = it == gState.mStreamMonitors.end() ? nullptr : &it->second;
    }
    if (!m) continue;
    m->lines.push_back({l.recvTime, l.line});
    if (l.progress.fps) m->lastFps = l.progress.fps;
    if (l.progress.speed) m->lastSpeed = l.progress.speed;
  }
}

void endMonitor(const std::string& station) {
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  gState.mStreamMonitors.erase(station);
}

std::vector<std::pair<std::string, std::string>> dueMonitors(std::int64_t now) {
  std::vector<std::pair<std::string, std::string>> due;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (const auto& [station, m] : gState.mStreamMonitors)
    if (dueForCheck(m, now)) due.emplace_back(station, m.stream.Name);
  return due;
}

std::vector<checkVerdict> judgeDueMonitors(
    std::int64_t now, std::int64_t wallNow,
    const std::unordered_map<std::string, segmentResult>* segmentOf) {
  std::vector<checkVerdict> out;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (auto& [station, m] : gState.mStreamMonitors) {
    // A stream whose restart is held has no push to judge.
    if (!dueForCheck(m, now) || backoffDefersJudging(station)) continue;
    segmentResult segment;
    if (segmentOf) {
      auto it = segmentOf->find(station);
      if (it == segmentOf->end()) continue;  // due since: judged next pass
      segment = it->second;
    }
    auto v = judgeMonitor(m, now, wallNow, segment);
    if (v.faulted || v.recoveryDue || !v.log.empty()) out.push_back(std::move(v));
  }
  return out;
}

void markAnnounced(const std::vector<std::string>& stations) {
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (const auto& station : stations)
    if (auto it = gState.mStreamMonitors.find(station);
        it != gState.mStreamMonitors.end() && it->second.episodeStart)
      it->second.episodeAnnounced = true;
}

std::vector<monitorCopy> monitorCopies(bool withFaults,
                                       const std::function<bool(const StreamInfo&)>& match) {
  std::vector<monitorCopy> out;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  out.reserve(gState.mStreamMonitors.size());
  for (const auto& [station, m] : gState.mStreamMonitors) {
    if (match && !match(m.stream)) continue;
    out.push_back({m.stream,
                   m.startMonitorTime,
                   m.status,
                   {},
                   m.errCount,
                   m.recoveryCount,
                   m.lastFps,
                   m.lastSpeed});
    if (withFaults) out.back().errInfos = m.errInfos;
  }
  return out;
}

std::vector<std::int64_t> statusesOf(const std::vector<std::string>& stations) {
  std::vector<std::int64_t> out;
  out.reserve(stations.size());
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  for (const auto& station : stations) {
    auto it = gState.mStreamMonitors.find(station);
    out.push_back(it == gState.mStreamMonitors.end() ? 3 : it->second.status);
  }
  return out;
}

// ---- test hooks ----

void resetMonitorsForTest() {
  {
    std::lock_guard lock(gState.mStreamMonitorsMutex);
    gState.mStreamMonitors.clear();
    gState.logMissingSince.clear();
  }
  resetPushLogsForTest();
  dropFollowersForTest();
}

void addMonitorForTest(const streamMonitor& m) {
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  gState.mStreamMonitors[m.stream.StationURL] = m;
}

std::optional<streamMonitor> monitorForTest(const std::string& stationURL) {
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  auto it = gState.mStreamMonitors.find(stationURL);
  if (it == gState.mStreamMonitors.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavro::sync
