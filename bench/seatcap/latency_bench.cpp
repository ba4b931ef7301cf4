// Start-callback latency against the number of present clients: the handler
// as the server calls it (body decoding, keys, lock, expiry pass, log line,
// reply), timed one call at a time.
//
// Each table holds N present clients on streams of 4. Measured calls mix the
// two kinds a live table sees: a repeat of a random present client, and the
// admission of a new client on a fresh stream (stopped again, untimed, so N
// stays put).

#include "seatcap.hpp"
#include "settings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace http = platform::http;

// `viewer`: the player's query names one, as "?token=<viewer>".
http::Request makeRequest(const char* path, const std::string& stream, const std::string& client,
                          const std::string& viewer = "") {
  http::Request req{http::bhttp::verb::post, path, 11};
  std::string& body = req.body();
  body.append(
      R"({"server_id":"vid-393hj59","service_id":"674q46v8","action":"on_play","client_id":")");
  body.append(client);
  body.append(R"(","ip":"127.0.0.1","vhost":"__defaultVhost__","app":"live","stream":")");
  body.append(stream);
  body.append(R"(","tcUrl":"rtmp://127.0.0.1:1935/live","param":")");
  if (!viewer.empty()) body.append("?token=").append(viewer).append("&user=1");
  body.append(R"(","pageUrl":"",)");
  body.append(R"("stream_url":"/live/demo","stream_id":"vid-9f4037k"})");
  return req;
}

std::string numbered(const char* prefix, std::size_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

struct Figures {
  double p50, p99;
  double repeatsPerSecond;  // repeat starts back to back
};

// With `queries` the players' queries name a viewer, every two clients one;
// with `viewers` token_param reads it too (max_clients_per_token: 2), so each
// start is judged by both caps.
Figures measure(std::size_t present, std::size_t samples, bool viewers = false,
                bool queries = false) {
  constexpr std::size_t kPerStream = 4;
  seatcap::resetForTest(static_cast<std::int64_t>(kPerStream));
  if (viewers) {
    seatcap::Settings s = *seatcap::settings();
    s.TokenParam = "token";
    s.MaxClientsPerToken = 2;
    seatcap::setSettings(s);
  }
  auto viewerOf = [&](std::size_t i) {
    return viewers || queries ? numbered("viewer-", i / 2) : "";
  };
  http::Response res;
  for (std::size_t i = 0; i < present; ++i) {
    auto req = makeRequest("/api/v1/on_start", numbered("s", i / kPerStream), numbered("c", i),
                           viewerOf(i));
    seatcap::onStartHandler(req, res);
  }
  std::mt19937 rng(42);
  std::vector<http::Request> repeats, admits, stops;
  for (std::size_t i = 0; i < samples; ++i) {
    std::size_t pick = rng() % present;
    repeats.push_back(makeRequest("/api/v1/on_start", numbered("s", pick / kPerStream),
                                  numbered("c", pick), viewerOf(pick)));
    admits.push_back(
        makeRequest("/api/v1/on_start", numbered("new", i), "n", viewerOf(present + 2 * i)));
    stops.push_back(makeRequest("/api/v1/on_stop", numbered("new", i), "n"));
  }
  std::vector<double> micros;
  micros.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    for (const http::Request* req : {&repeats[i], &admits[i]}) {
      http::Response r;
      auto t0 = Clock::now();
      seatcap::onStartHandler(*req, r);
      auto t1 = Clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    http::Response r;
    seatcap::onStopHandler(stops[i], r);
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  // The common call of a live table, back to back: how flat the table stays
  // as it grows shows here without the clock reads around each call.
  auto t0 = Clock::now();
  for (const auto& req : repeats) {
    http::Response r;
    seatcap::onStartHandler(req, r);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {at(0.50), at(0.99), static_cast<double>(repeats.size()) / seconds};
}

// The table lock held by one presence refresh in which SRS lists `players`
// present viewers (renewed, as on every tick after the first adopted them).
double presenceLockMillis(std::size_t players) {
  seatcap::resetForTest(4);
  seatcap::PresenceUpdate u;
  for (std::size_t i = 0; i < players; ++i)
    u.listed.push_back({numbered("v/live/s", i / 4), numbered("c", i)});
  auto now = Clock::now();
  seatcap::memoryStore().refresh(u, now);
  std::vector<double> ms;
  for (int i = 1; i <= 5; ++i) {
    auto r = seatcap::memoryStore().refresh(u, now + std::chrono::seconds(5 * i));
    ms.push_back(std::chrono::duration<double, std::milli>(r.lockHeld).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  // The writer thread takes the lines, as in the service.
  if (auto err = seatcap::startLog(); !err.empty()) {
    std::fprintf(stderr, "log not started: %s\n", err.c_str());
    return 1;
  }
  const std::size_t sizes[] = {1000, 10000, 100000};
  const std::size_t samples = 10000;
  const int passes = 5;
  measure(1000, 2000);  // warm up allocator and caches
  // Sizes take turns within each pass and each figure is the median over the
  // passes, so that load from elsewhere on the machine hits all sizes alike.
  std::vector<std::vector<Figures>> runs(std::size(sizes));
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      runs[i].push_back(measure(sizes[i], samples));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "start-callback latency: %zu timed starts per size and pass (half repeats, half "
      "admissions), median of %d passes\n",
      samples * 2, passes);
  std::printf("%10s %10s %10s %14s\n", "present", "p50 us", "p99 us", "repeats/s");
  std::vector<double> p99s, rates;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<double> p50, p99, rate;
    for (const auto& f : runs[i]) {
      p50.push_back(f.p50);
      p99.push_back(f.p99);
      rate.push_back(f.repeatsPerSecond);
    }
    p99s.push_back(median(p99));
    rates.push_back(median(rate));
    std::printf("%10zu %10.2f %10.2f %14.0f\n", sizes[i], median(p50), p99s.back(), rates.back());
  }
  double ratio = p99s.back() / p99s.front();
  std::printf("p99 ratio 100000/1000: %.2f (goal <= 1.5) %s\n", ratio,
              ratio <= 1.5 ? "MET" : "NOT MET");
  double flat = rates[2] / rates[1];
  std::printf("repeat starts 100000/10000: %.2f (goal >= 0.90) %s\n", flat,
              flat >= 0.9 ? "MET" : "NOT MET");
  // The viewer's cap beside the stream's, at the largest size, for the same
  // callbacks (their queries naming viewers) with and without token_param:
  // each figure the median of passes that alternate.
  std::vector<double> plainRate, viewerRate, plainP50, viewerP50;
  for (int pass = 0; pass < passes; ++pass) {
    Figures plain = measure(sizes[2], samples, false, true),
            viewer = measure(sizes[2], samples, true);
    plainRate.push_back(plain.repeatsPerSecond);
    viewerRate.push_back(viewer.repeatsPerSecond);
    plainP50.push_back(plain.p50);
    viewerP50.push_back(viewer.p50);
  }
  double withViewers = median(viewerRate) / median(plainRate);
  double p50Ratio = median(plainP50) / median(viewerP50);
  std::printf(
      "token_param set, %zu present: repeat starts %.2f, p50 speed %.2f of the figures "
      "without it (goal >= 0.90) %s\n",
      sizes[2], withViewers, p50Ratio, withViewers >= 0.9 && p50Ratio >= 0.9 ? "MET" : "NOT MET");
  double presence = presenceLockMillis(10000);
  std::printf(
      "presence refresh of 10000 listed players: %.2f ms of mu time per tick "
      "(goal < 50 ms) %s\n",
      presence, presence < 50 ? "MET" : "NOT MET");
  return 0;
}
