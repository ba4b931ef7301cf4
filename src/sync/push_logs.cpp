// The log each push was started with, by station address: the
// reconciliation records it, the monitor registry and the follower read it.

#include "sync/push_logs.hpp"

#include "sync/ffmpeg.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace tavro::sync {

namespace {

struct pushLogState {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> logs;
  std::atomic<std::uint64_t> version{0};
};

// Lives until exit: the follower loop and the tasks are never joined.
pushLogState& gPushLogs = *new pushLogState;

}  // namespace

void notePushLog(const std::string& station, const std::string& path) {
  std::lock_guard lock(gPushLogs.mutex);
  auto& recorded = gPushLogs.logs[station];
  if (recorded == path) return;
  recorded = path;
  ++gPushLogs.version;
}

std::string followedLogPath(const StreamInfo& s) {
  // A push taken over from an earlier run has no record: its log is the one
  // its current record names.
  {
    std::lock_guard lock(gPushLogs.mutex);
    auto it = gPushLogs.logs.find(s.StationURL);
    if (it != gPushLogs.logs.end()) return it->second;
  }
  return pushLogPath(s);
}

std::vector<std::string> pushLogPaths(const std::vector<StreamInfo>& streams) {
  std::vector<std::string> paths(streams.size());
  std::unordered_set<std::string_view> listed;
  std::vector<std::size_t> unrecorded;
  {
    std::lock_guard lock(gPushLogs.mutex);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto& s = streams[i];
      if (!isPushed(s)) continue;
      listed.insert(s.StationURL);
      auto it = gPushLogs.logs.find(s.StationURL);
      if (it == gPushLogs.logs.end())
        unrecorded.push_back(i);
      else
        paths[i] = it->second;
    }
    auto before = gPushLogs.logs.size();
    std::erase_if(gPushLogs.logs, [&](const auto& e) { return !listed.contains(e.first); });
    if (gPushLogs.logs.size() != before) ++gPushLogs.version;
  }
  for (std::size_t i : unrecorded) paths[i] = pushLogPath(streams[i]);
  return paths;
}

std::uint64_t pushLogsVersion() {
  return gPushLogs.version.load();
}

std::unordered_map<std::string, std::string> pushLogsCopy() {
  std::lock_guard lock(gPushLogs.mutex);
  return gPushLogs.logs;
}

void resetPushLogsForTest() {
  std::lock_guard lock(gPushLogs.mutex);
  gPushLogs.logs.clear();
  ++gPushLogs.version;
}

}  // namespace tavro::sync
