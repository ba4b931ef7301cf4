// The restart back-off: the delays over a sequence of starts and faults, on
// monotonic seconds handed in; then the agent's table on the injected clock.

#include "sync/backoff.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "tool/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace tavro;
using namespace tavro::sync;

namespace {

enum class Ev { start, fault, look };

struct Step {
  Ev ev;
  std::int64_t at;
  std::int64_t delay;  // in force afterwards
  bool holds;          // the start is held at `at`
  bool defers;         // the monitor is left alone at `at`
};

void run(const std::vector<Step>& steps, std::int64_t maxSec) {
  restartBackoff b;
  for (const auto& s : steps) {
    SCOPED_TRACE("max " + std::to_string(maxSec) + ", second " + std::to_string(s.at));
    if (s.ev == Ev::start) b = backoffAfterStart(b, s.at);
    if (s.ev == Ev::fault) b = backoffAfterFault(b, s.at, maxSec);
    EXPECT_EQ(backoffDelay(b, s.at), s.delay);
    EXPECT_EQ(backoffHoldsStart(b, s.at), s.holds);
    EXPECT_EQ(backoffDefersJudging(b, s.at), s.defers);
  }
}

TEST(RestartBackoff, DelaysOverAFaultSequence) {
  using enum Ev;
  // A source that stays down, with a maximum of 40 s.
  run(
      {
          {start, 0, 0, false, false},
          {fault, 100, 0, false, false},  // after 100 s: a single fault
          {start, 105, 0, false, false},  // restarted at the next pass
          {fault, 140, 10, true, true},   // 35 s after its restart
          {look, 149, 10, true, true},    //
          {look, 150, 10, false, true},   // may start; not started yet
          {start, 150, 10, false, true},  // the grace after a held start
          {look, 179, 10, false, true},   //
          {look, 180, 10, false, false},  // judged again
          {fault, 185, 20, true, true},   // early again: doubled
          {fault, 190, 20, true, true},   // no start since: the same outage
          {look, 204, 20, true, true},    //
          {start, 205, 20, false, true},  //
          {fault, 240, 40, true, true},   //
          {start, 280, 40, false, true},  //
          {fault, 315, 40, true, true},   // doubled to 80, kept at the maximum
          {start, 355, 40, false, true},  //
          {look, 414, 40, false, false},  // 59 s healthy
          {look, 415, 0, false, false},   // a full minute: cleared
          {fault, 420, 0, false, false},  // and its fault is a single one
          {start, 425, 0, false, false},  //
          {fault, 460, 10, true, true},   // from 10 s again
          {look, 520, 10, false, false},  // never started: judged after wait and grace
      },
      40);
  // 0 keeps the restart at the next pass, however early the faults.
  run({{start, 0, 0, false, false},
       {fault, 35, 0, false, false},
       {start, 40, 0, false, false},
       {fault, 75, 0, false, false}},
      0);
  // A maximum below the first delay bounds it too.
  run({{start, 0, 0, false, false},
       {fault, 35, 0, false, false},
       {start, 40, 0, false, false},
       {fault, 75, 5, true, true},
       {look, 80, 5, false, true}},
      5);
}

// The table the reconciliation, the check pass and the scrape share.
TEST(RestartBackoff, HoldsTheStartOfTheStreamThatWaits) {
  std::int64_t now = 1000;
  platform::clock::setSteadyNowForTest(
      [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); });
  tool::resetLogForTest();
  config::GConfig = config::configure{};
  config::GConfig.RestartBackoffMaxSec = 120;
  resetBackoffForTest();
  std::vector<StreamInfo> streams(2);
  streams[0].StationURL = "rtmp://s/live/a";
  streams[0].Name = "a";
  streams[1].StationURL = "rtmp://s/live/b";
  streams[1].Name = "b";
  for (auto& s : streams) s.Status = 1;

  noteBackoffStart("rtmp://s/live/a");
  now += 100;
  noteBackoffFault("rtmp://s/live/a", "a");
  now += 5;
  EXPECT_EQ(startsNotHeld(streams, {0, 1}), (std::vector<std::size_t>{0, 1}));
  noteBackoffStart("rtmp://s/live/a");
  now += 35;
  noteBackoffFault("rtmp://s/live/a", "a");
  EXPECT_EQ(backoffDelaySeconds("rtmp://s/live/a"), 10);
  EXPECT_EQ(backoffDelaySeconds("rtmp://s/live/b"), 0);
  EXPECT_TRUE(backoffDefersJudging("rtmp://s/live/a"));
  EXPECT_EQ(startsNotHeld(streams, {0, 1}), (std::vector<std::size_t>{1}));
  now += 10;
  EXPECT_EQ(startsNotHeld(streams, {0, 1}), (std::vector<std::size_t>{0, 1}));

  // A stream the portal dropped is forgotten; a switched-off back-off holds
  // nothing.
  now -= 10;
  EXPECT_EQ(startsNotHeld({streams[1]}, {0}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(backoffDelaySeconds("rtmp://s/live/a"), 0);
  noteBackoffStart("rtmp://s/live/b");
  now += 100;
  noteBackoffFault("rtmp://s/live/b", "b");
  noteBackoffStart("rtmp://s/live/b");
  now += 30;
  noteBackoffFault("rtmp://s/live/b", "b");
  EXPECT_EQ(backoffDelaySeconds("rtmp://s/live/b"), 10);
  config::GConfig.RestartBackoffMaxSec = 0;
  EXPECT_EQ(startsNotHeld(streams, {0, 1}), (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(backoffDefersJudging("rtmp://s/live/b"));
  platform::clock::setSteadyNowForTest({});
}

}  // namespace
