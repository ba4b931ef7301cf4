// The alert gate and the sender, against a stand-in Bot API on 127.0.0.1.

#include "sync/alert/publish.hpp"

#include "sync/alert/deliver.hpp"

#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/monitor/types.hpp"
#include "sync/sync.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;
namespace bhttp = platform::http::bhttp;

namespace {

constexpr const char* kToken = "123456:SECRET-token";

// The Bot API's sendMessage, recording each body.
struct FakeTelegram {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::chrono::steady_clock::time_point lastArrival{};
  int status = 200;
  std::string reply = R"({"ok":true})";
  std::chrono::milliseconds delay{0};
  testutil::LocalServer local;

  FakeTelegram() {
    local.server().handle(
        std::string("/bot") + kToken + "/sendMessage",
        [this](const platform::http::Request& req, platform::http::Response& res) {
          std::chrono::milliseconds d;
          {
            std::lock_guard lock(mu);
            bodies.push_back(req.body());
            lastArrival = std::chrono::steady_clock::now();
            res.result(static_cast<unsigned>(status));
            res.body() = reply;
            d = delay;
          }
          std::this_thread::sleep_for(d);
        });
    local.start();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  std::chrono::steady_clock::time_point last() {
    std::lock_guard lock(mu);
    return lastArrival;
  }
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock may step away from the monotonic one by `wallStep`.
    platform::clock::setUnixNowForTest([this] { return now + wallStep; });
    platform::clock::setSteadyNowForTest(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); });
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
    config::GConfig.TgEnable = 1;
    config::GConfig.TgToken = kToken;
    config::GConfig.TgChatID = "-100";
    config::GConfig.TgWhitelist = "none-such";
    config::GConfig.TgApi = telegram.local.base();
    senders.emplace();
    initPublish();
  }
  void TearDown() override {
    senders.reset();
    platform::clock::setUnixNowForTest({});
    platform::clock::setSteadyNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
  }

  // Sends `names` one after the other and returns how many the gate let
  // through: the gate's verdict is its return value.
  std::size_t passed(std::initializer_list<std::string> names) {
    std::size_t n = 0;
    for (const auto& name : names) n += TgMessage(name, "node-1", "text of " + name) ? 1 : 0;
    return n;
  }
  // Waits until the senders hold nothing more and returns how many requests
  // arrived after the first `before`.
  std::size_t arrivedSince(std::size_t before) {
    testutil::eventually(
        [this] {
          if (!senders->idleForTest()) return false;
          for (const auto& f : alertDestinationFigures())
            if (f.waiting) return false;
          return true;
        },
        10s, 5ms);
    return telegram.count() - before;
  }

  std::atomic<std::int64_t> now{1000};  // read by the sender threads too
  std::atomic<std::int64_t> wallStep{0};
  FakeTelegram telegram;
  std::optional<alertSenders> senders;
};

TEST_F(PublishTest, SendsTheMessageAsJson) {
  TgMessage("room1", "node-1", "推流名称[room1]: \"quoted\" \\ back\nline <b>");
  ASSERT_EQ(arrivedSince(0), 1u);
  EXPECT_EQ(
      telegram.bodies[0],
      R"({"chat_id":"-100","text":"推流报警[node-1]\n推流名称[room1]: \"quoted\" \\ back\nline \u003cb\u003e"})");
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT [TG] 准备发送消息 -> chatID=-100, "
                             "text=推流报警[node-1]\n推流名称[room1]"));
  EXPECT_THAT(out, Not(HasSubstr("sendTGMessage() err")));
  EXPECT_THAT(out, Not(HasSubstr(kToken)));
}

TEST_F(PublishTest, GateStopsQuietly) {
  for (std::int64_t enable : {0, 2, -1}) {
    config::GConfig.TgEnable = enable;
    EXPECT_EQ(passed({"room1"}), 0u) << enable;
  }
  config::GConfig.TgEnable = 1;
  EXPECT_EQ(passed({""}), 0u);
  EXPECT_EQ(Captured::take(), "");

  config::GConfig.TgChatID = "";
  EXPECT_EQ(passed({"room1", "room1"}), 0u);
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("TgMessage() TgToken=******, TgChatID=\n"));
  EXPECT_THAT(out, Not(HasSubstr(kToken)));
  config::GConfig.TgToken = "";
  config::GConfig.TgChatID = "-100";
  EXPECT_EQ(passed({"room1"}), 0u);
  EXPECT_THAT(Captured::take(), HasSubstr("TgMessage() TgToken=, TgChatID=-100\n"));
  EXPECT_EQ(telegram.count(), 0u);
}

TEST_F(PublishTest, WhitelistEntriesMatchAnywhereInTheName) {
  struct Case {
    const char* whitelist;
    std::initializer_list<std::string> names;
    std::size_t sent;
  } cases[] = {
      {"room1,room2", {"room1", "room12", "xroom2x"}, 0},
      {"room1,room2", {"room3"}, 1},
      {"room1, room2", {"room2"}, 1},
      {"room1, room2", {"a room2"}, 0},
      // Empty entries are skipped: an empty setting is no whitelist at all.
      {"", {"anything"}, 1},
      {"room1,", {"anything"}, 1},
      {"room1,", {"room1x"}, 0},
      {",room1,,room2,", {"anything"}, 1},
      {"room1,,room2", {"xroom2"}, 0},
      // A blank entry is kept and matches exactly a blank.
      {" ", {"anything"}, 1},
      {" ", {"a b"}, 0},
  };
  for (const auto& c : cases) {
    config::GConfig.TgWhitelist = c.whitelist;
    initPublish();
    EXPECT_EQ(passed(c.names), c.sent) << c.whitelist;
  }
}

TEST_F(PublishTest, QuietPeriodPerStream) {
  config::GConfig.TgFreq = 60;
  now = 1000;
  EXPECT_EQ(passed({"a"}), 1u);
  now = 1059;
  wallStep = 25;  // a step of the wall clock shortens no quiet period
  EXPECT_EQ(passed({"a", "a"}), 0u);
  EXPECT_EQ(passed({"b"}), 1u);
  now = 1060;
  wallStep = -3600;  // nor lengthens one
  EXPECT_EQ(passed({"a"}), 1u);
  config::GConfig.TgFreq = 0;
  EXPECT_EQ(passed({"a", "a"}), 2u);
  // What passed is what was sent.
  EXPECT_EQ(arrivedSince(0), 5u);
}

TEST_F(PublishTest, FailuresAreLoggedWithoutTheToken) {
  {
    std::lock_guard lock(telegram.mu);
    telegram.status = 400;
    telegram.reply = R"({"ok":false,"description":"Bad Request: chat not found"})";
  }
  EXPECT_EQ(passed({"a"}), 1u);
  EXPECT_EQ(arrivedSince(0), 1u);
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" ERROR : [TG] API错误, code: 400\n"));
  EXPECT_THAT(out, HasSubstr(" ERROR : sendTGMessage() err=telegram API error, code: 400, body: "
                             R"({"ok":false,"description":"Bad Request: chat not found"})"));

  // Nobody listening: the quiet period runs all the same.
  config::GConfig.TgFreq = 60;
  config::GConfig.TgApi = "http://127.0.0.1:1";
  now = 2000;
  TgMessage("b", "node-1", "x");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      std::unique_lock lock(Captured::mu());
      if (Captured::text().find("sendTGMessage() err=post msg: ") != std::string::npos) return true;
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }());
  out = Captured::take();
  EXPECT_THAT(out, HasSubstr("[TG] 发送失败: Post \"http://127.0.0.1:1/bot******/sendMessage\": "));
  EXPECT_THAT(out, HasSubstr("sendTGMessage() err=post msg: Post "
                             "\"http://127.0.0.1:1/bot******/sendMessage\": "));
  EXPECT_THAT(out, Not(HasSubstr(kToken)));
  config::GConfig.TgApi = telegram.local.base();
  now = 2059;
  EXPECT_EQ(passed({"b"}), 0u);
}

TEST_F(PublishTest, AHangingApiTimesOutAndNeverHoldsTheCaller) {
  {
    std::lock_guard lock(telegram.mu);
    telegram.delay = 1500ms;
  }
  senders.emplace(senderSettings{.telegramTimeout = 300ms});
  ASSERT_TRUE(startAlertSenders());
  TgMessage("a", "node-1", "x");
  // Only the time-out writes the error line (the API would answer after
  // 1.5 s with 200); waiting for the line rather than a fixed time holds on
  // a busy machine.
  std::string out;
  EXPECT_TRUE(testutil::eventually(
      [&] {
        out += Captured::take();
        return out.find("sendTGMessage() err=post msg: ") != std::string::npos;
      },
      10s))
      << out;
}

TEST_F(PublishTest, AlertsAreCountedByResult) {
  using tool::tally::Event;
  tool::tally::resetForTest();
  auto counted = [](Event e, std::uint64_t want) {
    for (int i = 0; i < 100 && tool::tally::total(e) < want; ++i) std::this_thread::sleep_for(50ms);
    return tool::tally::total(e);
  };
  config::GConfig.TgFreq = 60;
  config::GConfig.TgEnable = 0;
  TgMessage("a", "node-1", "off");
  config::GConfig.TgEnable = 1;
  TgMessage("a", "node-1", "sent");
  TgMessage("a", "node-1", "quiet");
  TgMessage("none-such-room", "node-1", "whitelisted");
  EXPECT_EQ(counted(Event::alertSent, 1), 1u);
  config::GConfig.TgApi = "http://127.0.0.1:1";
  TgMessage("b", "node-1", "unreachable");
  // No answer is tried again, 2, 4 and 8 seconds later; then it counts as
  // failed.
  // The test's clock moves only while the sender is idle; a busy machine
  // gets twenty seconds of real time for the four tries.
  testutil::eventually(
      [&] {
        if (tool::tally::total(Event::alertFailed) != 0) return true;
        if (senders->idleForTest()) {
          now += 1;
          senders->wakeForTest();
        }
        return false;
      },
      20s, 5ms);
  EXPECT_EQ(counted(Event::alertFailed, 1), 1u);
  EXPECT_EQ(tool::tally::total(Event::alertHeldBack), 3u);
  EXPECT_EQ(tool::tally::total(Event::alertSent), 1u);
}

// The sender busy with a slow request: the alerts behind it wait in the
// queue, those that find it full are dropped and counted with one line, and
// no caller waits for any of it. The queued ones go out in order.
TEST_F(PublishTest, AFullQueueDropsWithOneLineAndNeverHoldsTheCaller) {
  using tool::tally::Event;
  tool::tally::resetForTest();
  {
    std::lock_guard lock(telegram.mu);
    telegram.delay = 5s;  // for the first request only
  }
  senders.emplace(senderSettings{.queueLimit = 2});
  ASSERT_TRUE(startAlertSenders());
  ASSERT_TRUE(TgMessage("a0", "node-1", "busy"));
  ASSERT_TRUE(testutil::eventually([&] { return telegram.count() == 1; }, 10s, 10ms));
  auto from = std::chrono::steady_clock::now();
  std::vector<bool> queued;
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
    queued.push_back(TgMessage(name, "node-1", std::string("text of ") + name));
  TgRecovery("a0", "node-1", 5);
  auto took = std::chrono::steady_clock::now() - from;
  {
    std::lock_guard lock(telegram.mu);
    telegram.delay = 0ms;
  }
  EXPECT_LT(took, 3s) << "a caller waited for the sender";
  EXPECT_EQ(queued, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(tool::tally::total(Event::alertDropped), 3u);
  EXPECT_EQ(tool::tally::total(Event::recoveryDropped), 1u);
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr(" ERROR : TgMessage() alert queue full (2 waiting) for telegram: "
                             "alert of a3 dropped, and the following ones until there is room\n"));
  // One line, shown twice: plain and as a record.
  std::size_t told = 0;
  for (auto at = out.find("alert queue full"); at != std::string::npos;
       at = out.find("alert queue full", at + 1))
    ++told;
  EXPECT_EQ(told, 2u) << out;

  ASSERT_EQ(arrivedSince(1), 2u);
  EXPECT_THAT(telegram.bodies[1], HasSubstr("text of a1"));
  EXPECT_THAT(telegram.bodies[2], HasSubstr("text of a2"));
}

TEST(RecoveryText, OutageAsMinutesAndSeconds) {
  struct Case {
    std::int64_t seconds;
    const char* shown;
  } cases[] = {{0, "0:00"}, {9, "0:09"}, {95, "1:35"}, {3725, "62:05"}, {-4, "0:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(recoveryText("r", c.seconds),
              std::string("推流名称[r]: 已恢复正常，中断时长=") + c.shown);
}

TEST_F(PublishTest, RecoveryPassesTheQuietPeriodButNotTheGate) {
  config::GConfig.TgFreq = 600;
  ASSERT_EQ(passed({"a"}), 1u);
  ASSERT_EQ(arrivedSince(0), 1u);
  Captured::take();
  ASSERT_TRUE(TgRecovery("a", "node-1", 95));
  ASSERT_EQ(arrivedSince(1), 1u);
  EXPECT_EQ(
      telegram.bodies[1],
      R"({"chat_id":"-100","text":"推流恢复[node-1]\n推流名称[a]: 已恢复正常，中断时长=1:35"})");
  EXPECT_THAT(Captured::take(),
              HasSubstr("[TG] 准备发送消息 -> chatID=-100, text=推流恢复[node-1]\n推流名称[a]: "
                        "已恢复正常，中断时长=1:35\n"));
  // Still quiet for a fault of "a"; a recovery of "c" starts no quiet period.
  EXPECT_EQ(passed({"a"}), 0u);
  EXPECT_TRUE(TgRecovery("c", "node-1", 1));
  EXPECT_EQ(passed({"c"}), 1u);
  EXPECT_EQ(arrivedSince(2), 2u);

  tool::tally::resetForTest();
  config::GConfig.TgWhitelist = "a";
  reloadWhitelist();
  EXPECT_FALSE(TgRecovery("xa", "node-1", 1));
  config::GConfig.TgEnable = 0;
  EXPECT_FALSE(TgRecovery("b", "node-1", 1));
  config::GConfig.TgEnable = 1;
  config::GConfig.TgChatID = "";
  EXPECT_FALSE(TgRecovery("b", "node-1", 1));
  EXPECT_THAT(Captured::take(), HasSubstr("TgMessage() TgToken=******, TgChatID=\n"));
  EXPECT_EQ(tool::tally::total(tool::tally::Event::recoveryHeldBack), 3u);
}

// The check pass against the stand-in API: an announced fault episode ends
// with one recovery alert; an episode whose alert was held back ends
// silently.
TEST_F(PublishTest, CheckPassAnnouncesTheEndOfAnAnnouncedFault) {
  config::GConfig.TgFreq = 600;
  config::GConfig.Host = "node-1";
  config::GConfig.TgWhitelist = "quiet-room";
  initPublish();
  tool::tally::resetForTest();
  resetMonitorsForTest();
  setStreamsForTest(std::vector<StreamInfo>{});
  auto lines = [this](const char* text) { return std::vector<lineInfo>(30, lineInfo{now, text}); };
  const char* bad = "frame=1 fps=5 q=-1.0 speed=0.5x";
  const char* good = "frame=1 fps=25 q=-1.0 speed=1x";
  std::string tag = std::to_string(::getpid());
  std::vector<std::string> stations;
  for (const char* name : {"room", "quiet-room"}) {
    streamMonitor m;
    m.stream.Name = name;
    m.stream.StationURL = "rtmp://127.0.0.1:1/live/" + std::string(name) + tag;
    m.startMonitorTime = now - 40;
    m.status = 3;
    m.lines = lines(bad);
    addMonitorForTest(m);
    stations.push_back(m.stream.StationURL);
  }
  auto judge = [&](std::int64_t at, const char* text) {
    now = at;
    for (const auto& station : stations) {
      auto m = *monitorForTest(station);
      m.lines = lines(text);
      addMonitorForTest(m);
    }
    checkStream();
  };
  judge(1000, bad);
  ASSERT_EQ(arrivedSince(0), 1u);
  judge(1035, bad);  // the same episode: still in its quiet period
  judge(1095, good);
  ASSERT_EQ(arrivedSince(1), 1u);
  EXPECT_THAT(telegram.bodies[0], HasSubstr(R"("text":"推流报警[node-1]\n)"));
  EXPECT_EQ(
      telegram.bodies[1],
      R"({"chat_id":"-100","text":"推流恢复[node-1]\n推流名称[room]: 已恢复正常，中断时长=1:35"})");
  // A second fault within the quiet period: no alert, and then no recovery.
  judge(1130, bad);
  judge(1170, good);
  EXPECT_EQ(arrivedSince(2), 0u);
  EXPECT_EQ(monitorForTest(stations[0])->recoveryCount, 2);
  EXPECT_EQ(monitorForTest(stations[1])->recoveryCount, 2);
  using tool::tally::Event;
  EXPECT_EQ(tool::tally::total(Event::recoverySent), 1u);
  EXPECT_EQ(tool::tally::total(Event::recoveryHeldBack), 0u);
  resetMonitorsForTest();
}

}  // namespace
