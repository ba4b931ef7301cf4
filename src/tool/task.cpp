// The agent's long-lived threads: made at start, or the agent ends.

#include "tool/task.hpp"

#include "platform/logsafe.hpp"
#include "platform/threads.hpp"
#include "tool/logger.hpp"

#include <exception>
#include <thread>

namespace tavro::tool {

using platform::logsafe::safe;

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
               std::function<void()> job, platform::sdnotify::Beat* beat) {
  auto loop = [name, interval, job = std::move(job), beat] {
    for (;;) {
      runPass(name, job);
      if (beat) beat->mark();
      std::this_thread::sleep_for(interval);
    }
  };
  startThread(name, std::move(loop));
}

void exitForLackOfThread(std::string_view name) {
  EE("{}() task not started: out of threads", safe(name));
  exitAfterLine("###### tavro exit...", 1);
}

void startThread(std::string_view name, std::function<void()> loop) {
  if (!platform::threads::startDetached(std::move(loop))) exitForLackOfThread(name);
}

}  // namespace tavro::tool
