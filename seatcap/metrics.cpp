#include "metrics.hpp"

#include "log.hpp"
#include "platform/exposition.hpp"
#include "seatcap.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <tuple>

namespace seatcap::metrics {

Counter counters[static_cast<std::size_t>(Counted::count)];

std::string render(const Health& h) {
  prometheus::Registry r;
  auto& starts = prometheus::BuildCounter()
                     .Name("seatcap_starts_total")
                     .Help(
                         "Start callbacks, by result: admitted (a new client took a place), "
                         "repeated (a present client started again), refused (403, the "
                         "stream was full).")
                     .Register(r);
  starts.Add({{"result", "admitted"}})
      .Increment(static_cast<double>(total(Counted::startAdmitted)));
  starts.Add({{"result", "repeated"}})
      .Increment(static_cast<double>(total(Counted::startRepeated)));
  starts.Add({{"result", "refused"}}).Increment(static_cast<double>(total(Counted::startRefused)));
  prometheus::BuildCounter()
      .Name("seatcap_stops_total")
      .Help("Stop callbacks with a valid body, whether or not the client was present.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(total(Counted::stop)));
  prometheus::BuildCounter()
      .Name("seatcap_bad_requests_total")
      .Help("Callbacks answered 400 because their body is not a hook request.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(total(Counted::badRequest)));
  auto counter = [&r](const char* name, const char* help, Counted c) {
    prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({}).Increment(
        static_cast<double>(total(c)));
  };
  counter("seatcap_fail_open_admissions_total",
          "Starts admitted unrecorded because the store could not be reached "
          "(redis_fail_open: true).",
          Counted::failOpen);
  counter("seatcap_unavailable_replies_total",
          "Starts answered 503 because the store could not be reached (redis_fail_open: false).",
          Counted::unavailable);
  counter("seatcap_srs_adopted_clients_total",
          "Clients an SRS listing showed that the table did not hold, put back into it.",
          Counted::adopted);
  counter("seatcap_srs_dropped_clients_total",
          "Clients removed because two listings of their SRS in a row missed them.",
          Counted::dropped);
  prometheus::BuildCounter()
      .Name("seatcap_log_lines_dropped_total")
      .Help("Log lines dropped because standard error did not keep up and the queue was full.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(droppedLines()));
  counter("seatcap_srs_kicked_clients_total",
          "Players ended through SRS's API because their stream was over its cap.",
          Counted::kicked);
  auto gauge = [&r](const char* name, const char* help, double value) {
    prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({}).Set(value);
  };
  auto connections = platform::http::connectionFigures();
  gauge("seatcap_http_connections_open", "Connections to the hook port open now.",
        static_cast<double>(connections.open));
  prometheus::BuildCounter()
      .Name("seatcap_http_connections_refused_total")
      .Help("Connections closed as soon as they were accepted: max_connections were open.")
      .Register(r)
      .Add({})
      .Increment(static_cast<double>(connections.refused));
  gauge("seatcap_clients", "Clients present on all streams.", static_cast<double>(h.clients));
  gauge("seatcap_streams", "Streams with at least one client present.",
        static_cast<double>(h.streams));
  gauge("seatcap_max_clients_per_stream", "The cap of distinct clients per stream.",
        static_cast<double>(h.cap));
  gauge("seatcap_streams_over_cap", "Streams with more clients present than the cap.",
        static_cast<double>(h.overCap));
  if (!h.busiest.empty()) {
    auto& clients = prometheus::BuildGauge()
                        .Name("seatcap_stream_clients")
                        .Help(
                            "Clients present on the stream; the busiest streams only "
                            "(metrics_streams).")
                        .Register(r);
    auto& caps = prometheus::BuildGauge()
                     .Name("seatcap_stream_cap")
                     .Help("The cap of the stream, beside seatcap_stream_clients.")
                     .Register(r);
    for (const auto& [stream, n] : h.busiest) {
      clients.Add({{"stream", stream}}).Set(static_cast<double>(n));
      caps.Add({{"stream", stream}}).Set(static_cast<double>(h.cap));
    }
  }
  auto& hookRefusals = prometheus::BuildCounter()
                           .Name("seatcap_hook_refusals_total")
                           .Help(
                               "Callbacks answered 403 forbidden for want of the hook token, "
                               "by reason: missing, wrong.")
                           .Register(r);
  hookRefusals.Add({{"reason", "missing"}})
      .Increment(static_cast<double>(total(Counted::refusedNoToken)));
  hookRefusals.Add({{"reason", "wrong"}})
      .Increment(static_cast<double>(total(Counted::refusedWrongToken)));
  gauge("seatcap_store_up",
        "1 while the admission store can be reached (always for the in-memory table), else 0.",
        h.storeUp ? 1 : 0);
  if (!h.srs.empty()) {
    auto& up = prometheus::BuildGauge()
                   .Name("seatcap_srs_api_up")
                   .Help("1 when the last listing of this SRS server's API was good, else 0.")
                   .Register(r);
    auto& age = prometheus::BuildGauge()
                    .Name("seatcap_srs_last_listing_age_seconds")
                    .Help(
                        "Seconds since the last good listing of this SRS server; "
                        "absent before the first.")
                    .Register(r);
    for (const auto& s : h.srs) {
      up.Add({{"server", s.base}}).Set(s.up ? 1 : 0);
      if (s.lastGood)
        age.Add({{"server", s.base}})
            .Set(std::chrono::duration<double>(h.now - *s.lastGood).count());
    }
  }
  if (h.primary) {
    // The address as a label: a failover shows as a new series, which is
    // what an alert on a move looks for.
    if (!h.primary->address.empty())
      prometheus::BuildGauge()
          .Name("seatcap_redis_primary_info")
          .Help("The Redis primary that the sentinels named and seatcap uses, as a label.")
          .Register(r)
          .Add({{"address", h.primary->address}})
          .Set(1);
    prometheus::BuildCounter()
        .Name("seatcap_redis_primary_changes_total")
        .Help("Times seatcap moved to another Redis primary after the first.")
        .Register(r)
        .Add({})
        .Increment(static_cast<double>(h.primary->moves));
  }
  return platform::exposition::serialize(r);
}

void MetricsHandler(const platform::http::Request& req, platform::http::Response& res) {
  platform::exposition::serve(req, res, [] {
    Health h;
    h.cap = maxClients();
    auto counts = streamCounts(
        static_cast<std::size_t>(std::max<std::int64_t>(0, settings()->MetricsStreams)), h.cap);
    h.clients = counts.clients;
    h.streams = counts.streams;
    h.overCap = counts.overCap;
    h.busiest = std::move(counts.busiest);
    h.storeUp = storeUp();
    h.srs = srsStates();
    if (auto p = redisPrimary()) h.primary = Primary{p->address, p->moves};
    h.now = std::chrono::steady_clock::now();
    return render(h);
  });
}

}  // namespace seatcap::metrics
