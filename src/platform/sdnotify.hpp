#pragma once
// What the service manager is told (sd_notify): ready, reloading, stopping,
// and watchdog pings while the loops whose stall means a hung daemon go on.
// Started outside systemd (no NOTIFY_SOCKET) every call does nothing.

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <vector>

namespace platform::sdnotify {

using TimePoint = std::chrono::steady_clock::time_point;

/// READY=1: the daemon serves. Before it, reloading() and reloaded() send
/// nothing (a reload applied during start-up is part of the start).
void ready();

/// RELOADING=1 with MONOTONIC_USEC, before a reload of the settings.
void reloading();

/// READY=1 after a reload, once ready() has been sent.
void reloaded();

/// STOPPING=1: an orderly stop has begun.
void stopping();

/// When a loop last finished a round: the loop marks it, the watchdog reads
/// it. Starts at its creation, as the loop has just begun.
class Beat {
 public:
  Beat();
  void mark();
  TimePoint last() const;

 private:
  std::atomic<TimePoint::rep> at_;
};

/// Whether every time in `lasts` lies no more than `window` before `now`.
bool allProgressing(std::span<const TimePoint> lasts, TimePoint now,
                    std::chrono::steady_clock::duration window);

/// When the service manager asks for a watchdog (WATCHDOG_USEC for this
/// process), starts a thread that every third of its interval sends
/// WATCHDOG=1 if each source last progressed within half the interval; a
/// loop stalled longer gets no ping, and the manager restarts the daemon.
/// False when no watchdog is asked for or no thread could be had.
bool startWatchdog(std::vector<std::function<TimePoint()>> sources);

}  // namespace platform::sdnotify
