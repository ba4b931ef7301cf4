// The shared store against a real redis-server: the same decisions and lines
// as the in-memory table, expiry on Redis's clock, the presence refresh,
// lost scripts, and the store going away and coming back.

#include "redis_store.hpp"
#include "peers.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;
using namespace std::chrono_literals;
using seatcap::Verdict;

std::unique_ptr<seatcap::RedisStore> redisStore(const RedisServer& redis,
                                                std::chrono::milliseconds ttl = 20s) {
  seatcap::RedisOptions o;
  EXPECT_EQ(seatcap::parseRedisAddress(redis.address(), o.address), "");
  o.ttl = ttl;
  o.log = seatcap::logPrint;
  return std::make_unique<seatcap::RedisStore>(std::move(o));
}

struct Op {
  bool start;
  std::string stream, client;
  Verdict verdict;  // for a start
  std::string line;
};

// One sequence, judged alike by both stores.
TEST(Stores, DecideAndLogAlike) {
  RedisServer redis;
  auto shared = redisStore(redis);
  const std::vector<Op> ops = {
      {true, "v/live/S", "A", Verdict::Admitted, "on_start ok: stream=v/live/S client=A count=1"},
      {true, "v/live/S", "B", Verdict::Refused,
       "on_start reject: stream=v/live/S client=B current=1 max=1"},
      {true, "v/live/S", "A", Verdict::Repeated,
       "on_start repeat: stream=v/live/S client=A count=1"},
      {true, "w/live/S", "A", Verdict::Admitted, "on_start ok: stream=w/live/S client=A count=1"},
      {false, "v/live/S", "B", {}, ""},
      {false, "v/live/S", "A", {}, "on_stop cleanup: stream=v/live/S client=A count=0"},
      {true, "v/live/S", "B", Verdict::Admitted, "on_start ok: stream=v/live/S client=B count=1"},
      {true, "v/live/S", "a\nb", Verdict::Refused,
       "on_start reject: stream=v/live/S client=a\\nb current=1 max=1"},
  };
  for (seatcap::AdmissionStore* store :
       {&seatcap::memoryStore(), static_cast<seatcap::AdmissionStore*>(shared.get())}) {
    seatcap::resetForTest(1);
    LogCapture log;
    for (const auto& op : ops) {
      SCOPED_TRACE(op.client + " on " + op.stream);
      if (op.start) {
        EXPECT_EQ(store->start({op.stream, op.client}, 1, std::chrono::steady_clock::now()).verdict,
                  op.verdict);
      } else {
        store->stop({op.stream, op.client});
      }
      auto lines = log.take(op.line.empty() ? 0 : 1);
      EXPECT_EQ(lines,
                op.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{op.line});
    }
  }
}

TEST(RedisStore, ForgetsOnRedisClockAndAbandonedStreamsVanish) {
  RedisServer redis;
  auto store = redisStore(redis, 300ms);
  LogCapture log;
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "A"}, 1, now).verdict, Verdict::Admitted);
  ASSERT_EQ(store->start({"v/live/T", "A"}, 1, now).verdict, Verdict::Admitted);
  auto pttl = std::stol(redis.cli({"PTTL", "seatcap:v/live/S"}));
  EXPECT_GT(pttl, 20000);  // a little past the 20 s rule, whatever the rule's length
  EXPECT_LE(pttl, 25000);
  std::this_thread::sleep_for(400ms);
  // The start expires its stream first: A is a new client again.
  EXPECT_EQ(store->start({"v/live/S", "B"}, 1, now).verdict, Verdict::Admitted);
  // The tick empties the other stream.
  store->expire(now);
  EXPECT_EQ(redis.cli({"EXISTS", "seatcap:v/live/T"}), "0\n");
  EXPECT_EQ(redis.cli({"ZRANGE", "seatcap:v/live/S", "0", "-1"}), "B\n");
}

TEST(RedisStore, PresenceRenewsDropsAndAdopts) {
  RedisServer redis;
  auto store = redisStore(redis, 500ms);
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "A"}, 2, now).verdict, Verdict::Admitted);
  ASSERT_EQ(store->start({"v/live/S", "B"}, 2, now).verdict, Verdict::Admitted);
  seatcap::PresenceUpdate u;
  u.adopt = true;
  u.listed = {{"v/live/S", "A"}, {"v/live/S", "X"}, {"v/live/T", "C"}, {"v/live/T", "D"}};
  u.dropped = {{"v/live/S", "B"}};
  auto r = store->refresh(u, now);
  EXPECT_EQ(r.refreshed, 1u);  // X is not adopted: S is held
  EXPECT_EQ(r.adopted, 2u);
  EXPECT_EQ(r.removed, 1u);
  // Renewed by the listing, A outlives the rule; so do the adopted.
  std::this_thread::sleep_for(300ms);
  u = {};
  u.listed = {{"v/live/S", "A"}, {"v/live/T", "C"}, {"v/live/T", "D"}};
  store->refresh(u, now);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->start({"v/live/S", "A"}, 2, now).verdict, Verdict::Repeated);
  EXPECT_EQ(store->start({"v/live/T", "E"}, 2, now).verdict, Verdict::Refused);
}

TEST(RedisStore, ScriptsLostByRedisAreLoadedAgain) {
  RedisServer redis;
  auto store = redisStore(redis);
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "A"}, 1, now).verdict, Verdict::Admitted);
  EXPECT_EQ(redis.cli({"SCRIPT", "FLUSH"}), "OK\n");
  EXPECT_EQ(store->start({"v/live/S", "A"}, 1, now).verdict, Verdict::Repeated);
}

TEST(RedisStore, UrlFormChoosesTheDatabaseAndThePrefixIsKept) {
  RedisServer redis;
  seatcap::RedisOptions o;
  ASSERT_EQ(seatcap::parseRedisAddress("redis://" + redis.address() + "/3", o.address), "");
  o.prefix = "edge[1]:";
  seatcap::RedisStore store(std::move(o));
  ASSERT_EQ(store.start({"v/live/S", "A"}, 1, std::chrono::steady_clock::now()).verdict,
            Verdict::Admitted);
  EXPECT_EQ(redis.cli({"-n", "3", "EXISTS", "edge[1]:v/live/S"}), "1\n");
  store.expire(std::chrono::steady_clock::now());  // the prefix is no glob
  EXPECT_EQ(redis.cli({"-n", "3", "EXISTS", "edge[1]:v/live/S"}), "1\n");
}

// The service with Redis in force while Redis goes away and comes back.
TEST(SharedStore, UnreachableRedisFailsOpenOrClosedAndRecovers) {
  struct Case {
    bool failOpen;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{true, 200, R"({"code":0,"msg":"ok"})"},
                                         {false, 503, "store unavailable\n"}}) {
    SCOPED_TRACE(c.failOpen ? "fail-open" : "fail-closed");
    RedisServer redis;
    seatcap::resetForTest(1);
    seatcap::Settings s;
    s.Redis = redis.address();
    s.RedisFailOpen = c.failOpen;
    seatcap::applySettings(s);
    RunningServer server;
    LogCapture log;
    auto body = [](const std::string& client) { return hookBody("v", "live", "S", client); };
    ASSERT_EQ(post(server.port(), "/api/v1/on_start", body("A")).status, 200);
    redis.stop();
    for (const char* client : {"B", "C"}) {
      Reply r = post(server.port(), "/api/v1/on_start", body(client));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(post(server.port(), "/api/v1/on_stop", body("A")).status, 200);
    auto lines = log.take(2);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);  // one line for the outage
    EXPECT_EQ(lines[1].rfind("redis store unavailable (" + redis.address() + "/0): ", 0), 0u)
        << lines[1];

    redis.start();
    auto back = std::chrono::steady_clock::now();
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() - back < 1s)
      status = post(server.port(), "/api/v1/on_start", body("D")).status;
    EXPECT_EQ(status, 200) << "not back within a second";
    EXPECT_EQ(log.take(2),
              (std::vector<std::string>{"redis store available again (" + redis.address() + "/0)",
                                        "on_start ok: stream=v/live/S client=D count=1"}));
    seatcap::resetForTest(1);
  }
}

}  // namespace
