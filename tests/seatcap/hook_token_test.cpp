// The hook token: callbacks over real HTTP on 127.0.0.1 with and without it,
// and the comparison itself.

#include "hook_token.hpp"
#include "metrics.hpp"
#include "seatcap_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace seatcap_test;

const std::string kToken = "Zq8-r2/t+k%";
const std::string kOK = R"({"code":0,"msg":"ok"})";

class HookToken : public ::testing::Test {
 protected:
  void SetUp() override {
    seatcap::resetForTest(100);
    seatcap::Settings s;
    s.HookToken = kToken;
    seatcap::setSettings(s);
  }
  void TearDown() override { seatcap::resetForTest(1); }
  LogCapture log;
  RunningServer server;
};

TEST_F(HookToken, OnlyCallbacksCarryingItAreServed) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string line;  // the one line written, "" for none
  };
  const std::string start = "/api/v1/on_start";
  const std::string refused = "hook refused: ";
  const std::vector<Case> cases = {
      // As SRS sends it: the token percent-encoded in the configured URL.
      {"the token", start + "?token=Zq8-r2%2Ft%2Bk%25", 200, "on_start ok"},
      {"among other keys", start + "?app=live&token=Zq8-r2%2Ft%2Bk%25", 200, "on_start repeat"},
      {"on stop", "/api/v1/on_stop?token=Zq8-r2%2Ft%2Bk%25", 200, "on_stop cleanup"},
      {"no query", start, 403, refused + "missing token on /api/v1/on_start from 127.0.0.1"},
      {"another key", start + "?tok=Zq8-r2%2Ft%2Bk%25", 403,
       refused + "missing token on /api/v1/on_start from 127.0.0.1"},
      {"a wrong one", start + "?token=Zq8-r2%2Ft%2Bk%26", 403,
       refused + "wrong token on /api/v1/on_start from 127.0.0.1"},
      {"its beginning", start + "?token=Zq8-r2", 403,
       refused + "wrong token on /api/v1/on_start from 127.0.0.1"},
      {"longer", start + "?token=Zq8-r2%2Ft%2Bk%25x", 403,
       refused + "wrong token on /api/v1/on_start from 127.0.0.1"},
      {"empty", "/api/v1/on_stop?token=", 403,
       refused + "wrong token on /api/v1/on_stop from 127.0.0.1"},
  };
  // A second between callbacks: refusal lines of one kind are one a second.
  FakeSteadyClock clock;
  std::int64_t ms = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.setMillis(ms += 1000);
    Reply r = post(server.port(), c.target, hookBody("v", "live", "s", "a"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? kOK : "forbidden\n");
    auto lines = log.take(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
    EXPECT_EQ(lines[0].find("Zq8"), std::string::npos);
  }
  // Prometheus is not SRS: the metrics need no token.
  EXPECT_EQ(get(server.port(), "/metrics").status, 200);

  // Without the setting every callback is served as before.
  seatcap::setSettings({});
  EXPECT_EQ(post(server.port(), start, hookBody("v", "live", "s", "b")).status, 200);
}

TEST(HookTokenCompare, EqualOnlyWhenEqual) {
  struct Case {
    std::string given, want;
    bool same;
  } cases[] = {
      {"abc", "abc", true},   {"abd", "abc", false}, {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "abc", false},    {std::string("a\0c", 3), "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(seatcap::tokenMatches(c.given, c.want), c.same) << c.given;
}

}  // namespace

namespace {

using namespace seatcap_test;

// A caller hammering without the token gets each refusal counted, and the
// log one line a second per kind: the first as it always was, a later one
// telling how many refusals it stands for.
TEST_F(HookToken, RefusalLinesAreOneASecondPerKindAndAllCounted) {
  using seatcap::metrics::Counted;
  FakeSteadyClock clock;
  const std::string start = "/api/v1/on_start";
  auto refuse = [&](const std::string& query) {
    return post(server.port(), start + query, hookBody("v", "live", "s", "a")).status;
  };
  auto missingBefore = seatcap::metrics::total(Counted::refusedNoToken);
  auto wrongBefore = seatcap::metrics::total(Counted::refusedWrongToken);
  const std::string from = " on /api/v1/on_start from 127.0.0.1";
  clock.setMillis(1'000'000);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(refuse(""), 403);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(refuse("?token=x"), 403);
  seatcap::flushRefusalLines();  // their second is not over: nothing yet
  EXPECT_EQ(log.take(2), (std::vector<std::string>{"hook refused: missing token" + from,
                                                   "hook refused: wrong token" + from}));
  clock.setMillis(1'001'000);
  EXPECT_EQ(refuse(""), 403);
  EXPECT_EQ(log.take(1), (std::vector<std::string>{"hook refused: missing token" + from +
                                                   " (39 more refused since the last line)"}));
  // A burst that stops is told by the expiry task's flush.
  clock.setMillis(1'002'500);
  seatcap::flushRefusalLines();
  EXPECT_EQ(
      log.take(1),
      (std::vector<std::string>{"hook refused: 14 more with a wrong token since the last line"}));
  EXPECT_EQ(seatcap::metrics::total(Counted::refusedNoToken) - missingBefore, 41u);
  EXPECT_EQ(seatcap::metrics::total(Counted::refusedWrongToken) - wrongBefore, 15u);
  Reply m = get(server.port(), "/metrics");
  EXPECT_NE(m.body.find("seatcap_hook_refusals_total{reason=\"missing\"} " +
                        std::to_string(seatcap::metrics::total(Counted::refusedNoToken)) + "\n"),
            std::string::npos);
}

}  // namespace
