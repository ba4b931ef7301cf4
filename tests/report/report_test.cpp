#include "report/report.hpp"

#include "config/config.hpp"
#include "sync/sync.hpp"
#include "test_util.hpp"
#include "tool/device.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

using namespace tavro;
using ::testing::HasSubstr;
using testutil::Captured;
namespace bhttp = platform::http::bhttp;

namespace {

TEST(NetStatus, BusiestInterfaceOtherThanLoopbackInMegabits) {
  using List = std::vector<tool::NetInfo>;
  struct Case {
    const char* what;
    List samples;
    std::int64_t in, out;
  };
  const Case cases[] = {
      {"loopback left out", List{{"lo", 80000, 80000}, {"eth0", 1250, 250}}, 10, 2},
      {"only the loopback", List{{"lo", 80000, 80000}}, 0, 0},
      {"nothing published yet", List{}, 0, 0},
      {"lo0 is not the loopback", List{{"lo0", 2500, 500}, {"eth0", 1250, 250}}, 20, 4},
      {"each maximum on its own", List{{"eth0", 1250, 0}, {"eth1", 0, 2500}}, 10, 20},
      {"below one megabit", List{{"eth0", 124, 125}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tool::setNetInfosForTest(c.samples);
    auto [in, out] = report::netBand();
    EXPECT_EQ(std::make_pair(report::kBpsToMbps(in), report::kBpsToMbps(out)),
              std::make_pair(c.in, c.out));
  }
}

// A portal that keeps what it was last sent and answers with a set reply.
struct FakePortal {
  // Guards the counter, the last request and the set reply, which the handler uses while the test
  // waits or changes them.
  std::mutex mu;
  std::condition_variable cv;
  int posts = 0;
  std::string target, contentType, body;
  int status = 200;
  std::string reply = R"({"errorCode":0})";
  // Declared last and so destroyed first: the handler refers to the fields above, which must
  // outlive the server.
  testutil::LocalServer local;

  FakePortal() {
    auto handler = [this](const platform::http::Request& req, platform::http::Response& res) {
      std::lock_guard lock(mu);
      ++posts;
      target = std::string(req.target());
      contentType = std::string(req[bhttp::field::content_type]);
      body = req.body();
      res.result(static_cast<unsigned>(status));
      res.body() = reply;
      cv.notify_all();
    };
    local.server().handle("/api/node-status", handler);
    // A base address that ends in "/" gives a path with two slashes; without this second route
    // such a post would not reach the handler.
    local.server().handle("//api/node-status", handler);
    local.start();
  }
  // Waits for at least n posts, since the count may already have passed n, and returns false after
  // 20 seconds.
  bool waitPosts(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return posts >= n; });
  }
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool::resetLogForTest();
    tool::ConfigLog(logs / "agent.log", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig.PortalApi = portal.local.base();
    config::GConfig.Host = "node-1";
    sync::setStreamsForTest(std::nullopt);
  }
  void TearDown() override {
    tool::setStdoutSinkForTest(nullptr);
    tool::resetLogForTest();
  }
  testutil::TempDir logs;
  FakePortal portal;
  report::statusReporter reporter;
};

sync::StreamInfo stream(std::int64_t id, std::string name, std::int64_t status,
                        std::string station) {
  sync::StreamInfo s;
  s.ID = id;
  s.Name = std::move(name);
  s.Status = status;
  s.StationURL = std::move(station);
  return s;
}

TEST_F(ReportTest, WireFormWithAndWithoutStreams) {
  report::statusReporter reporter({.Host = "tavro.node-1",
                                   .Version = "0.0.5",
                                   .Cpu = 12,
                                   .Mem = 34,
                                   .Disk = 56,
                                   .NetIn = 7,
                                   .NetOut = 8,
                                   .Streams = std::nullopt});
  const std::string figures =
      "{\n"
      "  \"host\": \"tavro.node-1\",\n"
      "  \"version\": \"0.0.5\",\n"
      "  \"cpu\": 12,\n"
      "  \"mem\": 34,\n"
      "  \"disk\": 56,\n"
      "  \"netIn\": 7,\n"
      "  \"netOut\": 8,\n";

  reporter.post();
  EXPECT_EQ(portal.body, figures + "  \"streams\": null\n}");
  EXPECT_EQ(portal.target, "/api/node-status");
  EXPECT_EQ(portal.contentType, "application/json");
  EXPECT_THAT(Captured::take(), HasSubstr(" INFO : ####### REPORT DEVICE STATUS RESULT: ret=true, "
                                          "resp={\"errorCode\":0}\n"));

  // Streams that are not pushed, or have no station, are not reported.
  sync::setStreamsForTest(std::vector<sync::StreamInfo>{
      stream(7, "News <HD> & more", 1, "rtmp://st/live/7"), stream(8, "Off", 0, "rtmp://st/8"),
      stream(9, "Paused", 2, "rtmp://st/9"), stream(10, "No station", 1, ""),
      stream(11, "Sports", 3, "rtmp://st/live/11")});
  reporter.post();
  EXPECT_EQ(portal.body, figures +
                             "  \"streams\": [\n"
                             "    {\n"
                             "      \"liveStreamID\": 7,\n"
                             "      \"liveStreamName\": \"News \\u003cHD\\u003e \\u0026 more\",\n"
                             "      \"status\": 3\n"
                             "    },\n"
                             "    {\n"
                             "      \"liveStreamID\": 11,\n"
                             "      \"liveStreamName\": \"Sports\",\n"
                             "      \"status\": 3\n"
                             "    }\n"
                             "  ]\n"
                             "}");

  // Dropped again: back to null.
  sync::setStreamsForTest(std::vector<sync::StreamInfo>{});
  reporter.post();
  EXPECT_THAT(portal.body, HasSubstr("\"streams\": null\n}"));
}

TEST_F(ReportTest, ReplyIsOnlyLogged) {
  {
    std::lock_guard lock(portal.mu);
    portal.status = 500;
    portal.reply = "boom";
  }
  reporter.post();
  EXPECT_THAT(Captured::take(), HasSubstr("RESULT: ret=true, resp=boom\n"));

  // A trailing "/" in the configured address is kept.
  config::GConfig.PortalApi = portal.local.base() + "/";
  reporter.post();
  EXPECT_EQ(portal.target, "//api/node-status");

  config::GConfig.PortalApi = "http://127.0.0.1:1";
  reporter.post();
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" ERROR : tool.Post() client.Do error="));
  EXPECT_THAT(out, HasSubstr(" INFO : ####### REPORT DEVICE STATUS RESULT: ret=false, resp=\n"));
}

TEST_F(ReportTest, SamplingFillsTheFigures) {
  tool::setNetInfosForTest({{"lo", 80000, 80000}, {"eth0", 1250, 250}});
  reporter.sample();
  auto s = reporter.status();
  EXPECT_GE(s.Cpu, 0);
  EXPECT_LE(s.Cpu, 100);
  // An idle machine with much memory may truly read 0 %: compare with the
  // reading itself instead of asking for more than nothing.
  EXPECT_NEAR(static_cast<double>(s.Mem), static_cast<double>(tool::Memory().percent), 2.0);
  EXPECT_GT(s.Disk, 0);
  EXPECT_EQ(s.NetIn, 10);
  EXPECT_EQ(s.NetOut, 2);
  // The metrics show the same pass, the throughput in bytes before rounding.
  auto n = reporter.figures();
  EXPECT_EQ(n.cpuPercent, s.Cpu);
  EXPECT_EQ(n.memPercent, s.Mem);
  EXPECT_EQ(n.diskPercent, s.Disk);
  EXPECT_EQ(n.netInBytesPerSecond, 1250000);
  EXPECT_EQ(n.netOutBytesPerSecond, 250000);
}

// The real tasks: the first report goes out at once with zero figures, the
// next about five seconds later.
TEST_F(ReportTest, InitPostsAtOnceAndEveryFiveSeconds) {
  // The reported name is "tavro." followed by Host, so an empty Host leaves the bare prefix.
  config::GConfig.Host = "";
  auto start = std::chrono::steady_clock::now();
  report::Init();
  ASSERT_TRUE(portal.waitPosts(1));
  {
    // Posting goes on in the background, so the next report could replace the body while it is
    // being read.
    std::lock_guard lock(portal.mu);
    EXPECT_THAT(portal.body, HasSubstr("\"host\": \"tavro.\",\n  \"version\": \"0.0.5\",\n  "
                                       "\"cpu\": 0,\n  \"mem\": 0,\n  \"disk\": 0,\n"));
  }
  ASSERT_TRUE(portal.waitPosts(2));
  // The time runs from before Init, and 4900 leaves 100 ms of slack below five seconds. The upper
  // bound is the 20-second limit in waitPosts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

}  // namespace
