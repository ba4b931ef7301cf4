// The shared store against a real redis-server: the same decisions and lines
// as the in-memory table, expiry on Redis's clock, the presence refresh,
// lost scripts, and the store going away and coming back.

#include "redis_store.hpp"
#include "peers.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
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
  EXPECT_EQ(seatcap::parseRedisTarget(redis.address(), o.address), "");
  o.ttl = ttl;
  o.log = seatcap::logPrint;
  auto store = std::make_unique<seatcap::RedisStore>(std::move(o));
  store->markCounted();  // as the service does before its first judgement
  return store;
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

// Moves every member of `key` `ms` into the past (or the future, when
// negative) on Redis's own clock, instead of waiting for it.
void age(const RedisServer& redis, const std::string& key, std::int64_t ms) {
  redis.cli({"EVAL",
             "for _, m in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do "
             "redis.call('ZINCRBY', KEYS[1], -tonumber(ARGV[1]), m) end",
             "1", key, std::to_string(ms)});
}

// A viewer's cap over all streams and, through one Redis, over two edges:
// the in-memory table and two stores sharing one Redis judge alike. A step
// names the edge it is judged on (the in-memory table is one for both).
TEST(Stores, ViewerCapHoldsOverStreamsAndEdges) {
  RedisServer redis;
  auto edgeA = redisStore(redis), edgeB = redisStore(redis);
  const std::string secret = "s3cr3t-viewer-token";
  const std::string viewer = seatcap::tokenId(secret), other = seatcap::tokenId("someone-else");
  const std::string shown = viewer.substr(0, 8);
  enum Kind { Start, Stop, Later };  // Later: 21 s without a start
  struct Step {
    Kind kind;
    int edge;
    std::string stream, client, token;
    Verdict verdict;
    bool byToken;
  };
  const std::vector<Step> steps = {
      {Start, 0, "v/live/S", "c1", viewer, Verdict::Admitted, false},
      {Start, 1, "v/live/T", "c2", viewer, Verdict::Admitted, false},
      // A third device, on another edge and stream: over the viewer's cap.
      {Start, 0, "v/live/U", "c3", viewer, Verdict::Refused, true},
      {Start, 1, "v/live/S", "c1", viewer, Verdict::Repeated, false},
      {Start, 0, "v/live/U", "c4", other, Verdict::Admitted, false},
      // No token: the stream's cap alone.
      {Start, 1, "v/live/U", "c5", "", Verdict::Admitted, false},
      // The stream's cap still holds for a viewer under its own.
      {Start, 0, "v/live/U", "c6", other, Verdict::Refused, false},
      // A stop on one edge frees the viewer's place on the other.
      {Stop, 1, "v/live/T", "c2", "", {}, false},
      {Start, 0, "v/live/V", "c3", viewer, Verdict::Admitted, false},
      {Start, 1, "v/live/W", "c7", viewer, Verdict::Refused, true},
      // Forgotten by the 20-s rule: the viewer's sessions go with them.
      {Later, 0, "", "", "", {}, false},
      {Start, 1, "v/live/W", "c7", viewer, Verdict::Admitted, false},
      {Start, 0, "v/live/X", "c8", viewer, Verdict::Admitted, false},
      {Start, 1, "v/live/Y", "c9", viewer, Verdict::Refused, true},
  };
  struct Edges {
    const char* name;
    seatcap::AdmissionStore* edge[2];
  };
  const Edges kinds[] = {
      {"memory", {&seatcap::memoryStore(), &seatcap::memoryStore()}},
      {"redis", {edgeA.get(), edgeB.get()}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    seatcap::resetForTest(2);
    LogCapture log;
    auto now = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
      SCOPED_TRACE(step.client + " on " + step.stream);
      seatcap::AdmissionStore& store = *k.edge[step.edge];
      if (step.kind == Later) {
        now += 21s;
        for (const char* s : {"S", "T", "U", "V", "W"})
          age(redis, std::string("seatcap:v/live/") + s, 21000);
        continue;
      }
      if (step.kind == Stop) {
        EXPECT_TRUE(store.stop({step.stream, step.client}).removed);
        continue;
      }
      auto r = store.start({step.stream, step.client, step.token, 2}, 2, now);
      EXPECT_EQ(r.verdict, step.verdict);
      EXPECT_EQ(r.byToken, step.byToken);
    }
    auto lines = log.take(steps.size() - 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "on_start reject: stream=v/live/U client=c3 viewer=" + shown +
                             " viewer_sessions=2 max_per_viewer=2"),
              1);
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Redis holds the viewer under its hash alone.
  EXPECT_EQ(redis.cli({"KEYS", "*" + secret + "*"}), "\n");
  EXPECT_EQ(redis.cli({"ZCARD", "seatcap:~viewer:" + viewer}), "2\n");
}

// end_oldest: the viewer's oldest session, on whichever edge, gives way and
// comes back with its SRS server; the stream's cap is still judged.
TEST(Stores, OldestViewerSessionGivesWay) {
  RedisServer redis;
  auto edgeA = redisStore(redis), edgeB = redisStore(redis);
  const std::string viewer = seatcap::tokenId("tk");
  struct Step {
    int edge;
    std::string stream, client, server;
    Verdict verdict;
    std::string ended;  // "stream client server", or empty
  };
  const std::vector<Step> steps = {
      {0, "v/live/S", "c1", "srsA", Verdict::Admitted, ""},
      {1, "v/live/T", "c2", "srsB", Verdict::Admitted, ""},
      {0, "v/live/U", "c3", "srsA", Verdict::Admitted, "v/live/S c1 srsA"},
      {1, "v/live/S", "c1", "srsA", Verdict::Admitted, "v/live/T c2 srsB"},
      {1, "v/live/S", "c1", "srsA", Verdict::Repeated, ""},
      // A full stream refuses, and ends no one for it.
      {0, "v/live/U", "x", "srsA", Verdict::Admitted, ""},
      {0, "v/live/U", "c4", "srsA", Verdict::Refused, ""},
  };
  seatcap::AdmissionStore* kinds[][2] = {{&seatcap::memoryStore(), &seatcap::memoryStore()},
                                         {edgeA.get(), edgeB.get()}};
  for (auto& k : kinds) {
    seatcap::resetForTest(2);
    auto now = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
      SCOPED_TRACE(step.client + " on " + step.stream);
      seatcap::Seat seat{step.stream, step.client, step.client == "x" ? "" : viewer, 2};
      seat.endOldest = true;
      seat.server = step.server;
      auto r = k[step.edge]->start(seat, 2, now);
      EXPECT_EQ(r.verdict, step.verdict);
      EXPECT_EQ(r.ended ? r.ended->stream + " " + r.ended->client + " " + r.ended->server : "",
                step.ended);
    }
    EXPECT_EQ(k[0]->presence(), (std::pair<std::size_t, std::size_t>{3, 2}));
  }
}

TEST(RedisStore, ForgetsOnRedisClockAndAbandonedStreamsVanish) {
  RedisServer redis;
  auto store = redisStore(redis);
  LogCapture log;
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "A"}, 1, now).verdict, Verdict::Admitted);
  ASSERT_EQ(store->start({"v/live/T", "A"}, 1, now).verdict, Verdict::Admitted);
  auto pttl = std::stol(redis.cli({"PTTL", "seatcap:v/live/S"}));
  // A little past the longest life an entry gets (a listing's 60 s).
  EXPECT_GT(pttl, 60000);
  EXPECT_LE(pttl, 65000);
  // 10 s old: still present; 22 s: forgotten. Ten seconds either side of
  // the rule leave room for a slow machine between the steps.
  age(redis, "seatcap:v/live/S", 10000);
  EXPECT_EQ(store->start({"v/live/S", "B"}, 1, now).verdict, Verdict::Refused);
  age(redis, "seatcap:v/live/S", 12000);
  age(redis, "seatcap:v/live/T", 30000);
  // The start expires its stream first: A's place is free again.
  EXPECT_EQ(store->start({"v/live/S", "B"}, 1, now).verdict, Verdict::Admitted);
  // The tick empties the other stream.
  store->expire(now);
  EXPECT_EQ(redis.cli({"EXISTS", "seatcap:v/live/T"}), "0\n");
  EXPECT_EQ(redis.cli({"ZRANGE", "seatcap:v/live/S", "0", "-1"}), "B\n");
}

// Clients forgotten by the 20-s rule, never stopped, leave no join time
// behind for long.
TEST(RedisStore, JoinTimesOfForgottenClientsDoNotPileUp) {
  RedisServer redis;
  auto store = redisStore(redis);
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(store->start({"v/live/S", "c" + std::to_string(i)}, 1, now).verdict,
              Verdict::Admitted);
    age(redis, "seatcap:v/live/S", 21000);
  }
  EXPECT_LE(std::stol(redis.cli({"ZCARD", "seatcap:~joined:v/live/S"})), 10);
}

// A member scored far ahead of Redis's clock would hold its place for as
// long; it counts as seen now instead.
TEST(RedisStore, AMemberFromTheFutureCountsAsSeenNow) {
  RedisServer redis;
  auto store = redisStore(redis);
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "F"}, 1, now).verdict, Verdict::Admitted);
  age(redis, "seatcap:v/live/S", -3600 * 1000);
  EXPECT_EQ(store->start({"v/live/S", "G"}, 1, now).verdict, Verdict::Refused);
  age(redis, "seatcap:v/live/S", 21000);
  EXPECT_EQ(store->start({"v/live/S", "G"}, 1, now).verdict, Verdict::Admitted);
}

TEST(RedisStore, PresenceRenewsDropsAndAdoptsWhateverTheCap) {
  RedisServer redis;
  auto store = redisStore(redis);
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(store->start({"v/live/S", "A"}, 2, now).verdict, Verdict::Admitted);
  ASSERT_EQ(store->start({"v/live/S", "B"}, 2, now).verdict, Verdict::Admitted);
  age(redis, "seatcap:v/live/S", 15000);
  seatcap::PresenceUpdate u;
  u.listed = {{"v/live/S", "A"}, {"v/live/S", "X"}, {"v/live/S", "Y"}, {"v/live/T", "C"}};
  u.dropped = {{"v/live/S", "B"}};
  auto r = store->refresh(u, now);
  EXPECT_EQ(r.refreshed, 1u);
  EXPECT_EQ(r.adopted, 3u);  // X and Y beyond the cap: SRS serves them already
  EXPECT_EQ(r.removed, 1u);
  // Renewed by the listing, A outlives the rule that would have forgotten it.
  age(redis, "seatcap:v/live/S", 15000);
  EXPECT_EQ(store->start({"v/live/S", "A"}, 2, now).verdict, Verdict::Repeated);
  EXPECT_EQ(store->start({"v/live/T", "E"}, 1, now).verdict, Verdict::Refused);
  // A listed client lives 60 s, and a repeat does not shorten that: an edge
  // whose seatcap is away 30 s keeps its viewers' places.
  age(redis, "seatcap:v/live/S", 35000);  // 50 s after the listing
  EXPECT_EQ(store->start({"v/live/S", "Z"}, 3, now).verdict, Verdict::Refused);
  age(redis, "seatcap:v/live/S", 11000);
  EXPECT_EQ(store->start({"v/live/S", "Z"}, 3, now).verdict, Verdict::Admitted);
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
  ASSERT_EQ(seatcap::parseRedisTarget("redis://" + redis.address() + "/3", o.address), "");
  o.prefix = "edge[1]:";
  seatcap::RedisStore store(std::move(o));
  store.markCounted();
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
    // One probe a second tells that Redis is back.
    EXPECT_TRUE(testutil::eventually(
        [&] {
          post(server.port(), "/api/v1/on_start", body("D"));
          return redis.cli({"ZSCORE", "seatcap:v/live/S", "D"}) != "\n";
        },
        5s));
    // Redis came back empty: SRS is listed again before the next admission.
    EXPECT_EQ(log.take(3), (std::vector<std::string>{
                               "redis store available again (" + redis.address() + "/0)",
                               "store lost its data: listing SRS before the next admission",
                               "on_start ok: stream=v/live/S client=D count=1"}));
    seatcap::resetForTest(1);
  }
}

// The service with Redis in force, fail-closed so that a failing callback
// shows as 503, and the store's lines.
class SharedStoreService {
 public:
  explicit SharedStoreService(const RedisServer& redis, std::vector<std::string> srsApi = {}) {
    seatcap::resetForTest(1);
    seatcap::Settings s;
    s.Redis = redis.address();
    s.RedisFailOpen = false;
    s.SrsApi = std::move(srsApi);
    seatcap::applySettings(s);
    server_ = std::make_unique<RunningServer>();
  }
  ~SharedStoreService() {
    server_.reset();
    seatcap::resetForTest(1);
  }
  Reply start(const std::string& stream, const std::string& client) {
    return post(server_->port(), "/api/v1/on_start",
                hookBody("__defaultVhost__", "live", stream, client));
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<RunningServer> server_;
};

std::vector<std::string> storeLines(LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.starts_with("redis store")) out.push_back(m);
  return out;
}

// Redis's idle time-out closes the kept connections: the next callback on
// each finds its connection closed, and takes a new one without a failure.
TEST(SharedStore, ConnectionsClosedByRedisFailNoCallback) {
  RedisServer redis;
  SharedStoreService service(redis);
  LogCapture log;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(service.start("S", "c" + std::to_string(i)).status, i == 0 ? 200 : 403);
  ASSERT_EQ(redis.cli({"CONFIG", "SET", "timeout", "1"}), "OK\n");
  // Only redis-cli's own connection left.
  ASSERT_TRUE(testutil::eventually(
      [&] {
        auto list = redis.cli({"CLIENT", "LIST"});
        return std::count(list.begin(), list.end(), '\n') == 1;
      },
      10s));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(service.start("S", "c" + std::to_string(i)).status, i == 0 ? 200 : 403) << i;
  EXPECT_EQ(storeLines(log), std::vector<std::string>{});
}

// Redis restarted without its data while SRS still serves a viewer: the
// next listing puts the viewer back, so the cap holds within one tick.
TEST(SharedStore, RedisRestartedHoldsTheCapWithinOneTick) {
  RedisServer redis;
  FakeSrsApi srs;
  srs.show({"8vt6nd04", "fifw365m"});
  SharedStoreService service(redis, {srs.base()});
  LogCapture log;
  seatcap::tick();
  EXPECT_EQ(service.start("demo", "later").status, 403);
  redis.stop();
  redis.start();
  EXPECT_EQ(redis.cli({"DBSIZE"}), "0\n");
  seatcap::tick();
  EXPECT_EQ(redis.cli({"ZRANGE", "seatcap:__defaultVhost__/live/demo", "0", "-1"}), "8vt6nd04\n");
  EXPECT_EQ(service.start("demo", "later").status, 403);
  // The kept connections Redis closed were replaced without an outage.
  EXPECT_EQ(storeLines(log), std::vector<std::string>{});
}

// A frozen Redis (SIGSTOP): the first callback waits its time-out, the
// others are answered at once but for one probe a second; one line when
// the store goes bad, one when it is back; the start given up on takes no
// place when Redis runs it later. The 250 ms bound on every reply is the
// benchmark's to measure; here no reply may come near a second.
TEST(SharedStore, AFrozenRedisHoldsNoCallbackAndLeavesNoPlace) {
  RedisServer redis;
  SharedStoreService service(redis);
  LogCapture log;
  ASSERT_EQ(service.start("S", "before").status, 200);
  redis.freeze();
  EXPECT_EQ(service.start("G", "given-up").status, 503);

  std::atomic<int> calls{0}, slow{0}, wrong{0};
  std::atomic<std::int64_t> longestMs{0};
  std::vector<std::thread> threads;
  auto until = std::chrono::steady_clock::now() + 1500ms;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        std::this_thread::sleep_for(10ms);  // a steady stream, not a flood
        auto sent = std::chrono::steady_clock::now();
        int status = service.start("S", "t" + std::to_string(t) + "-" + std::to_string(n)).status;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - sent)
                      .count();
        ++calls;
        if (status != 503) ++wrong;
        if (ms >= 190) ++slow;  // a probe waits its 200 ms time-out
        std::int64_t seen = longestMs;
        while (ms > seen && !longestMs.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  for (auto& t : threads) t.join();
  int fd = testutil::connectTo(service.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, request("/metrics", "", "", "GET"));
  Reply scrape = readReply(fd);
  ::close(fd);
  redis.thaw();

  EXPECT_EQ(wrong, 0);
  // Only a probe (one a second) waits on Redis, and the calls its server
  // thread holds meanwhile; without the breaker every call would.
  EXPECT_LT(slow * 10, calls) << slow << " of " << calls << " calls slow, longest " << longestMs
                              << " ms";
  EXPECT_LT(longestMs, 1000);
  EXPECT_NE(scrape.body.find("\nseatcap_store_up 0\n"), std::string::npos) << scrape.body;

  ASSERT_TRUE(testutil::eventually([&] { return service.start("G", "next").status == 200; }, 5s));
  EXPECT_EQ(redis.cli({"ZRANGE", "seatcap:__defaultVhost__/live/G", "0", "-1"}), "next\n");
  auto lines = storeLines(log);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("redis store unavailable (" + redis.address() + "/0): ", 0), 0u);
  EXPECT_EQ(lines[1], "redis store available again (" + redis.address() + "/0)");
}

// The service's routes on a server of one event loop: a handler that waits
// holds every other request.
std::unique_ptr<testutil::LocalServer> oneLoop() {
  auto local = std::make_unique<testutil::LocalServer>(platform::http::ServerOptions{.threads = 1});
  seatcap::registerRoutes(local->server());
  local->start();
  return local;
}

// One event loop, and a start waiting on a frozen Redis: a scrape and a
// request that needs no store are answered while the start still waits.
// A loop that waited with the start would answer them only after it.
TEST(SharedStore, AFrozenRedisHoldsNoLoop) {
  RedisServer redis;
  SharedStoreService service(redis);
  auto local = oneLoop();
  platform::http::Server& server = local->server();
  ASSERT_EQ(post(server.port(), "/api/v1/on_start", hookBody("v", "live", "S", "a")).status, 200);
  redis.freeze();
  int waiting = testutil::connectTo(server.port());
  ASSERT_GE(waiting, 0);
  sendAll(waiting, request("/api/v1/on_start", hookBody("v", "live", "S", "b")));
  EXPECT_EQ(get(server.port(), "/metrics").status, 200);
  EXPECT_EQ(post(server.port(), "/api/v1/on_stop", "{").status, 400);
  EXPECT_EQ(post(server.port(), "/nowhere", "").status, 404);
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the start was answered before the others";
  EXPECT_EQ(readReply(waiting).status, 503);  // its time-out, then fail-closed
  ::close(waiting);
  redis.thaw();
}

// Redis lost its data: the start that meets the loss waits for a listing of
// SRS, a slow one here, without a loop; a start on another stream that
// comes meanwhile is judged at once, before the first is answered.
TEST(SharedStore, ARelistingAfterDataLossHoldsNoOtherCallback) {
  RedisServer redis;
  FakeSrsApi srs;
  srs.show({"8vt6nd04", "fifw365m"});
  SharedStoreService service(redis, {srs.base()});
  seatcap::tick();
  ASSERT_EQ(redis.cli({"FLUSHALL"}), "OK\n");
  srs.delayListing(1500ms);
  int before = srs.requests();
  auto local = oneLoop();
  std::uint16_t port = local->server().port();
  int met = testutil::connectTo(port);
  ASSERT_GE(met, 0);
  sendAll(met,
          request("/api/v1/on_start", hookBody("__defaultVhost__", "live", "demo", "newcomer")));
  ASSERT_TRUE(testutil::eventually([&] { return srs.requests() > before; }, 10s, 5ms));
  EXPECT_EQ(post(port, "/api/v1/on_start", hookBody("__defaultVhost__", "live", "other", "viewer"))
                .status,
            200);
  pollfd p{met, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the start that met the loss was answered first";
  // Judged after the listing put the listed viewer back.
  EXPECT_EQ(readReply(met).status, 403);
  ::close(met);
}

// Calls of two stores queued together on one lane, as a reload leaves
// them when it replaces the store: each is judged by the store it was
// made on. The lane is held meanwhile by a call on a frozen Redis.
TEST(SharedStore, CallsQueuedAcrossAReloadKeepTheirStore) {
  RedisServer frozen, redis;
  ASSERT_TRUE(seatcap::RedisStore::startLanes(2));  // the first call sets the count
  auto make = [](const RedisServer& r, const std::string& prefix) {
    seatcap::RedisOptions o;
    EXPECT_EQ(seatcap::parseRedisTarget(r.address(), o.address), "");
    o.prefix = prefix;
    auto store = std::make_shared<seatcap::RedisStore>(std::move(o));
    store->markCounted();
    return store;
  };
  auto held = make(frozen, "held:"), before = make(redis, "before:"), after = make(redis, "after:");
  frozen.freeze();
  std::atomic<int> answered{0};
  auto note = [&](seatcap::StartResult) { ++answered; };
  auto now = std::chrono::steady_clock::now();
  // One thread, so one lane: the two calls wait together behind the first.
  held->startAsync({"v/live/S", "h"}, 5, now, note);
  before->startAsync({"v/live/S", "b"}, 5, now, note);
  after->startAsync({"v/live/S", "a"}, 5, now, note);
  EXPECT_TRUE(testutil::eventually([&] { return answered == 3; }, 10s, 5ms));
  frozen.thaw();
  EXPECT_EQ(redis.cli({"ZRANGE", "before:v/live/S", "0", "-1"}), "b\n");
  EXPECT_EQ(redis.cli({"ZRANGE", "after:v/live/S", "0", "-1"}), "a\n");
}

// A password Redis refuses: the unavailable path with one line that names
// the setting and the reason, and service once Redis takes the password.
TEST(SharedStore, RefusedPasswordIsUnavailableUntilRedisTakesIt) {
  const std::string password = "pw-not-yet-set-3v";
  for (bool failOpen : {true, false}) {
    SCOPED_TRACE(failOpen ? "fail-open" : "fail-closed");
    RedisServer redis({"--requirepass", "another-pw"}, "",
                      {"-a", "another-pw", "--no-auth-warning"});
    seatcap::resetForTest(1);
    seatcap::Settings s;
    s.Redis = "redis://:" + password + "@" + redis.address();
    s.RedisFailOpen = failOpen;
    LogCapture log;  // the store's first try, when it is put in force, is refused
    seatcap::applySettings(s);
    RunningServer server;
    for (const char* client : {"A", "B"}) {
      Reply r = post(server.port(), "/api/v1/on_start", hookBody("v", "live", "S", client));
      EXPECT_EQ(r.status, failOpen ? 200 : 503);
    }
    EXPECT_EQ(log.take(1),
              std::vector<std::string>{"redis store unavailable (" + redis.address() +
                                       "/0): setting redis: " + redis.address() +
                                       " refused the credentials (WRONGPASS invalid "
                                       "username-password pair or user is disabled.)"});
    ASSERT_EQ(redis.cli({"CONFIG", "SET", "requirepass", password}), "OK\n");
    EXPECT_TRUE(testutil::eventually(
        [&] {
          return post(server.port(), "/api/v1/on_start", hookBody("v", "live", "S", "C")).status ==
                     200 &&
                 redis.cli({"-a", password, "ZCARD", "seatcap:v/live/S"}) == "1\n";
        },
        10s));
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(password), std::string::npos);
    seatcap::resetForTest(1);
  }
}

}  // namespace

// Replies a broken or foreign server may send where a SCAN page belongs: a
// cursor that is no text would keep the scan going for ever.
TEST(RedisReplies, OnlyAPageWithATextCursorIsTaken) {
  auto parse = [](const std::string& resp) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* raw = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader, &raw), REDIS_OK);
    redisReaderFree(reader);
    return seatcap::RedisReplyPtr(static_cast<redisReply*>(raw));
  };
  struct Case {
    std::string resp;
    std::string error;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"*2\r\n$1\r\n0\r\n*3\r\n$3\r\np:a\r\n$4\r\np:~m\r\n:7\r\n", "", {"p:a"}},
      {"*2\r\n:0\r\n*1\r\n$3\r\np:a\r\n", "unexpected SCAN reply", {}},
      {"*2\r\n$1\r\n0\r\n:3\r\n", "unexpected SCAN reply", {}},
      {"*1\r\n$1\r\n0\r\n", "unexpected SCAN reply", {}},
      {"-ERR unknown command\r\n", "ERR unknown command", {}},
  };
  for (const auto& c : cases) {
    auto reply = parse(c.resp);
    ASSERT_TRUE(reply) << c.resp;
    std::string cursor = "1";
    std::vector<std::string> keys;
    EXPECT_EQ(seatcap::parseScanReply(*reply, "p:~", cursor, keys), c.error) << c.resp;
    EXPECT_EQ(keys, c.keys) << c.resp;
    EXPECT_EQ(cursor, c.error.empty() ? "0" : "1") << c.resp;
  }
}
