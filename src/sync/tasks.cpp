// The wiring of the agent's periodic tasks: the one place that knows them all.

#include "sync/tasks.hpp"

#include "platform/logsafe.hpp"
#include "platform/threads.hpp"
#include "sync/alert/publish.hpp"
#include "sync/logs/logs.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/sync.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;

namespace {

// One pass of a periodic job. A throw (no memory, no thread for a child's
// pipe reader) gives up this pass only; the task goes on with the next.
void runPass(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    EE("{}() pass failed: {}", name, safe(e.what()));
  } catch (...) {
    EE("{}() pass failed: unknown exception", name);
  }
}

}  // namespace

void startTask(const std::string& name, std::chrono::milliseconds interval,
               std::function<void()> job) {
  auto loop = [name, interval, job = std::move(job)] {
    for (;;) {
      runPass(name, job);
      std::this_thread::sleep_for(interval);
    }
  };
  // Without its thread the task does not exist, and an agent without one of
  // its tasks is not an agent: it says so and ends.
  if (!platform::threads::startDetached(loop)) {
    EE("{}() task not started: out of threads", name);
    std::exit(1);
  }
}

void Init() {
  loadStreams();
  initPublish();
  using std::chrono::seconds;
  std::string logs = tool::ExePath() + "logs/";
  startTask("syncFromPortal", seconds(10), syncFromPortal);
  startTask("syncStream", seconds(10), syncStream);
  startTask("syncLogScanRoutine", seconds(5), syncLogScanRoutine);
  startTask("checkStream", seconds(1), checkStream);
  startTask("CleanupLogFiles", seconds(10), [logs] { CleanupLogFiles(logs, 52428800, 10485760); });
  startTask("CleanExpiredLogFiles", seconds(600), [logs] { tool::CleanExpiredLogFiles(logs); });
}

}  // namespace tavro::sync
