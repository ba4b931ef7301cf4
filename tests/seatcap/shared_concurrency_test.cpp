// Callbacks on many connections while the tick lists SRS and refreshes the
// store, for both stores; run under ThreadSanitizer too.

#include "peers.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;

// Calls sent without waiting, from many threads on many streams, are
// pipelined on the store's lanes: each client's are answered in the order
// they were made (a stop that overtook its start would find no one, and
// the next start would be a repeat), and every answer comes exactly once.
// Meanwhile the tick's own calls and a store replaced under them.
TEST(SharedConcurrency, PipelinedCallsKeepTheirOrderPerClient) {
  RedisServer redis;
  seatcap::resetForTest(1);
  seatcap::RedisOptions o;
  ASSERT_EQ(seatcap::parseRedisTarget(redis.address(), o.address), "");
  seatcap::RedisStore::startLanes(4);
  auto store = std::make_shared<seatcap::RedisStore>(std::move(o));
  store->markCounted();
  constexpr int kClients = 16, kRounds = 100;
  struct Seen {
    std::mutex mu;
    std::vector<int> order;  // 2n: the n-th start, 2n+1: the n-th stop
    int wrong = 0;
  };
  std::vector<Seen> seen(kClients);
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::thread ticker([&, ticking = store] {
    while (!done) {
      ticking->expire(std::chrono::steady_clock::now());
      ticking->streamSizes();
    }
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < kClients; ++c)
    callers.emplace_back([&, c] {
      // Two clients on each stream, so that lanes and streams are shared.
      seatcap::Seat seat{"v/live/S" + std::to_string(c / 2), "c" + std::to_string(c)};
      std::shared_ptr<seatcap::AdmissionStore> mine = store;
      for (int n = 0; n < kRounds; ++n) {
        mine->startAsync(seat, 2, std::chrono::steady_clock::now(),
                         [&, c, n](seatcap::StartResult r) {
                           std::lock_guard lock(seen[c].mu);
                           seen[c].order.push_back(2 * n);
                           if (r.verdict != seatcap::Verdict::Admitted) ++seen[c].wrong;
                           ++answered;
                         });
        mine->stopAsync(seat, [&, c, n](seatcap::StopResult r) {
          std::lock_guard lock(seen[c].mu);
          seen[c].order.push_back(2 * n + 1);
          if (!r.removed) ++seen[c].wrong;
          ++answered;
        });
      }
    });
  for (auto& t : callers) t.join();
  store.reset();  // the lanes' jobs hold it until they are done
  EXPECT_TRUE(testutil::eventually([&] { return answered == kClients * kRounds * 2; },
                                   std::chrono::seconds(30), std::chrono::milliseconds(10)));
  done = true;
  ticker.join();
  for (int c = 0; c < kClients; ++c) {
    std::lock_guard lock(seen[c].mu);
    EXPECT_EQ(seen[c].wrong, 0) << c;
    std::vector<int> want(kRounds * 2);
    for (int i = 0; i < kRounds * 2; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen[c].order, want) << c;
  }
  EXPECT_EQ(redis.cli({"DBSIZE"}), "1\n");  // the mark only
}

TEST(SharedConcurrency, CallbacksBesideTheTickKeepTheCap) {
  RedisServer redis;
  FakeSrsApi srs;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "redis" : "memory");
    seatcap::resetForTest(5);
    seatcap::Settings s;
    s.SrsApi = {srs.base()};
    if (shared) s.Redis = redis.address();
    seatcap::applySettings(s);
    RunningServer server;
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) seatcap::tick();
    });
    // Thirty-two distinct client ids ask for the same vhost, app and stream, so exactly five first
    // requests may get 200, whichever threads win the race.
    std::atomic<int> admitted{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
      clients.emplace_back([&, i] {
        auto body = hookBody("v", "live", "S", "c" + std::to_string(i));
        if (post(server.port(), "/api/v1/on_start", body).status == 200) ++admitted;
        // The repeat carries the same client id and its status is not counted, so it adds load
        // without changing the expected total.
        post(server.port(), "/api/v1/on_start", body);
      });
    for (auto& t : clients) t.join();
    // The ticker loops until this flag is set, so joining it first would hang.
    done = true;
    ticker.join();
    EXPECT_EQ(admitted, 5);
    seatcap::resetForTest(1);
  }
}

}  // namespace

namespace {

// Reloads that swap the store between memory, Redis and Sentinel while
// callbacks and the presence tick use it: nothing a callback holds is freed
// under it, and what a reload replaces (the sentinel watcher, every
// connection) is gone once its last user is.
TEST(SharedConcurrency, ReloadsBetweenStoresFreeWhatTheyReplace) {
  SentinelCluster cluster;
  RedisServer redis;
  FakeSrsApi srs;
  testutil::TempDir dir;
  std::string config = dir / "seatcap.yaml";
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  const std::string head = "max_clients_per_stream: 3\nsrs_api: " + srs.base() + "\n";
  const std::vector<std::string> stores = {
      "", "redis: " + redis.address() + "\n",
      "redis: \"" + cluster.address() + "\"\n" +
          "redis_sentinel_password: " + SentinelCluster::kSentinelPassword + "\n"};
  seatcap::resetForTest(3);
  testutil::writeFile(config, head);
  seatcap::reload();
  RunningServer server;
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  // Every server thread has run a callback on the in-memory store.
  for (int i = 0; i < 64; ++i) post(server.port(), "/api/v1/on_stop", hookBody("v", "a", "s", "x"));
  const auto before = threads();
  LogCapture log;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) seatcap::tick();
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 32; ++i)
    callers.emplace_back([&, i] {
      auto body = hookBody("v", "live", "S" + std::to_string(i % 4), "c" + std::to_string(i));
      while (!done) {
        auto status = post(server.port(), "/api/v1/on_start", body).status;
        EXPECT_TRUE(status == 200 || status == 403 || status == 503) << status;
        post(server.port(), "/api/v1/on_stop", body);
      }
    });
  for (int i = 1; i <= 200; ++i) {
    testutil::writeFile(config, head + stores[static_cast<std::size_t>(i) % stores.size()]);
    seatcap::reload();
  }
  testutil::writeFile(config, head);
  seatcap::reload();
  done = true;
  ticker.join();
  for (auto& t : callers) t.join();
  auto connected = [](RedisServer& r) {
    std::string info = r.cli({"INFO", "clients"});
    auto at = info.find("connected_clients:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 18);
  };
  // The last Redis store went with the last callback that held it, which
  // may let go of it a moment after its reply; Redis counts a closed
  // connection once its own loop has seen the close.
  testutil::eventually([&] { return threads() == before && connected(redis) == 1; },
                       std::chrono::seconds(10));
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(connected(redis), 1);  // redis-cli's own
  ::unsetenv("SEATCAP_CONFIG");
  seatcap::resetForTest(1);
}

}  // namespace
