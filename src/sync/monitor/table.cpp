// The monitors' state and its one lock. Nothing here waits for a file, a
// process or a peer: the lock is held for lookups and copies only.

#include "sync/monitor/table.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/push_logs.hpp"

#include "config/config.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "tool/tally.hpp"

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

lineBounds currentLineBounds() {
  auto c = config::Current();
  auto pick = [](std::int64_t v, std::int64_t fallback) {
    return static_cast<std::size_t>(v > 0 ? v : fallback);
  };
  return {pick(c.MonitorMaxLines, config::kDefaultMonitorMaxLines),
          pick(c.MonitorMaxLineBytes, config::kDefaultMonitorMaxLineBytes)};
}

namespace {

// Lets the oldest lines go until the monitor is within its bounds. Done once
// per run of a batch, not per line, so a flood costs one move of the kept
// lines per batch. The rules still judge what they need: the silence rule
// reads the newest lines, which are always kept (its progress-line test
// misses a progress line only when more than the bound's worth of other
// lines came after it, over a thousand a second at the defaults); the
// averages of the frame rate and speed take the newest bound's worth of
// lines, hundreds of times the 30 values they need; and the error-line
// rules count among at least the newest bound's worth, so a count they
// reach they still reach unless those error lines are older than all the
// kept ones.
void keepWithin(streamMonitor& m, lineBounds bounds) {
  if (m.lines.size() <= bounds.lines && m.lineBytes <= bounds.bytes) return;
  std::size_t drop = 0;
  std::size_t bytes = m.lineBytes;
  while (drop < m.lines.size() && (m.lines.size() - drop > bounds.lines || bytes > bounds.bytes)) {
    bytes -= std::min(bytes, m.lines[drop].line.size());
    ++drop;
  }
  m.lines.erase(m.lines.begin(), m.lines.begin() + static_cast<std::ptrdiff_t>(drop));
  m.lineBytes = bytes;
  tool::tally::note(tool::tally::Event::monitorLinesDropped, drop);
}

}  // namespace

void fileLines(const std::vector<filedLine>& batch, lineBounds bounds) {
  if (batch.empty()) return;
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  const std::string* lastStation = nullptr;
  streamMonitor* m = nullptr;
  for (const auto& l : batch) {
    if (l.station != lastStation) {
      if (m) keepWithin(*m, bounds);
      lastStation = l.station;
      auto it = gState.mStreamMonitors.find(*l.station);
      m = it == gState.mStreamMonitors.end() ? nullptr : &it->second;
    }
    if (!m) continue;
    m->lines.push_back({l.recvTime, l.line});
    m->lineBytes += l.line.size();
    if (l.progress.fps) m->lastFps = l.progress.fps;
    if (l.progress.speed) m->lastSpeed = l.progress.speed;
  }
  if (m) keepWithin(*m, bounds);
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
  auto& kept = gState.mStreamMonitors[m.stream.StationURL] = m;
  kept.lineBytes = lineBytesOf(kept.lines);
}

std::optional<streamMonitor> monitorForTest(const std::string& stationURL) {
  std::lock_guard lock(gState.mStreamMonitorsMutex);
  auto it = gState.mStreamMonitors.find(stationURL);
  if (it == gState.mStreamMonitors.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavro::sync
