/*
 * Passes the daemon's state to systemd as sd_notify strings. ready() sets a flag that lets
 * reloading() and reloaded() send, while stopping() sends regardless. For the watchdog, a loop can
 * mark a Beat; the thread from startWatchdog polls its sources and withholds the ping when one is
 * too old.
 */
#include "platform/sdnotify.hpp"

#include "platform/clock.hpp"
#include "platform/threads.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>

namespace platform::sdnotify {
namespace {

std::atomic<bool> gReady{false};

void send(const char* state) {
  // Never fails the daemon: outside systemd this returns 0 and sends nothing.
  (void)sd_notify(0, state);
}

}  // namespace

void ready() {
  gReady = true;
  send("READY=1");
}

void reloading() {
  if (!gReady) return;
  // systemd 253 and later take the reload's start time to tell its READY=1
  // from an earlier one; 252 ignores the field.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds: 5 s and 250,000 ns give 5000250.
  std::string state =
      "RELOADING=1\nMONOTONIC_USEC=" +
      std::to_string(static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
  send(state.c_str());
}

void reloaded() {
  if (gReady) send("READY=1");
}

void stopping() {
  send("STOPPING=1");
}

Beat::Beat() : at_(platform::clock::steadyNow().time_since_epoch().count()) {}

// Relaxed order is enough, as no other data is published through this time.
void Beat::mark() {
  at_.store(platform::clock::steadyNow().time_since_epoch().count(), std::memory_order_relaxed);
}

TimePoint Beat::last() const {
  return TimePoint(TimePoint::duration(at_.load(std::memory_order_relaxed)));
}

bool allProgressing(std::span<const TimePoint> lasts, TimePoint now,
                    std::chrono::steady_clock::duration window) {
  // True for an empty list, so a watchdog without sources pings at every round.
  return std::all_of(lasts.begin(), lasts.end(),
                     [&](TimePoint last) { return now - last <= window; });
}

bool startWatchdog(std::vector<std::function<TimePoint()>> sources) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return false;
  std::chrono::microseconds interval(usec);
  return platform::threads::startDetached([sources = std::move(sources), interval] {
    std::vector<TimePoint> lasts(sources.size());
    for (;;) {
      // With an interval of 30 s, checks come every 10 s and accept times up to 15 s old.
      std::this_thread::sleep_for(interval / 3);
      for (std::size_t i = 0; i < sources.size(); ++i) lasts[i] = sources[i]();
      if (allProgressing(lasts, platform::clock::steadyNow(), interval / 2)) send("WATCHDOG=1");
    }
  });
}

}  // namespace platform::sdnotify
