/*
 * Supplies wall and monotonic time, either of which a test can replace. Readers look at one atomic
 * flag and take the mutex only when it is set; a reader whose own override is empty still falls
 * through to the real clock. monoNow and wallOf build on those readings, so overrides reach them
 * too.
 */
#include "platform/clock.hpp"

#include <atomic>
#include <mutex>

namespace platform::clock {
namespace {

struct Overrides {
  std::mutex mu;
  std::function<std::int64_t()> unixNow;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  // Checked without the lock on the hot path: tests set overrides before the
  // code under test runs.
  std::atomic<bool> active{false};
};

Overrides& overrides() {
  // Never destroyed, so a thread still running at process exit can read the clock.
  static Overrides& o = *new Overrides;
  return o;
}

}  // namespace

std::int64_t unixNow() {
  auto& o = overrides();
  if (o.active.load(std::memory_order_acquire)) {
    // The override runs with the mutex held, so it must not call back into these clocks or the
    // setters.
    std::lock_guard lock(o.mu);
    if (o.unixNow) return o.unixNow();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point steadyNow() {
  auto& o = overrides();
  if (o.active.load(std::memory_order_acquire)) {
    std::lock_guard lock(o.mu);
    if (o.steadyNow) return o.steadyNow();
  }
  return std::chrono::steady_clock::now();
}

std::int64_t monoNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(steadyNow().time_since_epoch()).count();
}

std::int64_t wallOf(std::int64_t mono) {
  // With unixNow() 1000 and monoNow() 130, a reading of 100 lies 30 s back and gives 970.
  return unixNow() - (monoNow() - mono);
}

std::tm localTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void setUnixNowForTest(std::function<std::int64_t()> fn) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.unixNow = std::move(fn);
  // Stays set while either override remains, so clearing one does not switch off the other.
  o.active = o.unixNow || o.steadyNow;
}

void setSteadyNowForTest(std::function<std::chrono::steady_clock::time_point()> fn) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.steadyNow = std::move(fn);
  o.active = o.unixNow || o.steadyNow;
}

}  // namespace platform::clock
