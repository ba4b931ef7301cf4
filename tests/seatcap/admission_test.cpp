// The admission rules, driven through the routes with a hand-moved clock.

#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using seatcap_test::FakeSteadyClock;
using seatcap_test::hookBody;
using seatcap_test::LogCapture;
using Table = std::map<std::string, std::set<std::string>>;

// Replays scripted starts, stops and expiry passes against the routes of a server without a
// socket, comparing the status and log after each callback and the whole table of admitted clients
// after each script. A second test sends 3000 pseudo-random callbacks and checks after each one
// that the table and the last-seen times agree. The admission state lives outside the server
// object, so both tests reset it before their first callback. The fake clock has to be moved
// before a callback is dispatched, because the request carries no time.
enum class Call { start, stop, tick };

struct Step {
  Call call;
  std::int64_t atMs;  // on the fake steady clock, from the case's start
  // The first three are joined with slashes into the table key, as in "v/live/S"; `client` is the
  // member of that key's set.
  std::string vhost, app, stream, client;
  int status;       // 0 for a tick
  std::string log;  // the one expected line, or "" for none
};

struct Case {
  const char* name;
  std::int64_t cap;
  // Run in order on one state. Times may step back, since the clock is set and not advanced:
  // starts at 1000 (A), 0 (B) and 20500 (C) leave B at age 20500, expired, and A at 19500,
  // present, so C is admitted with count=2.
  std::vector<Step> steps;
  // Compared for equality once the last step has run, so a stream whose last client left must be
  // gone, not present with an empty set.
  Table want;
};

// Fixes vhost "v" and app "live", so stream "S" is logged as v/live/S. Cases that need other
// values spell out the Step in member order.
Step start(std::int64_t atMs, const std::string& stream, const std::string& client, int status,
           std::string log) {
  return {Call::start, atMs, "v", "live", stream, client, status, std::move(log)};
}
// The status is fixed at 200 because a stop of an absent client is answered the same way; the log
// line alone shows whether someone was removed.
Step stop(std::int64_t atMs, const std::string& stream, const std::string& client,
          std::string log) {
  return {Call::stop, atMs, "v", "live", stream, client, 200, std::move(log)};
}
// Stands for a pass of the expiry task, not a callback; the blank members are not read.
Step tick(std::int64_t atMs) {
  return {Call::tick, atMs, "", "", "", "", 0, ""};
}

// A client is expired once its age exceeds 20000 ms: a second start at 20000 logs "repeat", one at
// 20001 logs "ok" as a new admission. Any start applies this to the other streams too, a stop does
// not, which is why a client last seen at 0 can still be stopped at 30000.
const std::vector<Case>& cases() {
  // In the first shared-key case the start of "y" at 15000 also renews "x|y", so at 30000 its age
  // is 15000 and the start is a repeat; with separate times it would be 30000 and a new admission.
  static const std::vector<Case> all = {
      {"cap 1: admit, refuse, repeat, stop, admit",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(0, "S", "B", 403, "on_start reject: stream=v/live/S client=B current=1 max=1"),
           start(1000, "S", "A", 200, "on_start repeat: stream=v/live/S client=A count=1"),
           stop(2000, "S", "A", "on_stop cleanup: stream=v/live/S client=A count=0"),
           start(3000, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=1"),
       },
       {{"v/live/S", {"B"}}}},
      {"cap 2: two admitted, the third refused",
       2,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(0, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=2"),
           start(0, "S", "C", 403, "on_start reject: stream=v/live/S client=C current=2 max=2"),
           start(0, "S", "B", 200, "on_start repeat: stream=v/live/S client=B count=2"),
       },
       {{"v/live/S", {"A", "B"}}}},
      {"the same client counts once on each stream",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           {Call::start, 0, "w", "live", "S", "A", 200,
            "on_start ok: stream=w/live/S client=A count=1"},
           {Call::start, 0, "v", "vod", "S", "A", 200,
            "on_start ok: stream=v/vod/S client=A count=1"},
           start(0, "T", "A", 200, "on_start ok: stream=v/live/T client=A count=1"),
           stop(0, "T", "A", "on_stop cleanup: stream=v/live/T client=A count=0"),
       },
       {{"v/live/S", {"A"}}, {"w/live/S", {"A"}}, {"v/vod/S", {"A"}}}},
      {"an age of exactly 20 s is still present",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(20000, "S", "A", 200, "on_start repeat: stream=v/live/S client=A count=1"),
       },
       {{"v/live/S", {"A"}}}},
      {"an age of 21 s is expired first and admitted as new",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(21000, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
       },
       {{"v/live/S", {"A"}}}},
      {"a millisecond over 20 s is expired",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(20001, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
       },
       {{"v/live/S", {"A"}}}},
      {"an expired client is refused when the stream filled up meanwhile",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(21000, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=1"),
           start(21000, "S", "A", 403, "on_start reject: stream=v/live/S client=A current=1 max=1"),
       },
       {{"v/live/S", {"B"}}}},
      {"a repeat refreshes the time",
       1,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(15000, "S", "A", 200, "on_start repeat: stream=v/live/S client=A count=1"),
           start(35000, "S", "A", 200, "on_start repeat: stream=v/live/S client=A count=1"),
           start(35000, "S", "B", 403, "on_start reject: stream=v/live/S client=B current=1 max=1"),
       },
       {{"v/live/S", {"A"}}}},
      {"a start expires clients of every stream, not only its own",
       2,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(10000, "T", "B", 200, "on_start ok: stream=v/live/T client=B count=1"),
           start(10000, "S", "C", 200, "on_start ok: stream=v/live/S client=C count=2"),
           start(21000, "U", "D", 200, "on_start ok: stream=v/live/U client=D count=1"),
           stop(21000, "S", "A", ""),
       },
       {{"v/live/S", {"C"}}, {"v/live/T", {"B"}}, {"v/live/U", {"D"}}}},
      {"stops of absent streams and clients change nothing",
       1,
       {
           stop(0, "S", "A", ""),
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           stop(0, "S", "B", ""),
           stop(0, "T", "A", ""),
           stop(0, "S", "A", "on_stop cleanup: stream=v/live/S client=A count=0"),
           stop(0, "S", "A", ""),
       },
       {}},
      // A start reads the clock before it waits for the lock, so a later
      // admission may carry an earlier time; expiry still goes by the time.
      {"a start that read the clock earlier is ordered by its time",
       2,
       {
           start(1000, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(0, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=2"),
           start(20500, "S", "C", 200, "on_start ok: stream=v/live/S client=C count=2"),
       },
       {{"v/live/S", {"A", "C"}}}},
      {"the expiry task removes idle clients without a line",
       2,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(5000, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=2"),
           tick(20000),
           tick(21000),
           stop(21000, "S", "A", ""),
           tick(25001),
       },
       {}},
      {"a stop does not expire anyone",
       2,
       {
           start(0, "S", "A", 200, "on_start ok: stream=v/live/S client=A count=1"),
           start(0, "S", "B", 200, "on_start ok: stream=v/live/S client=B count=2"),
           stop(30000, "S", "B", "on_stop cleanup: stream=v/live/S client=B count=1"),
       },
       {{"v/live/S", {"A"}}}},
      {"empty members make the stream // and the empty client",
       1,
       {
           {Call::start, 0, "", "", "", "", 200, "on_start ok: stream=// client= count=1"},
           {Call::start, 0, "", "", "", "x", 403,
            "on_start reject: stream=// client=x current=1 max=1"},
       },
       {{"//", {""}}}},
      // Stream "s|x" with client "y" and stream "s" with client "x|y" share
      // the client key "v/live/s|x|y", hence one last-seen time.
      {"clients sharing a client key share its time",
       1,
       {
           start(0, "s", "x|y", 200, "on_start ok: stream=v/live/s client=x|y count=1"),
           start(15000, "s|x", "y", 200, "on_start ok: stream=v/live/s|x client=y count=1"),
           start(30000, "s", "x|y", 200, "on_start repeat: stream=v/live/s client=x|y count=1"),
           stop(30000, "s", "x|y", "on_stop cleanup: stream=v/live/s client=x|y count=0"),
           // Its partner lost the shared time with that stop: the next pass
           // drops it, so this start is a new admission, not a repeat.
           start(30000, "s|x", "y", 200, "on_start ok: stream=v/live/s|x client=y count=1"),
       },
       {{"v/live/s|x", {"y"}}}},
      {"clients sharing a client key expire together",
       1,
       {
           start(0, "s", "x|y", 200, "on_start ok: stream=v/live/s client=x|y count=1"),
           start(0, "s|x", "y", 200, "on_start ok: stream=v/live/s|x client=y count=1"),
           tick(21000),
       },
       {}},
  };
  return all;
}

TEST(Admission, Cases) {
  FakeSteadyClock clock;
  platform::http::Server server;  // routing only, no socket
  seatcap::registerRoutes(server);
  const std::int64_t base = 1'000'000;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Without this, clients admitted by the previous case would still hold seats and count toward
    // this case's cap.
    seatcap::resetForTest(c.cap);
    LogCapture log;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Must come before the dispatch: the handler reads the time from the clock.
      clock.setMillis(base + s.atMs);
      if (s.call == Call::tick) {
        seatcap::expireAt(clock.at(base + s.atMs));
        // Expiry is silent, so even a pass that removes clients must leave the capture empty.
        EXPECT_TRUE(log.take().empty());
        continue;
      }
      platform::http::Request req{platform::http::bhttp::verb::post,
                                  s.call == Call::start ? "/api/v1/on_start" : "/api/v1/on_stop",
                                  11};
      req.body() = hookBody(s.vhost, s.app, s.stream, s.client);
      auto res = server.dispatch(req);
      EXPECT_EQ(res.result_int(), s.status);
      std::vector<std::string> want;
      // With "" expected, `want` stays empty, so a surplus line fails the comparison just as a
      // missing one does.
      if (!s.log.empty()) want.push_back(s.log);
      EXPECT_EQ(log.take(), want);
    }
    // Catches what replies and lines can't show, such as a client that expired without a line yet
    // stayed in the table.
    EXPECT_EQ(seatcap::snapshotForTest(), c.want);
  }
}

// Between operations, a client is present exactly when its client key has a
// time, and no stream is left without clients.
TEST(Admission, TablesStayConsistent) {
  FakeSteadyClock clock;
  platform::http::Server server;
  seatcap::registerRoutes(server);
  seatcap::resetForTest(3);
  LogCapture log;
  const std::int64_t base = 1'000'000;
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing operation recurs at the same
  // index. Unsigned overflow wraps modulo 2^32, and the upper 16 bits are taken because the low
  // ones repeat after short periods. The first call turns 12345 into 3554416254, whose upper half
  // is 54236, so next(4) gives 0.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::int64_t t = 0;
  for (int i = 0; i < 3000; ++i) {
    // Adds 0 to 3 s. Whole seconds make an age of exactly 20 s possible, the last one still
    // counted as present.
    t += next(4) * 1000;  // clients age out now and then
    clock.setMillis(base + t);
    // Four streams with three seats each face eight clients, so refusals, repeats and stops of
    // absent clients all can occur.
    std::string stream = "s" + std::to_string(next(4));
    std::string client = "c" + std::to_string(next(8));
    platform::http::Request req{platform::http::bhttp::verb::post,
                                next(3) ? "/api/v1/on_start" : "/api/v1/on_stop", 11};
    req.body() = hookBody("v", "a", stream, client);
    // About one operation in ten is preceded by an expiry pass at the same time, so a stop too can
    // meet freshly expired tables.
    if (next(10) == 0) seatcap::expireAt(clock.at(base + t));
    // The reply is ignored, since 200 and 403 are both legitimate here; the checks below concern
    // the tables alone.
    server.dispatch(req);

    Table table = seatcap::snapshotForTest();
    // The keys the time table should hold, rebuilt from the clients present.
    std::set<std::string> keys;
    for (const auto& [s, clients] : table) {
      EXPECT_FALSE(clients.empty()) << s;
      EXPECT_LE(clients.size(), 3u) << s;
      for (const auto& c : clients) keys.insert(seatcap::makeCidKey(s, c));
    }
    // Equality catches both a client without a time and a time left behind by a removed client.
    // ASSERT ends the test at the first mismatch, as later operations would build on the broken
    // state.
    ASSERT_EQ(seatcap::lastSeenKeysForTest(), keys) << "after operation " << i;
  }
}

}  // namespace
