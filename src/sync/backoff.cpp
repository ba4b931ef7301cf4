#include "sync/backoff.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tavro::sync {

namespace {

// Restarted after its last fault: the push running (or that ran) now is one
// the reconciliation started since.
bool restartedSinceFault(const restartBackoff& b) {
  return b.startedAt && (!b.faultedAt || *b.startedAt >= *b.faultedAt);
}

}  // namespace

restartBackoff backoffAfterStart(restartBackoff b, std::int64_t now) {
  b.startedAt = now;
  return b;
}

restartBackoff backoffAfterFault(restartBackoff b, std::int64_t now, std::int64_t maxSec) {
  // Faults of a push that was never started again belong to the fault
  // before them (a kill that failed, a push that runs on).
  if (b.faultedAt && !restartedSinceFault(b)) return b;
  bool early = b.faultedAt && b.startedAt && now - *b.startedAt < kBackoffHealthyRun;
  if (maxSec <= 0 || !early)
    b.delay = 0;
  else
    b.delay = std::min(b.delay > 0 ? b.delay * 2 : kBackoffFirstDelay, maxSec);
  b.faultedAt = now;
  return b;
}

bool backoffHoldsStart(const restartBackoff& b, std::int64_t now) {
  return b.delay > 0 && b.faultedAt && !restartedSinceFault(b) && now < *b.faultedAt + b.delay;
}

bool backoffDefersJudging(const restartBackoff& b, std::int64_t now) {
  if (b.delay <= 0 || !b.faultedAt) return false;
  // Waiting, and a grace after the wait for the start; a stream that could
  // not be started by then is judged again like any other.
  if (!restartedSinceFault(b)) return now < *b.faultedAt + b.delay + kBackoffGrace;
  return now < *b.startedAt + kBackoffGrace;
}

std::int64_t backoffDelay(const restartBackoff& b, std::int64_t now) {
  if (restartedSinceFault(b) && now - *b.startedAt >= kBackoffHealthyRun) return 0;
  return b.delay;
}

namespace {

// A leaf lock: nothing else is taken or called while it is held.
std::mutex& mRestartBackoffMutex = *new std::mutex;
std::unordered_map<std::string, restartBackoff>& mRestartBackoff =
    *new std::unordered_map<std::string, restartBackoff>;

}  // namespace

std::vector<std::size_t> startsNotHeld(const std::vector<StreamInfo>& streams,
                                       std::vector<std::size_t> start) {
  std::int64_t maxSec = config::Current().RestartBackoffMaxSec;
  std::int64_t now = platform::clock::monoNow();
  std::lock_guard lock(mRestartBackoffMutex);
  if (maxSec <= 0) {
    mRestartBackoff.clear();
    return start;
  }
  std::unordered_set<std::string> listed;
  for (const auto& s : streams)
    if (isPushed(s)) listed.insert(s.StationURL);
  std::erase_if(mRestartBackoff, [&](const auto& e) { return !listed.contains(e.first); });
  std::erase_if(start, [&](std::size_t i) {
    auto it = mRestartBackoff.find(streams[i].StationURL);
    return it != mRestartBackoff.end() && backoffHoldsStart(it->second, now);
  });
  return start;
}

void noteBackoffStart(const std::string& station) {
  std::int64_t now = platform::clock::monoNow();
  std::lock_guard lock(mRestartBackoffMutex);
  auto& b = mRestartBackoff[station];
  b = backoffAfterStart(b, now);
}

void noteBackoffFault(const std::string& station, const std::string& name) {
  std::int64_t maxSec = config::Current().RestartBackoffMaxSec;
  if (maxSec <= 0) return;
  std::int64_t now = platform::clock::monoNow();
  restartBackoff before, after;
  {
    std::lock_guard lock(mRestartBackoffMutex);
    auto& b = mRestartBackoff[station];
    before = b;
    after = b = backoffAfterFault(b, now, maxSec);
  }
  if (after.delay > 0 && after.faultedAt != before.faultedAt)
    tool::II("restartBackoff() 推流名称[{}]: 重启后{}秒内再次故障, {}秒后再开启推流, StationURL={}",
             platform::logsafe::safe(name), now - *before.startedAt, after.delay,
             platform::logsafe::safe(station));
}

bool backoffDefersJudging(const std::string& station) {
  std::int64_t now = platform::clock::monoNow();
  std::lock_guard lock(mRestartBackoffMutex);
  auto it = mRestartBackoff.find(station);
  return it != mRestartBackoff.end() && backoffDefersJudging(it->second, now);
}

std::int64_t backoffDelaySeconds(const std::string& station) {
  std::int64_t now = platform::clock::monoNow();
  std::lock_guard lock(mRestartBackoffMutex);
  auto it = mRestartBackoff.find(station);
  return it == mRestartBackoff.end() ? 0 : backoffDelay(it->second, now);
}

void resetBackoffForTest() {
  std::lock_guard lock(mRestartBackoffMutex);
  mRestartBackoff.clear();
}

}  // namespace tavro::sync
