// The monitor registry, which gives every pushed stream a monitor on the log
// its push writes.

#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"

#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/kills.hpp"
#include "sync/monitor/table.hpp"
#include "sync/push_logs.hpp"
#include "tool/logger.hpp"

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

}  // namespace tavro::sync
