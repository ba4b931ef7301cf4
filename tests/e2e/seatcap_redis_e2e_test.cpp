// Two built seatcap programs behind one real redis-server: one cap per
// stream across both, in real time.

#include "platform/process.hpp"
#include "seatcap/peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;
using namespace std::chrono_literals;

const std::string kBinary = std::string(TAVRO_BINARY_DIR) + "/bin/seatcap";

// One program listening on 127.0.0.1 and a free port, its lines read as they come.
class Program {
 public:
  Program(const RedisServer& redis, int index)
      : Program("max_clients_per_stream: 5\nredis: \"" + redis.address() + "\"\n", index) {}
  // `settings`: the configuration but for the listening address.
  Program(const std::string& settings, int index) : port_(freePort()) {
    config_ =
        std::string(TAVRO_BINARY_DIR) + "/seatcap-redis-e2e-" + std::to_string(index) + ".yaml";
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
  std::uint16_t port() const { return port_; }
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

}  // namespace
