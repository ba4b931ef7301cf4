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

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <string>

namespace tavro::report {
namespace {

namespace http = platform::http;
using prometheus::Labels;
using prometheus::Registry;
using tool::tally::Event;

prometheus::Family<prometheus::Gauge>& gauge(Registry& r, const std::string& name,
                                             const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Counter>& counter(Registry& r, const std::string& name,
                                                 const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

void addCount(prometheus::Family<prometheus::Counter>& f, const Labels& labels, double value) {
  f.Add(labels).Increment(value);
}

void agentFigures(Registry& r) {
  gauge(r, "tavro_build_info", "The agent's version; always 1.")
      .Add({{"version", std::string(config::GVersion)}})
      .Set(1);

  auto list = sync::currentStreams();
  double desired = 0;
  if (list && *list)
    for (const auto& s : **list)
      if (sync::isPushed(s)) ++desired;
  gauge(r, "tavro_desired_streams", "Streams that the portal's list asks this node to push.")
      .Add({})
      .Set(desired);

  // Before the first pass that could list the processes nothing is known.
  if (auto running = tool::tally::pushesRunning(); running >= 0)
    gauge(r, "tavro_pushes_running",
          "Pushes found in the process table by the last reconciliation pass.")
        .Add({})
        .Set(static_cast<double>(running));

  auto connections = http::connectionFigures();
  gauge(r, "tavro_http_connections_open", "Connections to the agent's HTTP port open now.")
      .Add({})
      .Set(static_cast<double>(connections.open));
  addCount(counter(r, "tavro_http_connections_refused_total",
                   "Connections closed as soon as they were accepted: httpMaxConnections were "
                   "open."),
           {}, static_cast<double>(connections.refused));

  auto total = [](Event e) { return static_cast<double>(tool::tally::total(e)); };
  addCount(counter(r, "tavro_pushes_started_total", "Pushes started by the reconciliation pass."),
           {}, total(Event::pushStarted));

  auto& killed = counter(r, "tavro_pushes_killed_total",
                         "Pushes killed, by reason: dropped_by_portal when the portal's list no "
                         "longer holds them, health_rule_N for the first health rule that failed.");
  addCount(killed, {{"reason", "dropped_by_portal"}}, total(Event::pushKilledDropped));
  auto& rules = counter(r, "tavro_health_rule_failures_total",
                        "Failures of each health rule (1 frame rate, 2 speed, 3 log silence, 4 to "
                        "7 FFmpeg error lines, 8 segment duration).");
  for (int rule = 1; rule <= tool::tally::kRules; ++rule) {
    addCount(killed, {{"reason", "health_rule_" + std::to_string(rule)}},
             static_cast<double>(tool::tally::pushesKilledByRule(rule)));
    addCount(rules, {{"rule", std::to_string(rule)}},
             static_cast<double>(tool::tally::ruleFailures(rule)));
  }

  auto& polls = counter(r, "tavro_portal_polls_total",
                        "Polls of the portal's stream list, by result: ok, no_reply (no answer, a "
                        "status other than 200 or an unreadable body), bad_reply (not a list, or "
                        "an error code).");
  addCount(polls, {{"result", "ok"}}, total(Event::portalPollOk));
  addCount(polls, {{"result", "no_reply"}}, total(Event::portalPollNoReply));
  addCount(polls, {{"result", "bad_reply"}}, total(Event::portalPollBadReply));
  gauge(r, "tavro_portal_last_success_timestamp_seconds",
        "Unix time of the last poll whose stream list was taken; 0 before the first.")
      .Add({})
      .Set(static_cast<double>(tool::tally::lastGoodPoll()));

  auto& alerts =
      counter(r, "tavro_alerts_total",
              "Telegram alerts, by result: sent, failed (given up), held_back (by the switch, "
              "missing settings, the whitelist or the quiet period), dropped (the "
              "sender's queue was full).");
  addCount(alerts, {{"result", "sent"}}, total(Event::alertSent));
  addCount(alerts, {{"result", "failed"}}, total(Event::alertFailed));
  addCount(alerts, {{"result", "held_back"}}, total(Event::alertHeldBack));
  addCount(alerts, {{"result", "dropped"}}, total(Event::alertDropped));
  auto& recoveryAlerts =
      counter(r, "tavro_recovery_alerts_total",
              "Telegram recovery alerts (an announced fault episode ended), by result: sent, "
              "failed, held_back (by the switch, missing settings or the whitelist), dropped (the "
              "sender's queue was full).");
  addCount(recoveryAlerts, {{"result", "sent"}}, total(Event::recoverySent));
  addCount(recoveryAlerts, {{"result", "failed"}}, total(Event::recoveryFailed));
  addCount(recoveryAlerts, {{"result", "held_back"}}, total(Event::recoveryHeldBack));
  addCount(recoveryAlerts, {{"result", "dropped"}}, total(Event::recoveryDropped));

  auto& webhooks = counter(r, "tavro_alert_webhook_requests_total",
                           "Alert and recovery messages to the alertWebhooks, by the webhook's "
                           "kind and result: sent, failed.");
  for (const auto& c : sync::webhookCounts()) {
    addCount(webhooks, {{"kind", c.kind}, {"result", "sent"}}, static_cast<double>(c.sent));
    addCount(webhooks, {{"kind", c.kind}, {"result", "failed"}}, static_cast<double>(c.failed));
  }

  auto& messages =
      counter(r, "tavro_alert_messages_total",
              "Alert messages per destination (telegram, alertWebhooks[<i>]), by result: sent "
              "(taken), folded (alerts carried in digests), retried (tries again after no answer "
              "or a server fault), refused (refusals, \"too fast\" included), given_up "
              "(messages abandoned after their tries or a refusal), dropped (alerts that found "
              "the destination's queue full).");
  auto& waiting =
      gauge(r, "tavro_alert_waiting", "Alerts waiting for the destination, folded or not.");
  auto& blocked = gauge(r, "tavro_alert_destination_blocked_seconds",
                        "Seconds until the destination is sent to again, after it asked the "
                        "agent to wait; 0 when it did not.");
  for (const auto& f : sync::alertDestinationFigures()) {
    Labels at{{"destination", f.destination}, {"kind", f.kind}};
    auto with = [&](const char* result) {
      Labels l = at;
      l["result"] = result;
      return l;
    };
    addCount(messages, with("sent"), static_cast<double>(f.sent));
    addCount(messages, with("folded"), static_cast<double>(f.folded));
    addCount(messages, with("retried"), static_cast<double>(f.retried));
    addCount(messages, with("refused"), static_cast<double>(f.refused));
    addCount(messages, with("given_up"), static_cast<double>(f.givenUp));
    addCount(messages, with("dropped"), static_cast<double>(f.dropped));
    waiting.Add(at).Set(static_cast<double>(f.waiting));
    blocked.Add(at).Set(f.blockedSeconds);
  }

  auto& reports = counter(r, "tavro_status_reports_total",
                          "Status reports posted to the portal, by result: ok (an answer was "
                          "read), failed.");
  addCount(reports, {{"result", "ok"}}, total(Event::statusReportOk));
  addCount(reports, {{"result", "failed"}}, total(Event::statusReportFailed));

  addCount(counter(r, "tavro_log_lines_dropped_total",
                   "Log lines dropped because standard output or the log file did not keep up "
                   "and the writer's queue was full."),
           {}, static_cast<double>(tool::droppedLines()));
  addCount(counter(r, "tavro_monitor_lines_dropped_total",
                   "Push-log lines the monitors let go, oldest first, to keep within "
                   "monitorMaxLines and monitorMaxLineBytes."),
           {}, total(Event::monitorLinesDropped));
}

void nodeFiguresTo(Registry& r) {
  nodeFigures n = NodeFigures();
  auto one = [&r](const char* name, const char* help, std::int64_t value) {
    gauge(r, name, help).Add({}).Set(static_cast<double>(value));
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

// The per-stream families are written as the serializer's own records
// rather than added to the registry series by series: at a thousand
// streams the registry's bookkeeping per series (label checks, hashing,
// one allocation each) costs more than the rest of the scrape.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
  return {std::move(name), std::move(help), type, {}};
}

void streamFigures(Registry& r, std::vector<prometheus::MetricFamily>& out) {
  auto monitors = sync::MonitorFigures();
  gauge(r, "tavro_monitors", "Streams with a monitor following their push log.")
      .Add({})
      .Set(static_cast<double>(monitors.size()));
  using prometheus::MetricType;
  auto status = family("tavro_stream_status",
                       "Monitor state: 3 created and not judged yet, 1 healthy, 4 a fault was "
                       "recorded and the push killed.",
                       MetricType::Gauge);
  auto duration =
      family("tavro_stream_push_duration_seconds",
             "Seconds since the monitor started or last recorded a fault.", MetricType::Gauge);
  auto faults =
      family("tavro_stream_faults_total",
             "Faults recorded by the stream's monitor since it was created.", MetricType::Counter);
  auto recovered = family("tavro_stream_recoveries_total",
                          "Fault episodes the stream's monitor saw end in a healthy judgement.",
                          MetricType::Counter);
  auto fps = family("tavro_stream_fps", "Frame rate of the newest progress line in the push log.",
                    MetricType::Gauge);
  auto speed = family("tavro_stream_speed",
                      "Speed of the newest progress line in the push log, relative to real time.",
                      MetricType::Gauge);
  auto backoff = family("tavro_stream_restart_backoff_seconds",
                        "Seconds the stream waits after a fault before its push is started "
                        "again, because it faulted again soon after its restarts; 0 none.",
                        MetricType::Gauge);
  for (auto* f : {&status, &duration, &faults, &recovered, &fps, &speed, &backoff})
    f->metric.reserve(monitors.size());
  auto add = [](prometheus::MetricFamily& f,
                const std::vector<prometheus::ClientMetric::Label>& labels, double value) {
    prometheus::ClientMetric& m = f.metric.emplace_back();
    m.label = labels;
    if (f.type == prometheus::MetricType::Counter)
      m.counter.value = value;
    else
      m.gauge.value = value;
  };
  for (const auto& m : monitors) {
    // The station address as the portal gave it; a signature never goes
    // into a label, should one ever be part of it.
    std::vector<prometheus::ClientMetric::Label> labels{
        {"id", std::to_string(m.ID)},
        {"name", m.Name},
        {"station", sync::withoutSign(m.StationURL)}};
    add(status, labels, static_cast<double>(m.status));
    add(duration, labels, static_cast<double>(m.pushDuration));
    add(faults, labels, static_cast<double>(m.errCount));
    add(recovered, labels, static_cast<double>(m.recoveries));
    if (m.fps) add(fps, labels, *m.fps);
    if (m.speed) add(speed, labels, *m.speed);
    add(backoff, labels, static_cast<double>(sync::backoffDelaySeconds(m.StationURL)));
  }
  for (auto* f : {&status, &duration, &faults, &recovered, &fps, &speed, &backoff})
    if (!f->metric.empty()) out.push_back(std::move(*f));
}

}  // namespace

std::string RenderMetrics() {
  // Built anew for every scrape: a stream's series go away with its
  // monitor, and the only lock taken is the monitor table's, for one copy.
  Registry r;
  agentFigures(r);
  nodeFiguresTo(r);
  std::vector<prometheus::MetricFamily> streams;
  streamFigures(r, streams);
  return platform::exposition::serialize(r, streams);
}

void MetricsHandler(const http::Request& req, http::Response& res) {
  platform::exposition::serve(req, res, RenderMetrics);
}

void DashboardHandler(const http::Request& req, http::Response& res) {
  if (!platform::exposition::readOnly(req)) return platform::exposition::writeMethodNotAllowed(res);
  res.set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", dashboardPolicy());
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::bhttp::field::cache_control, "no-store");
  if (req.method() == http::bhttp::verb::head) return;
  res.body() = dashboardPage();
}

std::vector<std::pair<std::string, http::Handler>> operatorRoutes() {
  return {{"/metrics", MetricsHandler}, {"/dashboard", DashboardHandler}};
}

}  // namespace tavro::report
