// The sender on a bad day, against stand-ins of every destination on
// 127.0.0.1 that keep to their vendors' published limits and refuse as the
// vendors do: a burst of faults must reach each of them, in digests where
// the budget cannot carry one message per stream, without one request sent
// while a destination asked to wait. Time is the test's own clock, so a
// minute's budget or a 40-second wait costs no real time; one case runs on
// the real clock.

#include "sync/alert/deliver.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "sync/alert/publish.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;

namespace {

constexpr const char* kToken = "123456:AAHx-secret-bot-token";
constexpr std::int64_t kStartMs = 5'000'000;

std::atomic<std::int64_t> gNowMs{kStartMs};

std::int64_t nowMs() {
  return platform::clock::steadyNow().time_since_epoch() / 1ms;
}

struct arrival {
  std::int64_t atMs;
  std::string text;  // the message's text, out of the body
  bool accepted;
  bool early;  // sent while the stand-in had asked to wait
};

// One destination's endpoint: its limits over a sliding window, its own
// refusal form, and a script of answers to give first.
struct standIn {
  standIn(std::string k, std::string p, std::int64_t second, std::int64_t minute)
      : kind(std::move(k)), path(std::move(p)), perSecond(second), perMinute(minute) {}
  std::string kind, path;
  std::int64_t perSecond = 0, perMinute = 0;
  std::mutex mu;
  std::deque<std::int64_t> taken;  // when messages were accepted
  std::int64_t blockedUntilMs = 0;
  std::vector<arrival> arrivals;
  struct scripted {
    int status;
    std::string body;
    std::int64_t waitSeconds = 0;  // what the answer asks for: Retry-After for 429
  };
  std::deque<scripted> script;
  std::chrono::milliseconds delay{0};
  bool echo = false;  // answers 404 naming the address it was called at

  void reset() {
    std::lock_guard lock(mu);
    taken.clear();
    blockedUntilMs = 0;
    arrivals.clear();
    script.clear();
    delay = 0ms;
    echo = false;
  }

  void refuse(platform::http::Response& res, std::int64_t now, std::int64_t waitSeconds) {
    if (kind == "telegram") {
      res.result(429);
      res.body() =
          R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" +
          std::to_string(waitSeconds) + R"(","parameters":{"retry_after":)" +
          std::to_string(waitSeconds) + "}}";
    } else if (kind == "slack") {
      res.result(429);
      res.set("Retry-After", std::to_string(waitSeconds));
      res.body() = "rate_limited";
    } else if (kind == "dingtalk") {
      res.body() = R"({"errcode":410100,"errmsg":"send too fast, exceed 20 times per minute"})";
      waitSeconds = 600;  // DingTalk then keeps the robot shut for 10 minutes
    } else if (kind == "wecom") {
      res.body() = R"({"errcode":45009,"errmsg":"api freq out of limit"})";
    } else {
      res.body() = R"({"code":9499,"msg":"Too Many Requests","data":{}})";
    }
    blockedUntilMs = std::max(blockedUntilMs, now + waitSeconds * 1000);
  }

  void accept(platform::http::Response& res) {
    res.result(200);
    if (kind == "telegram")
      res.body() = R"({"ok":true,"result":{"message_id":1}})";
    else if (kind == "slack")
      res.body() = "ok";
    else if (kind == "feishu")
      res.body() = R"({"code":0,"data":{},"msg":"success"})";
    else
      res.body() = R"({"errcode":0,"errmsg":"ok"})";
  }

  static std::string textOf(const std::string& kind, const std::string& body) {
    auto v = boost::json::parse(body).as_object();
    if (kind == "telegram" || kind == "slack") return std::string(v["text"].as_string());
    if (kind == "feishu") return std::string(v["content"].as_object()["text"].as_string());
    return std::string(v["text"].as_object()["content"].as_string());
  }

  void handle(const platform::http::Request& req, platform::http::Response& res) {
    std::chrono::milliseconds d;
    {
      std::lock_guard lock(mu);
      d = delay;
      std::int64_t now = nowMs();
      arrival a{now, textOf(kind, req.body()), false, now < blockedUntilMs};
      while (!taken.empty() && now - taken.front() >= 60000) taken.pop_front();
      std::int64_t inSecond = 0;
      for (auto t : taken) inSecond += now - t < 1000;
      if (echo) {
        res.result(404);
        res.body() = "Cannot POST " + std::string(req.target());
      } else if (!script.empty()) {
        const auto& next = script.front();
        res.result(static_cast<unsigned>(next.status));
        res.body() = next.body;
        if (next.waitSeconds) {
          if (next.status == 429) res.set("Retry-After", std::to_string(next.waitSeconds));
          blockedUntilMs = now + next.waitSeconds * 1000;
        }
        script.pop_front();
      } else if (a.early) {
        refuse(res, now, (blockedUntilMs - now + 999) / 1000);
      } else if (perMinute && static_cast<std::int64_t>(taken.size()) >= perMinute) {
        refuse(res, now, (taken.front() + 60000 - now + 999) / 1000);
      } else if (perSecond && inSecond >= perSecond) {
        refuse(res, now, 1);
      } else {
        accept(res);
        taken.push_back(now);
        a.accepted = true;
      }
      arrivals.push_back(std::move(a));
    }
    std::this_thread::sleep_for(d);
  }

  std::vector<arrival> seen() {
    std::lock_guard lock(mu);
    return arrivals;
  }
};

struct standIns {
  standIn telegram{"telegram", std::string("/bot") + kToken + "/sendMessage", 0, 20};
  standIn dingtalk{"dingtalk", "/robot/send", 0, 20};
  standIn wecom{"wecom", "/cgi-bin/webhook/send", 0, 20};
  standIn feishu{"feishu", "/open-apis/bot/v2/hook/fs-0c1d2e3f", 5, 100};
  standIn slack{"slack", "/services/T0123ABCD/B0456EFGH/s3cretS1ackPath", 1, 0};
  testutil::LocalServer local{platform::http::ServerOptions{.threads = 6}};

  standIns() {
    for (standIn* s : all())
      local.server().handle(s->path, [s](const platform::http::Request& req,
                                         platform::http::Response& res) { s->handle(req, res); });
    local.start();
  }
  std::vector<standIn*> all() { return {&telegram, &dingtalk, &wecom, &feishu, &slack}; }
  standIn& of(std::string_view kind) {
    for (standIn* s : all())
      if (s->kind == kind) return *s;
    std::abort();
  }
};

std::string streamName(std::size_t i) {
  std::string digits = std::to_string(i);
  return "room-" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

std::string faultText(const std::string& name) {
  return "推流名称[" + name +
         "]: 推流日志超时，当前时间=2027-01-02 08:00:00, 上次接收时间=2027-01-02 "
         "07:59:00";
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNowMs = kStartMs;
    for (standIn* s : peers.all()) s->reset();
    platform::clock::setSteadyNowForTest(
        [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(gNowMs)); });
    platform::clock::setUnixNowForTest([] { return 1'700'000'000 + gNowMs / 1000; });
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
    config::GConfig.TgEnable = 1;
    config::GConfig.TgWhitelist = "none-such";
    config::GConfig.TgApi = peers.local.base();
    senders.emplace();
    initPublish();
  }
  void TearDown() override {
    senders.reset();
    platform::clock::setUnixNowForTest({});
    platform::clock::setSteadyNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
  }

  void to(std::string_view kind) {
    if (kind == "telegram") {
      config::GConfig.TgToken = kToken;
      config::GConfig.TgChatID = "-1001234";
      return;
    }
    config::GConfig.AlertWebhooks.push_back(
        {peers.local.base() + peers.of(kind).path +
             (kind == "dingtalk" ? "?access_token=dt-0123456789abcdef"
              : kind == "wecom"  ? "?key=wc-0123-4567-89ab"
                                 : ""),
         std::string(kind), ""});
  }

  // Lets the test's clock run a second at a time, each time once the
  // senders are done with what is due, until `done` holds or `limit` passed.
  template <class Done>
  void runClock(std::chrono::seconds limit, Done done) {
    const std::int64_t until = gNowMs + limit / 1ms;
    for (;;) {
      ASSERT_TRUE(testutil::eventually([this] { return senders->idleForTest(); }, 20s, 1ms));
      if (done() || gNowMs >= until) return;
      gNowMs += 1000;
      senders->wakeForTest();
    }
  }

  standIns peers;
  std::optional<alertSenders> senders;
};

// Which of `names` the accepted messages name, and when the last of them
// was first named.
struct coverage {
  std::size_t named = 0;
  std::int64_t lastMs = 0;
  std::size_t messages = 0, digests = 0;
};
coverage coverageOf(const std::vector<arrival>& arrivals, std::size_t streams) {
  coverage c;
  std::vector<bool> seen(streams);
  for (const auto& a : arrivals) {
    if (!a.accepted) continue;
    ++c.messages;
    if (a.text.find("路\n") != std::string::npos) ++c.digests;
    for (std::size_t i = 0; i < streams; ++i)
      if (!seen[i] && a.text.find(streamName(i)) != std::string::npos) {
        seen[i] = true;
        ++c.named;
        c.lastMs = a.atMs;
      }
  }
  return c;
}

TEST_F(DeliveryTest, AMassFaultReachesEveryDestinationWithinItsLimits) {
  struct Case {
    const char* kind;
    std::size_t streams;
    std::size_t mostMessages;  // what the budget carries in the first two minutes
    // Queued whole before the senders start, as one check pass queues a
    // mass fault on a fast machine; otherwise the alerts trickle in while
    // the stand-in answers at once.
    bool together;
  } cases[] = {
      {"telegram", 20, 20, true},   {"telegram", 120, 20, true},   {"telegram", 2000, 40, true},
      {"telegram", 120, 20, false}, {"telegram", 2000, 40, false}, {"dingtalk", 30, 20, true},
      {"dingtalk", 120, 20, true},  {"dingtalk", 2000, 40, true},  {"wecom", 30, 20, true},
      {"wecom", 120, 20, true},     {"wecom", 2000, 40, true},     {"feishu", 120, 100, true},
      {"feishu", 2000, 100, true},  {"slack", 30, 30, true},       {"slack", 120, 30, true},
      {"slack", 2000, 120, true},   {"wecom", 2000, 40, false},    {"dingtalk", 20, 20, true},
      {"feishu", 20, 20, true},     {"slack", 20, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.streams) +
                 (c.together ? " together" : " trickling"));
    TearDown();
    SetUp();
    to(c.kind);
    standIn& peer = peers.of(c.kind);
    senders->holdForTest(c.together);
    const std::size_t before = 0;
    for (std::size_t i = 0; i < c.streams; ++i) {
      auto name = streamName(i);
      ASSERT_TRUE(TgMessage(name, "node-1", faultText(name)));
    }
    senders->holdForTest(false);
    const std::int64_t start = gNowMs;
    runClock(180s, [&] {
      auto seen = peer.seen();
      return coverageOf({seen.begin() + before, seen.end()}, c.streams).named == c.streams;
    });
    auto seen = peer.seen();
    std::vector<arrival> mine(seen.begin() + before, seen.end());
    auto cov = coverageOf(mine, c.streams);
    EXPECT_EQ(cov.named, c.streams);
    EXPECT_LE(cov.lastMs - start, 120000);
    EXPECT_LE(cov.messages, c.mostMessages);
    for (const auto& a : mine) {
      EXPECT_FALSE(a.early) << "sent while the destination asked to wait";
      EXPECT_TRUE(a.accepted) << "refused: the budget was not kept";
    }
    if (c.streams <= 20 && c.kind != std::string_view("slack")) {
      // Within the budget every stream keeps its own message, as ever.
      EXPECT_EQ(cov.digests, 0u);
      ASSERT_EQ(mine.size(), c.streams);
      EXPECT_EQ(mine[3].text, "推流报警[node-1]\n" + faultText(streamName(3)));
    }
    std::printf("%s %zu streams %s: %zu messages (%zu digests), all named after %.0f s\n", c.kind,
                c.streams, c.together ? "together" : "trickling", cov.messages, cov.digests,
                (cov.lastMs - start) / 1000.0);
    for (const auto& f : alertDestinationFigures())
      EXPECT_EQ(f.givenUp + f.refused + f.dropped, 0) << f.destination;
  }
}

TEST_F(DeliveryTest, ADigestNamesEveryStreamWithItsRuleAndCountsThem) {
  to("telegram");
  for (std::size_t i = 0; i < 40; ++i)
    ASSERT_TRUE(TgMessage(streamName(i), "node-1", faultText(streamName(i))));
  runClock(10s, [] { return false; });
  auto seen = peers.telegram.seen();
  ASSERT_GE(seen.size(), 1u);
  // Those the sender took before the rest were waiting went out alone (none,
  // on a machine busy enough that the sender woke only after all forty); the
  // others fit one digest, in their order.
  const std::size_t alone = seen.size() - 1;
  for (std::size_t i = 0; i < alone; ++i)
    EXPECT_EQ(seen[i].text, "推流报警[node-1]\n" + faultText(streamName(i)));
  std::string digest = "推流报警[node-1] 共" + std::to_string(40 - alone) + "路";
  for (std::size_t i = alone; i < 40; ++i) digest += "\n" + faultText(streamName(i));
  EXPECT_EQ(seen.back().text, digest);
  ASSERT_EQ(alertDestinationFigures().size(), 1u);
  EXPECT_EQ(alertDestinationFigures()[0].folded, static_cast<std::int64_t>(40 - alone));

  // Their recoveries fold the same way, under their own head.
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(TgRecovery(streamName(i), "node-1", 95));
  runClock(10s, [] { return false; });
  seen = peers.telegram.seen();
  std::string recovered;
  for (const auto& a : seen)
    if (a.accepted && a.text.starts_with("推流恢复[node-1]")) recovered += a.text + "\n";
  EXPECT_THAT(recovered, HasSubstr("推流恢复[node-1] 共"));
  for (std::size_t i = 0; i < 40; ++i)
    EXPECT_THAT(recovered, HasSubstr("推流名称[" + streamName(i) + "]: 已恢复正常，中断时长=1:35"));
  for (const auto& a : seen) EXPECT_TRUE(a.accepted);
}

TEST_F(DeliveryTest, AHangingDestinationHoldsUpNoOther) {
  // A server of its own: a handler that sleeps holds up its server's
  // accepting thread, and the robot's stand-in must not wait for that.
  // Telegram holds its request until the test lets it go, well within the
  // sender's own time-out: a robot that waited for it would have nothing.
  std::atomic<int> asked{0};
  std::atomic<bool> release{false};
  testutil::LocalServer hanging;
  hanging.server().handle(std::string("/bot") + kToken + "/sendMessage",
                          [&](const platform::http::Request&, platform::http::Response& res) {
                            ++asked;
                            for (int i = 0; i < 2000 && !release; ++i)
                              std::this_thread::sleep_for(10ms);
                            res.body() = R"({"ok":true})";
                          });
  hanging.start();
  to("telegram");
  config::GConfig.TgApi = hanging.base();
  to("wecom");
  senders.emplace(senderSettings{.telegramTimeout = 30s});
  ASSERT_TRUE(startAlertSenders());
  ASSERT_TRUE(TgMessage("room-0001", "node-1", faultText("room-0001")));
  // Telegram holds its request; the robot has its message meanwhile.
  bool robotServed =
      testutil::eventually([&] { return !peers.wecom.seen().empty() && asked == 1; }, 10s, 1ms);
  release = true;
  ASSERT_TRUE(robotServed) << "the robot's message waited for Telegram's answer";
  EXPECT_TRUE(peers.wecom.seen()[0].accepted);
}

TEST_F(DeliveryTest, TriesAgainAfterServerFaultsAndKeepsToNamedWaits) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<standIn::scripted> script;
    std::vector<std::int64_t> afterMs;  // when each request came, from the first
    std::int64_t retried, refused;
  } cases[] = {
      {"500 twice, then taken", "telegram", {{500, "oops"}, {500, "oops"}}, {0, 2000, 6000}, 2, 0},
      {"Telegram: retry after 40 s",
       "telegram",
       {{429,
         R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 40","parameters":{"retry_after":40}})",
         40}},
       {0, 40000},
       0,
       1},
      {"Slack: Retry-After 40", "slack", {{429, "rate_limited", 40}}, {0, 40000}, 0, 1},
      // Robots that name no time: a minute.
      {"DingTalk: send too fast",
       "dingtalk",
       {{200, R"({"errcode":410100,"errmsg":"send too fast, exceed 20 times per minute"})", 60}},
       {0, 60000},
       0,
       1},
      {"WeCom: api freq out of limit",
       "wecom",
       {{200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", 60}},
       {0, 60000},
       0,
       1},
      {"Feishu: too many requests",
       "feishu",
       {{200, R"({"code":9499,"msg":"Too Many Requests","data":{}})", 60}},
       {0, 60000},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    to(c.kind);
    standIn& peer = peers.of(c.kind);
    {
      std::lock_guard lock(peer.mu);
      peer.script.assign(c.script.begin(), c.script.end());
    }
    ASSERT_TRUE(TgMessage("room-0001", "node-1", faultText("room-0001")));
    runClock(90s, [&] { return peer.seen().size() == c.afterMs.size(); });
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), c.afterMs.size());
    for (std::size_t i = 0; i < c.afterMs.size(); ++i) {
      EXPECT_EQ(seen[i].atMs - seen[0].atMs, c.afterMs[i]) << i;
      EXPECT_FALSE(seen[i].early);
    }
    EXPECT_TRUE(seen.back().accepted);
    EXPECT_EQ(seen.back().text, "推流报警[node-1]\n" + faultText("room-0001"));
    auto figures = alertDestinationFigures();
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].sent, 1);
    EXPECT_EQ(figures[0].retried, c.retried);
    EXPECT_EQ(figures[0].refused, c.refused);
    EXPECT_EQ(figures[0].givenUp, 0);
  }
}

// Replies that would put secrets or megabytes into the log: a 502 whose
// 30 MB body is the token over and over, and a robot that echoes the
// address it was called at.
TEST_F(DeliveryTest, RepliesReachTheLogBoundedAndMasked) {
  std::string flood;
  flood.reserve(30u << 20);
  while (flood.size() < (30u << 20)) flood += kToken;
  {
    std::lock_guard lock(peers.telegram.mu);
    for (int i = 0; i <= kSendRetries; ++i) peers.telegram.script.push_back({502, flood});
  }
  to("telegram");
  config::GConfig.AlertWebhooks = {
      {peers.local.base() + "/robot/send?access_token=dt-echo-0123456789", "dingtalk",
       "SECa1b2c3d4e5f6"}};
  peers.dingtalk.echo = true;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(TgMessage("room-0001", "node-1", faultText("room-0001")));
  runClock(60s, [] {
    for (const auto& f : alertDestinationFigures())
      if (f.givenUp == 0) return false;
    return true;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("sendTGMessage() err=telegram API error, code: 502, body: ******"));
  EXPECT_THAT(out, HasSubstr("alertSend() 已放弃, to=telegram, 共1路 (room-0001), tries=4"));
  EXPECT_THAT(out, HasSubstr("entry=alertWebhooks[0], err=status 404, body: Cannot POST ******"));
  EXPECT_THAT(out,
              HasSubstr("alertSend() 已放弃, to=alertWebhooks[0], 共1路 (room-0001), tries=1"));
  for (const char* secret : {kToken, "AAHx-secret", "dt-echo", "SECa1b2", "sign=", "timestamp="})
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  for (std::size_t from = 0, nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
    EXPECT_LT(nl - from, 800u) << out.substr(from, 200);
}

// On the real clock, end to end: a burst of 30 to a robot that allows 20 a
// minute is named in full within seconds and never refused.
TEST(DeliveryRealTime, ABurstToARobotIsNamedInFullWithinSeconds) {
  platform::clock::setSteadyNowForTest({});
  platform::clock::setUnixNowForTest({});
  tool::resetLogForTest();
  tool::ConfigLog("", 1);
  standIns peers;
  config::GConfig = config::configure{};
  config::GConfig.TgEnable = 1;
  config::GConfig.TgWhitelist = "none-such";
  config::GConfig.AlertWebhooks = {
      {peers.local.base() + "/robot/send?access_token=dt-real-0123", "dingtalk", ""}};
  alertSenders senders;
  initPublish();
  for (std::size_t i = 0; i < 30; ++i)
    ASSERT_TRUE(TgMessage(streamName(i), "node-1", faultText(streamName(i))));
  EXPECT_TRUE(testutil::eventually(
      [&] { return coverageOf(peers.dingtalk.seen(), 30).named == 30; }, 10s, 10ms));
  for (const auto& a : peers.dingtalk.seen()) EXPECT_TRUE(a.accepted);
}

}  // namespace
