// GET /metrics with 1,000 monitored streams (BENCH_STREAMS overrides): the
// exposition built in process, and the whole request over loopback HTTP
// through the agent's own server. Prints the median and the worst of the
// runs against the 50 ms goal.

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "report/metrics.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/monitor/types.hpp"
#include "tool/tally.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

template <class Fn>
std::vector<double> timed(int runs, Fn&& fn) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    out.push_back(ms(Clock::now() - t0));
  }
  // Ascending order is what lets printTimes take the median by index and the worst from the back.
  std::sort(out.begin(), out.end());
  return out;
}

void printTimes(const char* what, int streams, const std::vector<double>& t) {
  // Needs a sorted, non-empty list; for 50 runs this is index 25, the upper of the two middle
  // values.
  double median = t[t.size() / 2];
  // The verdict rests on the slowest run, so one run of 50 ms or more gives NOT MET whatever the
  // median.
  std::printf("%-34s %5d streams: median %6.2f ms, worst %6.2f ms (goal < 50 ms: %s)\n", what,
              streams, median, t.back(), t.back() < 50 ? "MET" : "NOT MET");
}

}  // namespace

int main() {
  using namespace tavro;
  int streams = std::getenv("BENCH_STREAMS") ? std::atoi(std::getenv("BENCH_STREAMS")) : 1000;
  for (int i = 0; i < streams; ++i) {
    sync::streamMonitor m;
    m.stream.ID = 100000 + i;
    m.stream.Status = 1;
    m.stream.Name = "频道 " + std::to_string(i) + " \"live\"";
    m.stream.StationURL =
        "rtmp://station-" + std::to_string(i % 7) + ".example:1935/live/s" + std::to_string(i);
    m.startMonitorTime = 1700000000 - i;
    // The fields vary with the index: stream 20 gets status 4, no errors and 25.00 fps, stream 23
    // status 1, 3 errors and 25.03 fps.
    m.status = i % 10 == 0 ? 4 : 1;
    m.errCount = i % 10;
    m.lastFps = 25 + (i % 5) * 0.01;
    m.lastSpeed = 1.0;
    sync::addMonitorForTest(m);
  }
  tool::tally::setPushesRunning(streams);

  // This untimed call gives the size printed at the end and runs the builder once before the clock
  // starts.
  std::size_t bytes = report::RenderMetrics().size();
  printTimes("exposition built in process", streams, timed(50, [] { report::RenderMetrics(); }));

  platform::http::Server server(platform::http::ServerOptions{.threads = 2});
  server.handle("/metrics", report::MetricsHandler);
  // Port 0 lets the system pick a free port, so the URL can be built only after listen succeeds.
  if (auto err = server.listen("127.0.0.1:0"); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::thread serving([&] { server.serve(); });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/metrics";
  platform::http::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  bool ok = true;
  // After a failed scrape the short circuit skips the remaining requests, leaving near-zero times;
  // hence ok is checked before these figures are printed.
  auto t = timed(50, [&] { ok = ok && platform::http::get(url, options).status == 200; });
  // Stop and join come before the check of ok, since returning with a joinable thread would call
  // std::terminate.
  server.stop();
  serving.join();
  if (!ok) {
    std::fprintf(stderr, "a scrape failed\n");
    return 1;
  }
  printTimes("GET /metrics over loopback HTTP", streams, t);
  std::printf("(%zu bytes a scrape, 50 runs each)\n", bytes);
}
