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
  Program(const RedisServer& redis, int index) : port_(freePort()) {
    config_ =
        std::string(TAVRO_BINARY_DIR) + "/seatcap-redis-e2e-" + std::to_string(index) + ".yaml";
    std::ofstream(config_) << "max_clients_per_stream: 5\n"
                           << "listen: \"127.0.0.1:" << port_ << "\"\n"
                           << "redis: \"" << redis.address() << "\"\n";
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

}  // namespace
