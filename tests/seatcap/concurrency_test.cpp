// Many simultaneous callbacks on one stream: the cap holds exactly and the
// tables stay consistent. Runs under ThreadSanitizer as well.

#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace seatcap_test;

constexpr int kClients = 48;
constexpr int kCap = 5;

// Splits "<head>client=<id> count=<n>" (or "current=<n> max=<m>") into the id
// and the first number; false when the line does not start with `head`.
bool parse(const std::string& line, const std::string& head, std::string& client, int& number) {
  if (!line.starts_with(head + "client=")) return false;
  std::string rest = line.substr(head.size() + 7);
  auto blank = rest.find(' ');
  auto eq = rest.find('=', blank);
  if (blank == std::string::npos || eq == std::string::npos) return false;
  client = rest.substr(0, blank);
  number = std::stoi(rest.substr(eq + 1));
  return true;
}

// Sends one callback per client, all released at the same moment; returns
// the status of each.
std::vector<int> burst(std::uint16_t port, const std::string& path) {
  std::vector<int> status(kClients, 0);
  std::barrier ready(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectTo(port);
      ready.arrive_and_wait();  // every connection open before anyone sends
      if (fd < 0) return;
      sendAll(fd,
              request(path, hookBody("__defaultVhost__", "live", "demo", "c" + std::to_string(i)),
                      "Connection: close\r\n"));
      status[static_cast<std::size_t>(i)] = readReply(fd).status;
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return status;
}

TEST(Concurrency, SimultaneousStartsOnOneStreamAdmitExactlyTheCap) {
  RunningServer server;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    seatcap::resetForTest(kCap);
    LogCapture log;

    std::vector<int> starts = burst(server.port(), "/api/v1/on_start");
    std::set<std::string> admitted;
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
      if (starts[static_cast<std::size_t>(i)] == 200) admitted.insert("c" + std::to_string(i));
      if (starts[static_cast<std::size_t>(i)] == 403) ++refused;
    }
    EXPECT_EQ(admitted.size(), static_cast<std::size_t>(kCap));
    EXPECT_EQ(refused, kClients - kCap);
    auto table = seatcap::snapshotForTest();
    EXPECT_EQ(table["__defaultVhost__/live/demo"], admitted);

    // The log tells the same story, in the order the lock was taken.
    std::set<std::string> loggedOk;
    int nextCount = 1, rejects = 0;
    for (const auto& m : log.take(kClients)) {
      std::string client;
      int n = 0;
      if (parse(m, "on_start ok: stream=__defaultVhost__/live/demo ", client, n)) {
        loggedOk.insert(client);
        EXPECT_EQ(n, nextCount++) << m;
      } else if (parse(m, "on_start reject: stream=__defaultVhost__/live/demo ", client, n)) {
        ++rejects;
        EXPECT_TRUE(m.ends_with(" current=5 max=5")) << m;
        EXPECT_EQ(nextCount, kCap + 1) << "refused before the stream was full: " << m;
      } else {
        ADD_FAILURE() << "unexpected line: " << m;
      }
    }
    EXPECT_EQ(loggedOk, admitted);
    EXPECT_EQ(rejects, kClients - kCap);

    // Every stop answers 200; only the admitted ones leave a line.
    std::vector<int> stops = burst(server.port(), "/api/v1/on_stop");
    for (int s : stops) EXPECT_EQ(s, 200);
    std::set<std::string> cleaned;
    int count = kCap;
    for (const auto& m : log.take(kCap)) {
      std::string client;
      int n = 0;
      ASSERT_TRUE(parse(m, "on_stop cleanup: stream=__defaultVhost__/live/demo ", client, n)) << m;
      cleaned.insert(client);
      EXPECT_EQ(n, --count) << m;
    }
    EXPECT_EQ(cleaned, admitted);
    EXPECT_TRUE(seatcap::snapshotForTest().empty());
    EXPECT_TRUE(seatcap::lastSeenKeysForTest().empty());
  }
}

// Starts, stops and expiry passes from many threads on a few streams, with
// time moving: afterwards every present client has its time and no stream
// exceeds the cap.
TEST(Concurrency, MixedTrafficKeepsTablesConsistent) {
  FakeSteadyClock clock;
  seatcap::resetForTest(3);
  LogCapture log;
  platform::http::Server routes;
  seatcap::registerRoutes(routes);
  std::atomic<std::int64_t> ms{1'000'000};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t seed = static_cast<std::uint32_t>(t) * 7919u + 1u;
      auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
      };
      for (int i = 0; i < 400; ++i) {
        if (t == 0) {
          clock.setMillis(ms += 500);
          seatcap::expireAt(clock.at(ms));
          continue;
        }
        platform::http::Request req{platform::http::bhttp::verb::post,
                                    next(3) ? "/api/v1/on_start" : "/api/v1/on_stop", 11};
        req.body() =
            hookBody("v", "a", "s" + std::to_string(next(3)), "c" + std::to_string(next(10)));
        routes.dispatch(req);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> keys;
  for (const auto& [stream, clients] : seatcap::snapshotForTest()) {
    EXPECT_FALSE(clients.empty());
    EXPECT_LE(clients.size(), 3u);
    for (const auto& c : clients) keys.insert(seatcap::makeCidKey(stream, c));
  }
  EXPECT_EQ(seatcap::lastSeenKeysForTest(), keys);
}

}  // namespace
