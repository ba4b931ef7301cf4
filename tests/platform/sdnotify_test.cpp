// The service manager's notes: the progress rule of the watchdog as a table,
// and the watchdog thread against a stand-in manager's socket.

#include "platform/sdnotify.hpp"
#include "e2e/service_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::sdnotify::TimePoint;

TEST(SdNotify, PingsOnlyWhileEveryLoopProgressed) {
  TimePoint now{100s};
  struct Case {
    std::vector<TimePoint> lasts;
    bool progressing;
  };
  const Case cases[] = {
      {{}, true},                      // nothing to wait for
      {{now}, true},                   // just went round
      {{now - 30s}, true},             // at the edge of the window
      {{now - 30s - 1ms}, false},      // past it
      {{now - 1s, now - 31s}, false},  // one stalled, one going: hung
      {{now - 29s, now - 2s}, true},   // both within
      {{now + 1s}, true},              // marked after the reading
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(platform::sdnotify::allProgressing(cases[i].lasts, now, 30s), cases[i].progressing)
        << "case " << i;
}

TEST(SdNotify, TheWatchdogIsFedOnlyWhileItsSourceGoesRound) {
  testutil::NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  std::string socketPath = manager.path();
  ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "300000", 1);  // a round every 100 ms, a 150 ms window
  static std::atomic<bool> stalled{false};
  static const TimePoint stalledAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::sdnotify::startWatchdog(
      {[] { return stalled ? stalledAt : std::chrono::steady_clock::now(); }}));
  EXPECT_EQ(manager.next(1s), "WATCHDOG=1");
  stalled = true;
  // A ping judged just before the stall may still be on its way: drained
  // until a quiet stretch of three rounds. A watchdog fed by the stalled
  // source never gives one, and is caught below.
  for (int i = 0; i < 20 && manager.next(300ms); ++i) {
  }
  EXPECT_EQ(manager.next(600ms), std::nullopt) << "pinged for a stalled loop";
  stalled = false;
  EXPECT_EQ(manager.next(1s), "WATCHDOG=1");
}

TEST(SdNotify, WithoutAManagerNothingIsSentOrStarted) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  platform::sdnotify::ready();
  platform::sdnotify::reloading();
  platform::sdnotify::reloaded();
  platform::sdnotify::stopping();
  EXPECT_FALSE(platform::sdnotify::startWatchdog({}));
}

}  // namespace
