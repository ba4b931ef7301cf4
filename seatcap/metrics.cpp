#include "metrics.hpp"

#include "platform/exposition.hpp"
#include "seatcap.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace seatcap::metrics {

Counter counters[static_cast<std::size_t>(Counted::count)];

std::string render(std::size_t clients, std::size_t streams, std::int64_t cap) {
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
  auto gauge = [&r](const char* name, const char* help, double value) {
    prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({}).Set(value);
  };
  gauge("seatcap_clients", "Clients present on all streams.", static_cast<double>(clients));
  gauge("seatcap_streams", "Streams with at least one client present.",
        static_cast<double>(streams));
  gauge("seatcap_max_clients_per_stream", "The cap of distinct clients per stream.",
        static_cast<double>(cap));
  return platform::exposition::serialize(r);
}

void MetricsHandler(const platform::http::Request& req, platform::http::Response& res) {
  platform::exposition::serve(req, res, [] {
    auto [clients, streams] = presence();
    return render(clients, streams, maxClients());
  });
}

}  // namespace seatcap::metrics
