/*
 * Keeps the process-wide event counters and turns them, with the state of the moment, into the
 * text a metrics scraper reads. Counting points add through note(); a scrape enters at
 * MetricsHandler, which gathers the gauges into a Health and hands it to render(). The counters,
 * the dropped log lines and the connection figures bypass Health: render() reads them itself. The
 * counters are loaded one by one, relaxed, so under load a scrape is not one consistent instant.
 */
#include "metrics.hpp"

#include "log.hpp"
#include "platform/exposition.hpp"
#include "seatcap.hpp"

#include <algorithm>
#include <tuple>

namespace seatcap::metrics {

// One slot per Counted value, sized by the trailing `count`. A new enumerator goes before `count`
// and gets its slot here, but a scrape shows it only once render() writes a series for it.
Counter counters[static_cast<std::size_t>(Counted::count)];

std::string render(const Health& h) {
  using platform::exposition::Text;
  constexpr auto kCounter = Text::Type::counter;
  constexpr auto kGauge = Text::Type::gauge;
  // Written straight from the counters, the counters' families first as
  // they always came; nothing is built per scrape but the text.
  Text t(4096 + 160 * h.busiest.size() + 128 * h.srs.size());
  // One buffer shared by all labelled series. The view that labelled() returns points into it and
  // holds only until the next call, so pass it to series() at once; two calls in one expression
  // would both see the second label.
  std::string labels;
  auto labelled = [&labels](std::string_view name, std::string_view value) -> std::string_view {
    labels.clear();
    Text::label(labels, name, value);
    return labels;
  };
  // Sample values are doubles, which hold a count exactly up to 2^53 (9007199254740992).
  auto count = [](Counted c) { return static_cast<double>(total(c)); };
  t.family("seatcap_starts_total",
           "Start callbacks, by result: admitted (a new client took a place), repeated (a present "
           "client started again), refused (403, the stream was full).",
           kCounter);
  t.series(labelled("result", "admitted"), count(Counted::startAdmitted));
  t.series(labelled("result", "repeated"), count(Counted::startRepeated));
  t.series(labelled("result", "refused"), count(Counted::startRefused));
  auto one = [&t](std::string_view name, std::string_view help, Text::Type type, double value) {
    t.family(name, help, type);
    t.series(value);
  };
  one("seatcap_stops_total",
      "Stop callbacks with a valid body, whether or not the client was present.", kCounter,
      count(Counted::stop));
  one("seatcap_bad_requests_total",
      "Callbacks answered 400 because their body is not a hook request.", kCounter,
      count(Counted::badRequest));
  one("seatcap_fail_open_admissions_total",
      "Starts admitted unrecorded because the store could not be reached (redis_fail_open: true).",
      kCounter, count(Counted::failOpen));
  one("seatcap_unavailable_replies_total",
      "Starts answered 503 because the store could not be reached (redis_fail_open: false).",
      kCounter, count(Counted::unavailable));
  one("seatcap_srs_adopted_clients_total",
      "Clients an SRS listing showed that the table did not hold, put back into it.", kCounter,
      count(Counted::adopted));
  one("seatcap_srs_dropped_clients_total",
      "Clients removed because two listings of their SRS in a row missed them.", kCounter,
      count(Counted::dropped));
  one("seatcap_log_lines_dropped_total",
      "Log lines dropped because standard error did not keep up and the queue was full.", kCounter,
      static_cast<double>(droppedLines()));
  one("seatcap_srs_kicked_clients_total",
      "Players ended through SRS's API because their stream was over its cap.", kCounter,
      count(Counted::kicked));
  one("seatcap_viewer_refusals_total",
      "Starts answered 403 because their viewer held max_clients_per_token sessions already "
      "(counted among the refused starts too).",
      kCounter, count(Counted::startRefusedByToken));
  one("seatcap_viewer_sessions_ended_total",
      "Sessions ended to make room for their viewer's newest (token_policy: end_oldest).", kCounter,
      count(Counted::viewerSessionEnded));
  // Read once, so the refused total here and the open gauge further down come from the same
  // reading.
  auto connections = platform::http::connectionFigures();
  one("seatcap_http_connections_refused_total",
      "Connections closed as soon as they were accepted: max_connections were open.", kCounter,
      static_cast<double>(connections.refused));
  t.family("seatcap_hook_refusals_total",
           "Callbacks answered 403 forbidden for want of the hook token, by reason: missing, "
           "wrong.",
           kCounter);
  t.series(labelled("reason", "missing"), count(Counted::refusedNoToken));
  t.series(labelled("reason", "wrong"), count(Counted::refusedWrongToken));
  // Without sentinels the family is left out rather than shown as 0, which would read as a primary
  // that has not moved.
  if (h.primary)
    one("seatcap_redis_primary_changes_total",
        "Times seatcap moved to another Redis primary after the first.", kCounter,
        static_cast<double>(h.primary->moves));
  // The gauges after the counters, as the families were always ordered.
  one("seatcap_http_connections_open", "Connections to the hook port open now.", kGauge,
      static_cast<double>(connections.open));
  one("seatcap_clients", "Clients present on all streams.", kGauge, static_cast<double>(h.clients));
  one("seatcap_streams", "Streams with at least one client present.", kGauge,
      static_cast<double>(h.streams));
  one("seatcap_max_clients_per_stream", "The cap of distinct clients per stream.", kGauge,
      static_cast<double>(h.cap));
  one("seatcap_streams_over_cap", "Streams with more clients present than the cap.", kGauge,
      static_cast<double>(h.overCap));
  // Absent means the figure does not apply; a present 0 means that no viewer is at the cap.
  if (h.viewersAtCap)
    one("seatcap_viewers_at_cap", "Viewers holding max_clients_per_token sessions now.", kGauge,
        static_cast<double>(*h.viewersAtCap));
  t.family("seatcap_stream_clients",
           "Clients present on the stream; the busiest streams only (metrics_streams).", kGauge);
  for (const auto& [stream, n] : h.busiest)
    t.series(labelled("stream", stream), static_cast<double>(n));
  // The cap is the same number for each stream, repeated under the same labels so that a query can
  // divide the two families: 45 clients under a cap of 50 give 0.9.
  t.family("seatcap_stream_cap", "The cap of the stream, beside seatcap_stream_clients.", kGauge);
  for (const auto& [stream, n] : h.busiest)
    t.series(labelled("stream", stream), static_cast<double>(h.cap));
  one("seatcap_store_up",
      "1 while the admission store can be reached (always for the in-memory table), else 0.",
      kGauge, h.storeUp ? 1 : 0);
  t.family("seatcap_srs_api_up",
           "1 when the last listing of this SRS server's API was good, else 0.", kGauge);
  for (const auto& s : h.srs) t.series(labelled("server", s.base), s.up ? 1 : 0);
  t.family("seatcap_srs_last_listing_age_seconds",
           "Seconds since the last good listing of this SRS server; absent before the first.",
           kGauge);
  // A server without a good listing yet gets no age series, though it still shows in
  // seatcap_srs_api_up.
  for (const auto& s : h.srs)
    if (s.lastGood)
      t.series(labelled("server", s.base),
               std::chrono::duration<double>(h.now - *s.lastGood).count());
  if (h.primary && !h.primary->address.empty()) {
    // The address as a label: a failover shows as a new series, which is
    // what an alert on a move looks for.
    t.family("seatcap_redis_primary_info",
             "The Redis primary that the sentinels named and seatcap uses, as a label.", kGauge);
    t.series(labelled("address", h.primary->address), 1);
  }
  return t.take();
}

void MetricsHandler(const platform::http::Request& req, platform::http::Response& res) {
  platform::exposition::serve(req, res, [] {
    Health h;
    // Read once and used both for counting the streams over the cap and for the cap gauges, so the
    // two agree within a scrape even if the setting changes meanwhile.
    h.cap = maxClients();
    // The clamp must come before the cast: a setting of -1 would otherwise turn into the largest
    // size_t and lift the limit on stream series.
    auto counts = streamCounts(
        static_cast<std::size_t>(std::max<std::int64_t>(0, settings()->MetricsStreams)), h.cap);
    h.clients = counts.clients;
    h.streams = counts.streams;
    h.overCap = counts.overCap;
    h.busiest = std::move(counts.busiest);
    h.storeUp = storeUp();
    h.viewersAtCap = viewersAtCap();
    h.srs = srsStates();
    if (auto p = redisPrimary()) h.primary = Primary{p->address, p->moves};
    // Taken after srsStates(), so that a listing completed while the figures were gathered does
    // not come out with a negative age. All servers' ages are measured from this one moment.
    h.now = std::chrono::steady_clock::now();
    return render(h);
  });
}

}  // namespace seatcap::metrics
