/*
 * Renders the agent's state as Prometheus text for /metrics and serves the built-in page for
 * /dashboard. A scrape first copies the connection, webhook, destination and monitor figures, then
 * four writers add their families to one Text: agent counters, agent gauges, node gauges and the
 * per-stream families. Tally counts, the stream list and the restart delays are read while the
 * text is written, so they may be slightly newer than the copies. Label text is built once per
 * destination and per stream and found again by index, so the label lists have to stay in step
 * with their figures.
 */
#include "report/metrics.hpp"

#include "config/config.hpp"
#include "platform/exposition.hpp"
#include "report/report.hpp"
#include "sync/alert/deliver.hpp"
#include "sync/alert/webhook.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/sync.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::report {
namespace {

namespace http = platform::http;
using platform::exposition::Text;
using tool::tally::Event;
constexpr auto kCounter = Text::Type::counter;
constexpr auto kGauge = Text::Type::gauge;

// One label, as a series' whole label text.
std::string labelOf(std::string_view name, std::string_view value) {
  // Text::label appends to `out`; series with several labels call it repeatedly on one string, or
  // add a hand-written part that starts with a comma.
  std::string out;
  Text::label(out, name, value);
  return out;
}

double count(Event e) {
  return static_cast<double>(tool::tally::total(e));
}

// One series per result, each the count of its event.
void byResult(Text& t, std::initializer_list<std::pair<std::string_view, Event>> results) {
  // The series come out in the order of the list, and an event with no count yet still gets its
  // line.
  for (auto [result, event] : results) t.series(labelOf("result", result), count(event));
}

// What the figures that are not the tally's stand at, each taken once.
struct agentState {
  http::ConnectionFigures connections = http::connectionFigures();
  std::vector<sync::webhookCount> webhooks = sync::webhookCounts();
  std::vector<sync::destinationFigures> destinations = sync::alertDestinationFigures();
  std::vector<std::string> destinationLabels;  // destination and kind of each

  // Member initialisers run in the order of declaration and before this body, so `destinations` is
  // filled when the loop reads it. destinationLabels[i] belongs to destinations[i], which
  // agentCounters and agentGauges both rely on.
  agentState() {
    destinationLabels.reserve(destinations.size());
    for (const auto& f : destinations) {
      std::string& l = destinationLabels.emplace_back();
      Text::label(l, "destination", f.destination);
      Text::label(l, "kind", f.kind);
    }
  }
};

void agentCounters(Text& t, const agentState& a) {
  t.family("tavro_http_connections_refused_total",
           "Connections closed as soon as they were accepted: httpMaxConnections were open.",
           kCounter);
  t.series(static_cast<double>(a.connections.refused));
  t.family("tavro_pushes_started_total", "Pushes started by the reconciliation pass.", kCounter);
  t.series(count(Event::pushStarted));

  t.family("tavro_pushes_killed_total",
           "Pushes killed, by reason: dropped_by_portal when the portal's list no longer holds "
           "them, health_rule_N for the first health rule that failed.",
           kCounter);
  t.series(R"(reason="dropped_by_portal")", count(Event::pushKilledDropped));
  // Rules are numbered from 1 to kRules inclusive, and each gets a series whatever its count, so
  // the rule numbers here and in the failures family match.
  for (int rule = 1; rule <= tool::tally::kRules; ++rule)
    t.series(labelOf("reason", "health_rule_" + std::to_string(rule)),
             static_cast<double>(tool::tally::pushesKilledByRule(rule)));
  t.family("tavro_health_rule_failures_total",
           "Failures of each health rule (1 frame rate, 2 speed, 3 log silence, 4 to 7 FFmpeg "
           "error lines, 8 segment duration).",
           kCounter);
  for (int rule = 1; rule <= tool::tally::kRules; ++rule)
    t.series(labelOf("rule", std::to_string(rule)),
             static_cast<double>(tool::tally::ruleFailures(rule)));

  t.family("tavro_portal_polls_total",
           "Polls of the portal's stream list, by result: ok, no_reply (no answer, a status "
           "other than 200 or an unreadable body), bad_reply (not a list, or an error code).",
           kCounter);
  byResult(t, {{"ok", Event::portalPollOk},
               {"no_reply", Event::portalPollNoReply},
               {"bad_reply", Event::portalPollBadReply}});

  t.family("tavro_alerts_total",
           "Telegram alerts, by result: sent, failed (given up), held_back (by the switch, "
           "missing settings, the whitelist or the quiet period), dropped (the sender's queue "
           "was full).",
           kCounter);
  // Counted per alert, not per message: a Telegram digest of five faults adds 5 to sent here, but
  // 1 to sent and 5 to folded in tavro_alert_messages_total.
  byResult(t, {{"sent", Event::alertSent},
               {"failed", Event::alertFailed},
               {"held_back", Event::alertHeldBack},
               {"dropped", Event::alertDropped}});
  t.family("tavro_recovery_alerts_total",
           "Telegram recovery alerts (an announced fault episode ended), by result: sent, "
           "failed, held_back (by the switch, missing settings or the whitelist), dropped (the "
           "sender's queue was full).",
           kCounter);
  byResult(t, {{"sent", Event::recoverySent},
               {"failed", Event::recoveryFailed},
               {"held_back", Event::recoveryHeldBack},
               {"dropped", Event::recoveryDropped}});

  t.family("tavro_alert_webhook_requests_total",
           "Alert and recovery messages to the alertWebhooks, by the webhook's kind and result: "
           "sent, failed.",
           kCounter);
  // Counted per request: toWebhook notes each try, so a message that gets through on its third try
  // adds 2 to failed and 1 to sent.
  for (const auto& c : a.webhooks) {
    std::string kind = labelOf("kind", c.kind);
    t.series(kind + R"(,result="sent")", static_cast<double>(c.sent));
    t.series(kind + R"(,result="failed")", static_cast<double>(c.failed));
  }

  t.family("tavro_alert_messages_total",
           "Alert messages per destination (telegram, alertWebhooks[<i>]), by result: sent "
           "(taken), folded (alerts carried in digests), retried (tries again after no answer "
           "or a server fault), refused (refusals, \"too fast\" included), given_up (messages "
           "abandoned after their tries or a refusal), dropped (alerts that found the "
           "destination's queue full).",
           kCounter);
  // The results overlap and must not be summed. A final refusal adds 1 to refused and 1 to
  // given_up, while an answer that asks to slow down adds to refused alone, its alerts going back
  // to the front of the queue.
  for (std::size_t i = 0; i < a.destinations.size(); ++i) {
    const auto& f = a.destinations[i];
    const std::string& at = a.destinationLabels[i];
    // The first element spells out std::pair because the list's type is deduced from it alone; the
    // braced elements after it convert to that type, so the counts must share one integer type.
    for (auto [result, value] : {std::pair{R"(,result="sent")", f.sent},
                                 {R"(,result="folded")", f.folded},
                                 {R"(,result="retried")", f.retried},
                                 {R"(,result="refused")", f.refused},
                                 {R"(,result="given_up")", f.givenUp},
                                 {R"(,result="dropped")", f.dropped}})
      t.series(at + result, static_cast<double>(value));
  }

  t.family("tavro_status_reports_total",
           "Status reports posted to the portal, by result: ok (an answer was read), failed.",
           kCounter);
  byResult(t, {{"ok", Event::statusReportOk}, {"failed", Event::statusReportFailed}});
  t.family("tavro_log_lines_dropped_total",
           "Log lines dropped because standard output or the log file did not keep up and the "
           "writer's queue was full.",
           kCounter);
  t.series(static_cast<double>(tool::droppedLines()));
  t.family("tavro_monitor_lines_dropped_total",
           "Push-log lines the monitors let go, oldest first, to keep within monitorMaxLines "
           "and monitorMaxLineBytes.",
           kCounter);
  t.series(count(Event::monitorLinesDropped));
}

void agentGauges(Text& t, const agentState& a) {
  t.family("tavro_build_info", "The agent's version; always 1.", kGauge);
  t.series(labelOf("version", config::GVersion), 1);

  auto list = sync::currentStreams();
  double desired = 0;
  // Without a list the loop is skipped and the gauge reads 0, the same as for a list that asks for
  // nothing; the last-success timestamp below helps to tell the two apart.
  if (list && *list)
    for (const auto& s : **list)
      if (sync::isPushed(s)) ++desired;
  t.family("tavro_desired_streams", "Streams that the portal's list asks this node to push.",
           kGauge);
  t.series(desired);

  // Before the first pass that could list the processes nothing is known.
  t.family("tavro_pushes_running",
           "Pushes found in the process table by the last reconciliation pass.", kGauge);
  // A negative count means unknown: the family then stands without a series, so a 0 that does
  // appear means a pass that found no push.
  if (auto running = tool::tally::pushesRunning(); running >= 0)
    t.series(static_cast<double>(running));

  t.family("tavro_http_connections_open", "Connections to the agent's HTTP port open now.", kGauge);
  t.series(static_cast<double>(a.connections.open));
  t.family("tavro_portal_last_success_timestamp_seconds",
           "Unix time of the last poll whose stream list was taken; 0 before the first.", kGauge);
  t.series(static_cast<double>(tool::tally::lastGoodPoll()));

  t.family("tavro_alert_waiting", "Alerts waiting for the destination, folded or not.", kGauge);
  // Alerts of the message being sent or retried count as waiting too. Destinations that share a
  // name, as after a reload changed an entry's address, are shown as one, with their waiting
  // alerts added up and the longest block taken.
  for (std::size_t i = 0; i < a.destinations.size(); ++i)
    t.series(a.destinationLabels[i], static_cast<double>(a.destinations[i].waiting));
  t.family("tavro_alert_destination_blocked_seconds",
           "Seconds until the destination is sent to again, after it asked the agent to wait; 0 "
           "when it did not.",
           kGauge);
  for (std::size_t i = 0; i < a.destinations.size(); ++i)
    t.series(a.destinationLabels[i], a.destinations[i].blockedSeconds);
}

void nodeGauges(Text& t) {
  // One copy, taken under the reporter's lock. The throughput comes from the sampled kB/s and not
  // from the report's whole Mbit/s: 100 kB/s shows as 100000 here, while the report truncates it
  // to 0.
  nodeFigures n = NodeFigures();
  auto one = [&t](const char* name, const char* help, std::int64_t value) {
    t.family(name, help, kGauge);
    t.series(static_cast<double>(value));
  };
  one("tavro_node_cpu_percent", "Busy percentage of all processors, as last sampled.",
      n.cpuPercent);
  one("tavro_node_memory_percent", "Used memory percentage, as last sampled.", n.memPercent);
  one("tavro_node_disk_percent", "Used percentage of the file system at /, as last sampled.",
      n.diskPercent);
  one("tavro_node_network_receive_bytes_per_second",
      "Receive rate of the busiest interface other than lo, as last sampled.",
      n.netInBytesPerSecond);
  one("tavro_node_network_transmit_bytes_per_second",
      "Transmit rate of the busiest interface other than lo, as last sampled.",
      n.netOutBytesPerSecond);
}

// At a couple of thousand streams these are nearly all of the scrape: each
// stream's labels are escaped once into one text that all its series share,
// and every line goes straight into the reply.
void streamGauges(Text& t, const std::vector<sync::monitorFigures>& monitors) {
  t.family("tavro_monitors", "Streams with a monitor following their push log.", kGauge);
  t.series(static_cast<double>(monitors.size()));

  // labels[i] belongs to monitors[i]; `each` looks both up by the same index, so an entry must not
  // be skipped or reordered in this loop.
  std::vector<std::string> labels;
  labels.reserve(monitors.size());
  for (const auto& m : monitors) {
    // The station address as the portal gave it; a signature never goes
    // into a label, should one ever be part of it.
    std::string& l = labels.emplace_back();
    Text::label(l, "id", std::to_string(m.ID));
    Text::label(l, "name", m.Name);
    Text::label(l, "station", sync::withoutSign(m.StationURL));
  }
  // The outer step is the family and the inner one the stream, because the text format wants all
  // lines of a family in one group. A value of nullopt leaves that stream out of the family,
  // rather than showing a 0 that was not measured.
  auto each = [&](const char* name, const char* help, Text::Type type, auto&& value) {
    t.family(name, help, type);
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (std::optional<double> v = value(monitors[i])) t.series(labels[i], *v);
  };
  using M = sync::monitorFigures;
  // Turns a pointer to an integer member into a getter for `each`. The pointer is captured by
  // copy, as the getter is used after this call has returned; its result always holds a value, so
  // these families have a line for every monitor.
  auto figure = [](std::int64_t M::*field) {
    return [field](const M& m) { return std::optional<double>(static_cast<double>(m.*field)); };
  };
  each("tavro_stream_status",
       "Monitor state: 3 created and not judged yet, 1 healthy, 4 a fault was recorded and the "
       "push killed.",
       kGauge, figure(&M::status));
  each("tavro_stream_push_duration_seconds",
       "Seconds since the monitor started or last recorded a fault.", kGauge,
       figure(&M::pushDuration));
  each("tavro_stream_faults_total", "Faults recorded by the stream's monitor since it was created.",
       kCounter, figure(&M::errCount));
  each("tavro_stream_recoveries_total",
       "Fault episodes the stream's monitor saw end in a healthy judgement.", kCounter,
       figure(&M::recoveries));
  each("tavro_stream_fps", "Frame rate of the newest progress line in the push log.", kGauge,
       [](const M& m) { return m.fps; });
  each("tavro_stream_speed",
       "Speed of the newest progress line in the push log, relative to real time.", kGauge,
       [](const M& m) { return m.speed; });
  each("tavro_stream_restart_backoff_seconds",
       "Seconds the stream waits after a fault before its push is started again, because it "
       "faulted again soon after its restarts; 0 none.",
       kGauge, [](const M& m) {
         // Looked up at rendering time by the address as the monitor holds it, not by the label
         // text, from which withoutSign may have removed a part.
         return std::optional<double>(static_cast<double>(sync::backoffDelaySeconds(m.StationURL)));
       });
}

}  // namespace

// The capacity given to Text counts 128 bytes for each of the seven `each` families of
// streamGauges: 2000 monitors make 8192 + 2000 * 7 * 128 = 1800192 bytes. A family added there
// should raise the 7 as well.
std::string RenderMetrics() {
  // Written anew for every scrape: a stream's series go away with its
  // monitor, and the only lock held long is the monitor table's, for one
  // copy. The registry collected counters before gauges; the text keeps
  // that order, the per-stream families last.
  agentState agent;
  // From here on the stream section works on this copy, so its monitor count, labels and figures
  // agree even if monitors come or go meanwhile.
  auto monitors = sync::MonitorFigures();
  // About a hundred and twenty bytes a stream for each of its series.
  Text t(8192 + monitors.size() * 7 * 128);
  agentCounters(t, agent);
  agentGauges(t, agent);
  nodeGauges(t);
  streamGauges(t, monitors);
  return t.take();
}

void MetricsHandler(const http::Request& req, http::Response& res) {
  // RenderMetrics is handed over uncalled, which leaves it to `serve` whether and when the text is
  // rendered.
  platform::exposition::serve(req, res, RenderMetrics);
}

void DashboardHandler(const http::Request& req, http::Response& res) {
  if (!platform::exposition::readOnly(req)) return platform::exposition::writeMethodNotAllowed(res);
  res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  // The digests in the policy cover the exact bytes between the page's tags, so page and policy
  // must come from the same build; a script that differs by one space would be blocked by the
  // browser.
  res.set("Content-Security-Policy", dashboardPolicy());
  res.set("X-Content-Type-Options", "nosniff");
  // With no-store a browser keeps no copy, so after an upgrade it fetches the new page together
  // with its new digests.
  res.set(http::bhttp::field::cache_control, "no-store");
  // HEAD leaves only after the headers are set, so it carries the same ones as GET, without the
  // page.
  if (req.method() == http::bhttp::verb::head) return;
  res.body() = dashboardPage();
}

std::vector<std::pair<std::string, http::Handler>> operatorRoutes() {
  // The pairs carry a path and a handler but no method, so refusing other methods stays with the
  // handlers.
  return {{"/metrics", MetricsHandler}, {"/dashboard", DashboardHandler}};
}

}  // namespace tavro::report
