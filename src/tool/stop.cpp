/*
 * Counts the work in progress under one mutex, which also guards the stop flag, so a ticket is
 * either counted before the stop begins to wait or refused.
 */
#include "tool/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace tavro::tool {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool stopping = false;
};

StopState& state() {
  static StopState& s = *new StopState;
  return s;
}

}  // namespace

UncutWork::UncutWork() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  granted_ = !s.stopping;
  if (granted_) ++s.held;
}

UncutWork::~UncutWork() {
  if (!granted_) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (--s.held == 0) s.cv.notify_all();
}

bool stopUncutWork(std::chrono::milliseconds limit) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.stopping = true;
  // On time-out this gives false and `stopping` stays set, so later tickets are still refused.
  return s.cv.wait_for(lock, limit, [&] { return s.held == 0; });
}

void resetStopForTest() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.stopping = false;
}

}  // namespace tavro::tool
