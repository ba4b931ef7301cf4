// Following the primary through real sentinels: discovery behind passwords,
// a refused sentinel password, and a failover followed both by listening to
// the sentinels and by asking them again when the primary fails a caller.

#include "sentinel.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace seatcap_test;
using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return all;
  }
};

seatcap::SentinelOptions options(const std::string& address, std::string sentinelPassword,
                                 Lines& lines, bool follow) {
  seatcap::SentinelOptions o;
  EXPECT_EQ(seatcap::parseRedisTarget(address, o.target), "");
  o.sentinelPassword = std::move(sentinelPassword);
  o.follow = follow;
  o.log = [&lines](std::string_view line) {
    std::lock_guard lock(lines.mu);
    lines.all.emplace_back(line);
  };
  return o;
}

TEST(SentinelPrimary, FindsThePrimaryAndFollowsAFailover) {
  SentinelCluster cluster;
  const std::string first = cluster.node(0).address(), second = cluster.node(1).address();

  Lines refusedLines;
  seatcap::SentinelPrimary refused(
      options(cluster.address(), "not-the-sentinel-pw", refusedLines, true));
  Lines followLines, askLines;
  seatcap::SentinelPrimary follows(
      options(cluster.address(), SentinelCluster::kSentinelPassword, followLines, true));
  seatcap::SentinelPrimary asks(
      options(cluster.address(), SentinelCluster::kSentinelPassword, askLines, false));
  ASSERT_TRUE(follows.waitKnown(5s));
  ASSERT_TRUE(asks.waitKnown(5s));
  EXPECT_EQ(follows.current().node.text(), first);
  EXPECT_FALSE(refused.waitKnown(300ms));
  std::string error = refused.current().error;
  EXPECT_NE(error.find("setting redis_sentinel_password: " + cluster.sentinel(0).address() +
                       " refused the credentials (WRONGPASS"),
            std::string::npos)
      << error;
  for (const char* secret : {"not-the-sentinel-pw", SentinelCluster::kPassword})
    EXPECT_EQ(error.find(secret), std::string::npos) << error;

  // The primary dies. The listener moves when the sentinels switch; the other
  // moves once a caller reports the dead primary, and tells callers at once
  // that none is known meanwhile.
  std::uint64_t epoch = asks.epoch();
  auto killed = std::chrono::steady_clock::now();
  cluster.node(0).stop();
  asks.suspect(epoch, "connection refused");
  EXPECT_FALSE(asks.current().known);
  ASSERT_TRUE(testutil::eventually([&] { return follows.current().node.text() == second; }, 15s));
  auto moved = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(cluster.waitPrimary(1));
  ASSERT_TRUE(asks.waitKnown(10s));
  EXPECT_EQ(asks.current().node.text(), second);
  EXPECT_NE(asks.epoch(), epoch);
  std::cout << "primary followed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()
            << " ms after its death\n";
  // The line is written after the new primary is published, off the lock, so
  // a reader may see the move a moment before its line.
  const std::vector<std::string> expected{
      "redis primary of seatcap: " + first,
      "redis primary of seatcap moved: " + first + " -> " + second};
  for (auto* lines : {&followLines, &askLines}) {
    testutil::eventually([&] { return lines->take().size() >= expected.size(); }, 10s);
    EXPECT_EQ(lines->take(), expected);
  }
  EXPECT_EQ(follows.moves(), 1u);
  EXPECT_EQ(asks.moves(), 1u);
  EXPECT_EQ(refusedLines.take(), std::vector<std::string>{});
}

}  // namespace
