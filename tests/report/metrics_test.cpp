// /metrics and /dashboard as a scraper and a browser receive them: the
// exposition text with its escaping, what promtool thinks of it, and the
// replies' methods and headers.

#include "report/metrics.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "report/report.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/monitor/types.hpp"
#include "test_util.hpp"
#include "tool/tally.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

using namespace tavro;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace bhttp = platform::http::bhttp;

namespace {

// The frozen present. Expected figures are worked out from it: a start 90 seconds earlier gives a
// duration of 90, and a poll 4 seconds earlier gives 1699999996.
constexpr std::int64_t kNow = 1700000000;

// Builds a monitor with all optional figures present and values that differ from one another, so a
// series that shows the wrong field is noticed. The stream's own status is 1 while the monitor's
// is 4, and the status series must show the 4.
sync::streamMonitor monitorOf(std::int64_t id, const std::string& name,
                              const std::string& station) {
  sync::streamMonitor m;
  m.stream.ID = id;
  m.stream.Status = 1;
  m.stream.Name = name;
  m.stream.StationURL = station;
  m.startMonitorTime = kNow - 90;
  m.status = 4;
  m.errCount = 2;
  m.lastFps = 29.97;
  m.lastSpeed = 1.01;
  return m;
}

// Freezes the clocks and empties the monitors, the streams and the tally before each test. All of
// these are shared by the whole process, so counts from one test would otherwise add to those of
// the next.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock and the steady clock get the same second, so a duration comes out the same
    // whichever of them is read.
    platform::clock::setUnixNowForTest([] { return kNow; });
    platform::clock::setSteadyNowForTest(
        [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(kNow)); });
    sync::resetMonitorsForTest();
    sync::setStreamsForTest(std::nullopt);
    tool::tally::resetForTest();
  }
  void TearDown() override {
    sync::resetMonitorsForTest();
    // Without this, tests that run later in the same process would still see the frozen time.
    platform::clock::setUnixNowForTest({});
    platform::clock::setSteadyNowForTest({});
  }
};

TEST_F(MetricsTest, EveryMonitorHasItsSeriesWithEscapedLabels) {
  struct Case {
    std::string name;
    std::string station;
    std::string labels;  // as the exposition format writes them
  } cases[] = {
      {"plain", "rtmp://h/live/a", R"({id="7",name="plain",station="rtmp://h/live/a"})"},
      {"say \"hi\" \\ then\nnext <script>alert(1)</script>", "rtmp://h/live/\"b\\",
       R"({id="7",name="say \"hi\" \\ then\nnext <script>alert(1)</script>",station="rtmp://h/live/\"b\\"})"},
      {"直播 二", "rtmp://h/live/c?sign=0123456789abcdef&t=1",
       R"({id="7",name="直播 二",station="rtmp://h/live/c?sign=&t=1"})"},
  };
  for (const auto& c : cases) {
    sync::resetMonitorsForTest();
    sync::addMonitorForTest(monitorOf(7, c.name, c.station));
    std::string text = report::RenderMetrics();
    for (const std::string& line : {
             "tavro_stream_status" + c.labels + " 4\n",
             "tavro_stream_push_duration_seconds" + c.labels + " 90\n",
             "tavro_stream_faults_total" + c.labels + " 2\n",
             "tavro_stream_fps" + c.labels + " 29.97\n",
             "tavro_stream_speed" + c.labels + " 1.01\n",
             "tavro_stream_restart_backoff_seconds" + c.labels + " 0\n",
         })
      EXPECT_THAT(text, HasSubstr(line)) << c.name;
    EXPECT_THAT(text, HasSubstr("tavro_monitors 1\n"));
    EXPECT_THAT(text, Not(HasSubstr("0123456789abcdef")));
  }
}

TEST_F(MetricsTest, SeriesFollowTheMonitors) {
  auto quiet = monitorOf(1, "quiet", "rtmp://h/live/quiet");
  // An empty optional stands for a figure that has not been measured; its sample is left out,
  // while the status of the same monitor is still written.
  quiet.lastFps.reset();
  quiet.lastSpeed.reset();
  quiet.status = 3;
  sync::addMonitorForTest(quiet);
  sync::addMonitorForTest(monitorOf(2, "busy", "rtmp://h/live/busy"));
  std::string text = report::RenderMetrics();
  EXPECT_THAT(
      text,
      HasSubstr(R"(tavro_stream_status{id="1",name="quiet",station="rtmp://h/live/quiet"} 3)"));
  // Nothing said yet is no figure, not a zero.
  EXPECT_THAT(text, Not(HasSubstr(R"(tavro_stream_fps{id="1")")));
  // The search text stops after the id, so it asks for the presence of the series and not for a
  // value.
  EXPECT_THAT(text, HasSubstr(R"(tavro_stream_fps{id="2")"));
  EXPECT_THAT(text, HasSubstr("tavro_monitors 2\n"));

  sync::resetMonitorsForTest();
  text = report::RenderMetrics();
  // The bare prefix would also match HELP and TYPE lines, so without monitors these families
  // vanish completely, while tavro_monitors stays and reads 0.
  EXPECT_THAT(text, Not(HasSubstr("tavro_stream_")));
  EXPECT_THAT(text, HasSubstr("tavro_monitors 0\n"));
}

TEST_F(MetricsTest, AgentAndNodeFigures) {
  auto stream = [](std::int64_t id, std::int64_t status) {
    sync::StreamInfo s;
    s.ID = id;
    s.Status = status;
    return s;
  };
  sync::setStreamsForTest(std::vector<sync::StreamInfo>{stream(1, 1), stream(2, 2), stream(3, 5)});
  std::string before = report::RenderMetrics();
  EXPECT_THAT(before, Not(HasSubstr("tavro_pushes_running ")));
  EXPECT_THAT(before, HasSubstr("tavro_portal_last_success_timestamp_seconds 0\n"));

  using tool::tally::Event;
  for (Event e : {Event::portalPollOk, Event::portalPollOk, Event::portalPollNoReply,
                  Event::pushStarted, Event::pushKilledDropped, Event::alertSent,
                  Event::alertHeldBack, Event::alertHeldBack, Event::statusReportFailed})
    tool::tally::note(e);
  tool::tally::notePushKilledByRule(3);
  tool::tally::noteRuleFailure(3);
  tool::tally::noteRuleFailure(8);
  tool::tally::setPushesRunning(5);
  tool::tally::setLastGoodPoll(kNow - 4);
  std::string text = report::RenderMetrics();
  for (const char* line : {
           "tavro_build_info{version=\"0.0.5\"} 1\n",
           "tavro_desired_streams 2\n",
           "tavro_pushes_running 5\n",
           "tavro_pushes_started_total 1\n",
           "tavro_pushes_killed_total{reason=\"dropped_by_portal\"} 1\n",
           "tavro_pushes_killed_total{reason=\"health_rule_3\"} 1\n",
           "tavro_pushes_killed_total{reason=\"health_rule_1\"} 0\n",
           "tavro_health_rule_failures_total{rule=\"3\"} 1\n",
           "tavro_health_rule_failures_total{rule=\"8\"} 1\n",
           "tavro_portal_polls_total{result=\"ok\"} 2\n",
           "tavro_portal_polls_total{result=\"no_reply\"} 1\n",
           "tavro_portal_polls_total{result=\"bad_reply\"} 0\n",
           "tavro_portal_last_success_timestamp_seconds 1699999996\n",
           "tavro_alerts_total{result=\"sent\"} 1\n",
           "tavro_alerts_total{result=\"held_back\"} 2\n",
           "tavro_alerts_total{result=\"failed\"} 0\n",
           "tavro_alerts_total{result=\"dropped\"} 0\n",
           "# TYPE tavro_log_lines_dropped_total counter\n",
           "# TYPE tavro_monitor_lines_dropped_total counter\n",
           "tavro_status_reports_total{result=\"failed\"} 1\n",
           "# TYPE tavro_node_cpu_percent gauge\n",
           "# TYPE tavro_node_network_receive_bytes_per_second gauge\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
}

TEST_F(MetricsTest, PromtoolAcceptsTheOutput) {
  // One monitor has awkward labels and the other lacks an fps figure, so promtool sees the
  // escaping as well as a family with fewer samples than its neighbours.
  sync::addMonitorForTest(monitorOf(7, "say \"hi\" \\ then\nnext <script>", "rtmp://h/live/\"x"));
  auto plain = monitorOf(8, "plain", "rtmp://h/live/plain");
  plain.lastFps.reset();
  sync::addMonitorForTest(plain);
  tool::tally::setPushesRunning(2);
  EXPECT_EQ(testutil::promtoolComplaint(report::RenderMetrics()), "");
}

TEST_F(MetricsTest, MethodsAndHeaders) {
  struct Case {
    bhttp::verb method;
    unsigned status;
    // Whether a 200 reply carries content. It is not consulted for a 405, whose body is the fixed
    // refusal text.
    bool body;
  } cases[] = {
      {bhttp::verb::get, 200, true},      {bhttp::verb::head, 200, false},
      {bhttp::verb::post, 405, false},    {bhttp::verb::put, 405, false},
      {bhttp::verb::delete_, 405, false}, {bhttp::verb::patch, 405, false},
  };
  struct Route {
    platform::http::Handler handler;
    const char* contentType;
  } routes[] = {
      {report::MetricsHandler, "text/plain; version=0.0.4; charset=utf-8"},
      {report::DashboardHandler, "text/html; charset=utf-8"},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      platform::http::Request req{c.method, "/", 11};
      // The reply starts out as 200, so a 405 can only come from the handler.
      platform::http::Response res{bhttp::status::ok, 11};
      route.handler(req, res);
      EXPECT_EQ(res.result_int(), c.status) << route.contentType << " " << req.method_string();
      if (c.status == 405) {
        EXPECT_EQ(res.body(), "Method not allowed\n");
        EXPECT_EQ(res[bhttp::field::allow], "GET, HEAD");
        continue;
      }
      EXPECT_EQ(res[bhttp::field::content_type], route.contentType);
      // HEAD must send the same content type as GET but leave the body empty.
      EXPECT_EQ(res.body().empty(), !c.body);
    }
  }
}

// Script and style are allowed by their SHA-256 hashes, so a browser runs them only while the
// page's text matches the policy; editing either one needs a new hash.
TEST(Dashboard, SelfContainedUnderAStrictPolicy) {
  std::string page(report::dashboardPage());
  EXPECT_THAT(page, StartsWith("<!DOCTYPE html>"));
  // Nothing is fetched from elsewhere: no address, no linked file.
  for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "url("})
    EXPECT_THAT(page, Not(HasSubstr(outside))) << outside;
  // The page sets text, never markup.
  for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"})
    EXPECT_THAT(page, Not(HasSubstr(markup))) << markup;

  const std::string& policy = report::dashboardPolicy();
  // 'none' shuts out each kind of source that the policy does not name later. connect-src 'self'
  // then lets the page's script fetch from its own host.
  EXPECT_THAT(policy, StartsWith("default-src 'none'; script-src 'sha256-"));
  EXPECT_THAT(policy, HasSubstr("; style-src 'sha256-"));
  EXPECT_THAT(policy, HasSubstr("; connect-src 'self';"));
  // One search covers both 'unsafe-inline' and 'unsafe-eval'; the former would let inline code in
  // without a hash.
  EXPECT_THAT(policy, Not(HasSubstr("unsafe")));

  platform::http::Request req{bhttp::verb::get, "/dashboard", 11};
  platform::http::Response res{bhttp::status::ok, 11};
  report::DashboardHandler(req, res);
  EXPECT_EQ(res["Content-Security-Policy"], policy);
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.body(), page);
}

}  // namespace
