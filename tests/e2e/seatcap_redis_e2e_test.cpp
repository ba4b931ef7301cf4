// Two built seatcap programs behind one real redis-server: one cap per
// stream across both, in real time.

#include "platform/process.hpp"
#include "seatcap/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;
using namespace std::chrono_literals;

const std::string kBinary = std::string(TAVRO_BINARY_DIR) + "/bin/seatcap";

// One program listening on 127.0.0.1 and a free port, its lines read when
// asked for.
class Program {
 public:
  Program(const RedisServer& redis, int index)
      : Program("max_clients_per_stream: 5\nredis: \"" + redis.address() + "\"\n", index) {}
  // `settings`: the configuration but for the listening address.
  Program(const std::string& settings, int index) : port_(freePort()) {
    // Named by the test too: ctest runs the tests of this file at once.
    config_ = std::string(TAVRO_BINARY_DIR) + "/seatcap-redis-e2e-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
              std::to_string(index) + ".yaml";
    std::ofstream(config_) << settings << "listen: \"127.0.0.1:" << port_ << "\"\n";
    ::setenv("SEATCAP_CONFIG", config_.c_str(), 1);
    EXPECT_EQ(child_.start({kBinary}), "");
    ::unsetenv("SEATCAP_CONFIG");
    for (int i = 0; i < 200; ++i) {
      int fd = testutil::connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "seatcap did not listen on " << port_;
  }
  ~Program() {
    child_.kill();
    std::filesystem::remove(config_);
  }
  /// The lines written since the last call, without their time head.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto line = child_.readLine(50ms))
      out.push_back(line->size() > 20 ? line->substr(20) : *line);
    return out;
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  int call(const char* route, const std::string& client) {
    return post(port_, route, hookBody("__defaultVhost__", "live", "demo", client)).status;
  }

 private:
  std::uint16_t port_;
  std::string config_;
  platform::process::Child child_;
};

TEST(SeatcapSharedStore, TwoProgramsEnforceOneCapPerStream) {
  RedisServer redis;
  Program one(redis, 1), two(redis, 2);
  Program* both[] = {&one, &two};

  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      int status = both[i % 2]->call("/api/v1/on_start", "c" + std::to_string(i));
      (status == 200 ? admitted : refused)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(refused, 59);

  std::string present = redis.cli({"ZRANGE", "seatcap:__defaultVhost__/live/demo", "0", "0"});
  ASSERT_FALSE(present.empty());
  present.pop_back();
  // A repeat on the other program counts once; a stop there frees a place here.
  EXPECT_EQ(one.call("/api/v1/on_start", present), 200);
  EXPECT_EQ(two.call("/api/v1/on_start", present), 200);
  EXPECT_EQ(one.call("/api/v1/on_start", "late"), 403);
  EXPECT_EQ(two.call("/api/v1/on_stop", present), 200);
  EXPECT_EQ(one.call("/api/v1/on_start", "late"), 200);
  EXPECT_EQ(two.call("/api/v1/on_start", "later"), 403);

  // Silent for 21 s: forgotten on Redis's clock, whichever program asks.
  std::this_thread::sleep_for(21s);
  EXPECT_EQ(two.call("/api/v1/on_start", "later"), 200);
  EXPECT_EQ(redis.cli({"ZCARD", "seatcap:__defaultVhost__/live/demo"}), "1\n");
}

// Two programs on one Redis hold one viewer to its devices over both, and
// neither writes the token.
TEST(SeatcapSharedStore, TwoProgramsHoldOneViewerToItsCap) {
  RedisServer redis;
  const std::string settings = "max_clients_per_stream: 5\nredis: \"" + redis.address() +
                               "\"\ntoken_param: uid\nmax_clients_per_token: 2\n";
  Program one(settings, 1), two(settings, 2);
  auto play = [](Program& p, const std::string& stream, const std::string& client,
                 const std::string& param) {
    return post(p.port(), "/api/v1/on_start",
                R"({"action":"on_play","client_id":")" + client +
                    R"(","vhost":"__defaultVhost__","app":"live","stream":")" + stream +
                    R"(","param":")" + param + R"("})");
  };
  EXPECT_EQ(play(one, "a", "c1", "?uid=viewer-7f3k").status, 200);
  EXPECT_EQ(play(two, "b", "c2", "?uid=viewer-7f3k").status, 200);
  Reply third = play(one, "c", "c3", "?uid=viewer-7f3k");
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.body, "too many sessions for this viewer\n");
  EXPECT_EQ(play(two, "c", "c4", "?uid=other").status, 200);
  EXPECT_EQ(
      post(two.port(), "/api/v1/on_stop", hookBody("__defaultVhost__", "live", "b", "c2")).status,
      200);
  EXPECT_EQ(play(one, "c", "c3", "?uid=viewer-7f3k").status, 200);
  for (Program* p : {&one, &two})
    for (const auto& line : p->lines())
      EXPECT_EQ(line.find("viewer-7f3k"), std::string::npos) << line;
}

// A restarted program with SRS's API lists the players SRS serves before it
// answers its first callback: a viewer arriving at once finds the stream
// full, even with the table empty after the restart.
TEST(SeatcapSharedStore, ARestartedProgramCountsTheListedPlayersBeforeItsFirstReply) {
  FakeSrsApi srs;
  srs.show({"8vt6nd04", "96r19c64", "fifw365m"});
  Program program("max_clients_per_stream: 2\nsrs_api: \"" + srs.base() + "\"\n", 3);
  EXPECT_EQ(program.call("/api/v1/on_start", "arriving-at-once"), 403);
  EXPECT_GE(srs.requests(), 1);
}

// One edge's seatcap stopped for 30 s: the viewers its last listing showed
// keep their places in Redis, so another edge admits no one into them.
TEST(SeatcapSharedStore, AnEdgeAway30sKeepsItsListedViewersPlaces) {
  RedisServer redis;
  FakeSrsApi srs;
  srs.show({"8vt6nd04", "fifw365m"});
  Program edge("max_clients_per_stream: 1\nsrs_api: \"" + srs.base() + "\"\nredis: \"" +
                   redis.address() + "\"\n",
               4);
  ASSERT_EQ(edge.call("/api/v1/on_start", "first"), 403);  // the listed viewer holds the place
  ::kill(edge.pid(), SIGSTOP);
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(redis.cli({"ZRANGE", "seatcap:__defaultVhost__/live/demo", "0", "-1"}), "8vt6nd04\n");
  Program other("max_clients_per_stream: 1\nredis: \"" + redis.address() + "\"\n", 5);
  EXPECT_EQ(other.call("/api/v1/on_start", "newcomer"), 403);
  ::kill(edge.pid(), SIGCONT);
}

// An operator who set a store must never get an in-memory cap instead: a
// wrong address ends the program with a line naming the setting.
TEST(SeatcapSharedStore, AWrongStoreAddressEndsTheProgram) {
  std::string config = std::string(TAVRO_BINARY_DIR) + "/seatcap-redis-e2e-wrong.yaml";
  std::ofstream(config) << "max_clients_per_stream: 2\nredis: \"10.0.0.5:6379x\"\n";
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  auto r = platform::process::run(
      {kBinary}, {platform::process::Output::Capture, platform::process::Output::Merge, 20s});
  ::unsetenv("SEATCAP_CONFIG");
  std::filesystem::remove(config);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_NE(r.out.find("config error (" + config + "): setting redis: "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
}

// Two programs share a cap of 2 through a password-protected primary that
// the sentinels fail over to its replica and, once the old primary is back as
// a replica, over to it again. Fail-closed: meanwhile starts get 503 at once.
TEST(SeatcapSharedStore, CapHoldsThroughFailoversBothWays) {
  SentinelCluster cluster;
  const std::string settings = "max_clients_per_stream: 2\nredis_fail_open: false\nredis: \"" +
                               cluster.address() + "\"\nredis_sentinel_password: \"" +
                               SentinelCluster::kSentinelPassword + "\"\n";
  Program one(settings, 1), two(settings, 2);
  const std::string key = "seatcap:__defaultVhost__/live/demo";
  auto holds = [&](int node, const std::string& client) {
    return cluster.node(node).cli({"ZSCORE", key, client}) != "\n";
  };
  auto clients = [&](int node) { return cluster.node(node).cli({"ZRANGE", key, "0", "-1"}); };
  ASSERT_EQ(one.call("/api/v1/on_start", "a1"), 200);
  ASSERT_EQ(two.call("/api/v1/on_start", "b1"), 200);
  EXPECT_EQ(one.call("/api/v1/on_start", "a2"), 403);

  // Kills the primary `from` and calls both programs every 20 ms, with a
  // repeat start of a present client each, until both are admitted again.
  auto failover = [&](int from, int to, const std::string& ofOne, const std::string& ofTwo) {
    // Replication is asynchronous: the test's places have reached the replica.
    ASSERT_TRUE(testutil::eventually([&] { return clients(to) == clients(from); }, 5s));
    auto killed = std::chrono::steady_clock::now();
    cluster.node(from).stop();
    std::chrono::milliseconds longest{0};
    bool back[2] = {false, false};
    while (!(back[0] && back[1]) && std::chrono::steady_clock::now() - killed < 30s) {
      for (int i = 0; i < 2; ++i) {
        auto at = std::chrono::steady_clock::now();
        int status = (i == 0 ? one : two).call("/api/v1/on_start", i == 0 ? ofOne : ofTwo);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - at);
        longest = std::max(longest, took);
        EXPECT_TRUE(status == 200 || status == 503) << status;
        back[i] = back[i] || status == 200;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(back[0] && back[1]) << "no admission 30 s after the primary died";
    std::cout << "failover " << from << " -> " << to << ": admitted again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " ms, longest callback " << longest.count() << " ms\n";
    // Generous for a loaded machine; the figure that matters is the
    // benchmark's.
    EXPECT_LT(longest, 1000ms);
  };

  failover(0, 1, "a1", "b1");
  EXPECT_EQ(two.call("/api/v1/on_start", "b2"), 403);  // both places are still taken
  EXPECT_EQ(two.call("/api/v1/on_stop", "b1"), 200);
  EXPECT_EQ(one.call("/api/v1/on_start", "a3"), 200);
  EXPECT_TRUE(holds(1, "a3"));

  cluster.rejoinAsReplica(0, 1);
  failover(1, 0, "a1", "a3");
  EXPECT_EQ(one.call("/api/v1/on_start", "a4"), 403);
  EXPECT_EQ(two.call("/api/v1/on_stop", "a3"), 200);
  EXPECT_EQ(two.call("/api/v1/on_start", "b3"), 200);
  EXPECT_TRUE(holds(0, "b3"));

  Reply metrics = get(one.port(), "/metrics");
  const std::string first = cluster.node(0).address(), second = cluster.node(1).address();
  EXPECT_NE(metrics.body.find("seatcap_redis_primary_info{address=\"" + first + "\"} 1"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("seatcap_redis_primary_changes_total 2"), std::string::npos);

  for (Program* p : {&one, &two}) {
    // A move's line is written just after the move is published, off the
    // lock: a program may admit on the new primary a moment before it.
    std::vector<std::string> lines, moves;
    testutil::eventually(
        [&] {
          for (auto& line : p->lines()) {
            if (line.starts_with("redis primary")) moves.push_back(line);
            lines.push_back(std::move(line));
          }
          return moves.size() >= 3;
        },
        10s);
    for (const auto& line : lines)
      for (const char* secret : {SentinelCluster::kPassword, SentinelCluster::kSentinelPassword})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(moves, (std::vector<std::string>{
                         "redis primary of seatcap: " + first,
                         "redis primary of seatcap moved: " + first + " -> " + second,
                         "redis primary of seatcap moved: " + second + " -> " + first}));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "config loaded: listen=127.0.0.1:" + std::to_string(p->port()) +
                            " redis=" + cluster.address("***") +
                            " redis_sentinel_password=*** redis_prefix=seatcap: "
                            "redis_fail_open=false"),
              lines.end())
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
