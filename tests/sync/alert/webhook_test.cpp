// Alerts to the chat robots beside Telegram: each robot's documented text
// message and signature, checked by stand-ins of their endpoints on
// 127.0.0.1. The signatures expected here were computed apart, with
// Python's hmac and base64 as the robots' own guides do it.

#include "sync/alert/webhook.hpp"

#include "sync/alert/deliver.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "sync/alert/publish.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;

namespace {

// The expected signatures below depend on this second: feishu carries it as "1700000000" in the
// body, dingtalk in milliseconds as 1700000000000 in the query. A change to this value or to a
// secret below means computing the matching signatures anew.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kFeishuSecret = "fs-9Qm2Lx";
constexpr const char* kDingSecret = "SEC3f9c0a7d1e";

// What one stand-in robot received, and how it answers.
struct Received {
  // `target` keeps the query string, which the key of `byPath` leaves out; dingtalk's signature
  // can be checked only there.
  std::string target, contentType, body;
};

// `mu` guards `byPath`, `replies` and `delay`: the server's handlers use them while the test reads
// what arrived or changes the next answer.
struct FakeRobots {
  std::mutex mu;
  std::map<std::string, std::vector<Received>> byPath;
  std::map<std::string, std::pair<int, std::string>> replies;
  std::chrono::milliseconds delay{0};
  testutil::LocalServer local;

  FakeRobots() {
    // Each robot's path and its answer to a message it took.
    replies = {
        {"/open-apis/bot/v2/hook/fs-hook-id", {200, R"({"code":0,"data":{},"msg":"success"})"}},
        {"/robot/send", {200, R"({"errcode":0,"errmsg":"ok"})"}},
        {"/cgi-bin/webhook/send", {200, R"({"errcode":0,"errmsg":"ok"})"}},
        {"/services/T000/B000/XXXX", {200, "ok"}},
        {"/alerts", {204, ""}}};
    // Only the paths listed in `replies` at this point get a handler. The handler copies the path
    // but looks its answer up at each request, so a test can change the answer of a running robot,
    // though not add a path.
    for (const auto& [path, reply] : replies)
      local.server().handle(path, [this, path = path](const platform::http::Request& req,
                                                      platform::http::Response& res) {
        std::chrono::milliseconds d;
        {
          std::lock_guard lock(mu);
          // Recorded before the delay and the answer, so count() can reach its target while a
          // sender still waits for its reply.
          byPath[path].push_back({std::string(req.target()),
                                  std::string(req[platform::http::bhttp::field::content_type]),
                                  req.body()});
          res.result(static_cast<unsigned>(replies[path].first));
          res.body() = replies[path].second;
          d = delay;
        }
        // Slept outside the lock; otherwise a slow robot would also block count() and the requests
        // to the others.
        std::this_thread::sleep_for(d);
      });
    // Started last, once every path has its handler.
    local.start();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [p, v] : byPath) n += v.size();
    return n;
  }
};

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::setUnixNowForTest([] { return kNow; });
    // Frozen: a try again after no answer waits for a test that moves it.
    platform::clock::setSteadyNowForTest(
        [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(kNow)); });
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
    config::GConfig.TgEnable = 1;  // no Telegram token: the webhooks alone
    // No quiet period, so an alert is never held back for following another one closely.
    config::GConfig.TgFreq = 0;
    // An entry stops any stream whose name contains it; no name used here contains this one.
    config::GConfig.TgWhitelist = "none-such";
    senders.emplace();
    // Run after the settings are filled in, as the gate takes its whitelist from them.
    initPublish();
  }
  void TearDown() override {
    // The senders go first, while the frozen clocks are still set and the robots still exist.
    senders.reset();
    platform::clock::setUnixNowForTest({});
    platform::clock::setSteadyNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
  }
  std::string url(const std::string& pathAndQuery) { return robots.local.base() + pathAndQuery; }
  // The output up to the next failure line, once it is written.
  std::string failureLine() {
    // Output is gathered over several takes, since the line may come only after other output was
    // taken. If it has not come after 10 s, what was gathered is returned and the caller's matcher
    // fails showing it.
    std::string out;
    testutil::eventually(
        [&] {
          out += Captured::take();
          return out.find("alertWebhook() 发送失败") != std::string::npos;
        },
        10s, 5ms);
    return out;
  }
  FakeRobots robots;
  std::optional<alertSenders> senders;
};

TEST_F(WebhookTest, EachRobotGetsItsOwnFormAndSignature) {
  const std::string text = "推流报警[node-1]\\n推流名称[cam \\\"3\\\"]: 帧率异常 \\u003c15";
  struct Case {
    const char* name;
    config::alertWebhook hook;
    std::string path;
    std::string target;  // as the robot receives it
    std::string body;
  };
  // Feishu's signature sits in the body as plain base64, while dingtalk's is part of the URL, so
  // its "/" and "=" arrive as %2F and %3D.
  const std::vector<Case> cases = {
      {"feishu signed",
       {url("/open-apis/bot/v2/hook/fs-hook-id"), "feishu", kFeishuSecret},
       "/open-apis/bot/v2/hook/fs-hook-id",
       "/open-apis/bot/v2/hook/fs-hook-id",
       R"({"timestamp":"1700000000","sign":"zIvwYhzB+PmEvcf65V/nYBzJU9J371wwdlfBJgAoAT8=",)"
       R"("msg_type":"text","content":{"text":")" +
           text + R"("}})"},
      {"feishu unsigned",
       {url("/open-apis/bot/v2/hook/fs-hook-id"), "feishu", ""},
       "/open-apis/bot/v2/hook/fs-hook-id",
       "/open-apis/bot/v2/hook/fs-hook-id",
       R"({"msg_type":"text","content":{"text":")" + text + R"("}})"},
      {"dingtalk signed",
       {url("/robot/send?access_token=dt-tok"), "dingtalk", kDingSecret},
       "/robot/send",
       "/robot/send?access_token=dt-tok&timestamp=1700000000000&sign="
       "0eaOQK4588wZi6ARg3QjVnbmQi%2F28GJQR3jW6G61QHY%3D",
       R"({"msgtype":"text","text":{"content":")" + text + R"("}})"},
      {"dingtalk unsigned",
       {url("/robot/send?access_token=dt-tok"), "dingtalk", ""},
       "/robot/send",
       "/robot/send?access_token=dt-tok",
       R"({"msgtype":"text","text":{"content":")" + text + R"("}})"},
      {"wecom",
       {url("/cgi-bin/webhook/send?key=wc-key"), "wecom", ""},
       "/cgi-bin/webhook/send",
       "/cgi-bin/webhook/send?key=wc-key",
       R"({"msgtype":"text","text":{"content":")" + text + R"("}})"},
      // Slack's own escapes first: "<" is shown, never read as a mention.
      {"slack",
       {url("/services/T000/B000/XXXX"), "slack", ""},
       "/services/T000/B000/XXXX",
       "/services/T000/B000/XXXX",
       R"({"text":"推流报警[node-1]\n推流名称[cam \"3\"]: 帧率异常 \u0026lt;15"})"},
      {"json",
       {url("/alerts"), "json", ""},
       "/alerts",
       "/alerts",
       R"({"head":"推流报警","title":"node-1","text":"推流名称[cam \"3\"]: 帧率异常 \u003c15",)"
       R"("message":")" +
           text + R"("})"},
  };
  for (const auto& c : cases) config::GConfig.AlertWebhooks.push_back(c.hook);
  // The counts are compared as differences, so whatever was counted before this test does not
  // matter.
  auto before = webhookCounts();

  // One alert through the gate reaches every webhook, in its own form.
  ASSERT_TRUE(TgMessage("cam \"3\"", "node-1", "推流名称[cam \"3\"]: 帧率异常 <15"));
  ASSERT_TRUE(testutil::eventually([&] { return robots.count() == cases.size(); }, 10s));
  // Each webhook has its own sender: the two of a path arrive in any order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::lock_guard lock(robots.mu);
    const auto& got = robots.byPath[c.path];
    // Both fields are needed to tell the pairs apart: the two feishu messages share a target and
    // differ in the body, the two dingtalk ones share a body and differ in the target.
    auto it = std::find_if(got.begin(), got.end(), [&](const Received& r) {
      return r.target == c.target && r.body == c.body;
    });
    ASSERT_NE(it, got.end()) << "expected " << c.target << " " << c.body;
    EXPECT_EQ(it->contentType, "application/json");
  }
  // A sender counts its message once the robot's answer came, a moment
  // after the robot took it.
  auto sentOf = [](const webhookCount& c) {
    // Feishu and dingtalk each appear twice above, signed and unsigned, and the counts are kept
    // per kind. A new case must be reflected here.
    return c.kind == "feishu" || c.kind == "dingtalk" ? 2 : 1;
  };
  auto after = webhookCounts();
  // The result is not checked here; if the wait runs out, the loop below names the kind whose
  // count is off.
  testutil::eventually(
      [&] {
        after = webhookCounts();
        for (std::size_t i = 0; i < after.size(); ++i)
          if (after[i].sent - before[i].sent != sentOf(after[i])) return false;
        return true;
      },
      10s, 5ms);
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].sent - before[i].sent, sentOf(after[i])) << after[i].kind;
  EXPECT_THAT(Captured::take(), Not(HasSubstr("发送失败")));
}

TEST_F(WebhookTest, FailuresAreOneLineWithoutSecrets) {
  struct Case {
    const char* name;
    config::alertWebhook hook;
    std::pair<int, std::string> reply;  // on the robot's path
    std::string path;
    std::string err;  // the end of the line
  };
  // An HTTP 200 is not enough for success: the first two robots answer 200 with a non-zero code in
  // the body, and that code is what the line reports. The last case never reaches its robot, so
  // its reply goes unused.
  const std::vector<Case> cases = {
      {"dingtalk refuses the signature",
       {url("/robot/send?access_token=dt-tok"), "dingtalk", kDingSecret},
       {200, R"({"errcode":310000,"errmsg":"sign not match"})"},
       "/robot/send",
       R"(err=code 310000, body: {"errcode":310000,"errmsg":"sign not match"})"},
      {"feishu refuses the signature",
       {url("/open-apis/bot/v2/hook/fs-hook-id"), "feishu", kFeishuSecret},
       {200,
        R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour from current time"})"},
       "/open-apis/bot/v2/hook/fs-hook-id",
       "err=code 19021, body: "},
      {"slack answers 404",
       {url("/services/T000/B000/XXXX"), "slack", ""},
       {404, "no_team"},
       "/services/T000/B000/XXXX",
       "err=status 404, body: no_team"},
      {"nobody listens",
       {"http://127.0.0.1:1/robot/send?access_token=dt-tok", "dingtalk", kDingSecret},
       {200, ""},
       "/robot/send",
       "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(robots.mu);
      // Set before the alert is raised, so the handler finds this answer when the request comes.
      robots.replies[c.path] = c.reply;
    }
    // The list is replaced, not extended, so the failing webhook is always entry 0 in the expected
    // line.
    config::GConfig.AlertWebhooks = {c.hook};
    auto failedBefore = webhookCounts();
    ASSERT_TRUE(TgMessage(c.name, "node-1", "推流名称[cam]: 帧率异常"));
    std::string out = failureLine();
    EXPECT_THAT(out, HasSubstr(" ERROR : alertWebhook() 发送失败, kind=" + c.hook.Kind +
                               ", to=" + c.hook.Url.substr(0, c.hook.Url.find('/', 8)) +
                               ", entry=alertWebhooks[0], err="));
    EXPECT_THAT(out, HasSubstr(c.err));
    for (const char* secret : {kDingSecret, kFeishuSecret, "dt-tok", "fs-hook-id", "sign="})
      EXPECT_THAT(out, Not(HasSubstr(secret)));
    auto failedAfter = webhookCounts();
    // Exactly one failure for the kind under test, and none for the other kinds.
    for (std::size_t i = 0; i < failedAfter.size(); ++i)
      EXPECT_EQ(failedAfter[i].failed - failedBefore[i].failed,
                failedAfter[i].kind == c.hook.Kind ? 1 : 0)
          << failedAfter[i].kind;
  }

  // A robot that does not answer in time costs its time-out, then a line.
  {
    std::lock_guard lock(robots.mu);
    robots.delay = 1500ms;
  }
  // Replaces the fixture's senders with ones that give up after 200 ms, well before the robot
  // answers at 1.5 s.
  senders.emplace(senderSettings{.webhookTimeout = 200ms});
  ASSERT_TRUE(startAlertSenders());
  config::GConfig.AlertWebhooks = {{url("/alerts"), "json", ""}};
  // Real time, because the injected clock stands still.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(TgMessage("late", "node-1", "x"));
  EXPECT_THAT(failureLine(), HasSubstr("alertWebhook() 发送失败, kind=json"));
  // The bound lies between the time-out and the robot's answer, so a line written only after 1.5 s
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A stream named like a Slack mention is shown as its name.
TEST(SlackText, MarkupIsShownNotObeyed) {
  // The "&" of the name is escaped once, and those brought in by "&lt;" and "&gt;" are left alone;
  // escaping "&" after the brackets would give "&amp;lt;".
  EXPECT_EQ(slackEscape("<!channel> & <@U024BE7LH>"), "&lt;!channel&gt; &amp; &lt;@U024BE7LH&gt;");
}

}  // namespace
