// The wiring of the agent's periodic tasks: the one place that knows them all.

#include "sync/tasks.hpp"

#include "platform/process.hpp"
#include "sync/alert/publish.hpp"
#include "sync/logs/logs.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/sync.hpp"
#include "tool/logger.hpp"
#include "tool/task.hpp"
#include "tool/tool.hpp"

#include <algorithm>

namespace tavro::sync {

namespace {

// The two loops the pushes depend on; the service manager's watchdog is fed
// only while both go round (lastPassOfPushLoops).
platform::sdnotify::Beat gReconcileBeat;
platform::sdnotify::Beat gCheckBeat;

}  // namespace

platform::sdnotify::TimePoint lastPassOfPushLoops() {
  return std::min(gReconcileBeat.last(), gCheckBeat.last());
}

void Init() {
  loadStreams();
  initPublish();
  // The children's reaper and the follower loop run from the start, as the
  // tasks do: nothing is made on first use.
  if (!platform::process::startReaper()) tool::exitForLackOfThread("reaper");
  if (!startFollowing()) tool::exitForLackOfThread("scanStreamLog");
  using std::chrono::seconds;
  using tool::startTask;
  std::string logs = tool::ExePath() + "logs/";
  startTask("syncFromPortal", seconds(10), syncFromPortal);
  startTask("syncStream", seconds(10), syncStream, &gReconcileBeat);
  startTask("syncLogScanRoutine", seconds(5), syncLogScanRoutine);
  startTask("checkStream", seconds(1), checkStream, &gCheckBeat);
  startTask("CleanupLogFiles", seconds(10), [logs] { CleanupLogFiles(logs, 52428800, 10485760); });
  startTask("CleanExpiredLogFiles", seconds(600), [logs] { tool::CleanExpiredLogFiles(logs); });
}

}  // namespace tavro::sync
