// Callbacks on many connections while the tick lists SRS and refreshes the
// store, for both stores; run under ThreadSanitizer too.

#include "peers.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;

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
