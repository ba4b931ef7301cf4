// Cost of one reconciliation pass apart from the kills and starts: parsing a
// process listing and matching the pushes it holds with the desired streams.
// The pass must grow linearly: twice the streams and pushes, twice the time.

#include "sync/ffmpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace tavro::sync;

namespace {

struct Fixture {
  std::string listing;
  std::vector<StreamInfo> streams;
};

// n streams and n running pushes: 90% current, 10% of an older version
// (killed and restarted by the pass), plus n unrelated processes.
Fixture make(int n) {
  Fixture f;
  f.listing = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
  for (int i = 0; i < n; ++i) {
    StreamInfo s;
    s.ID = i;
    s.Status = 1;
    s.UpdateTime = 1700000000 + i;
    s.Name = fmt::format("stream {}", i);
    s.StationURL = fmt::format("rtmp://10.0.{}.{}:1935/live/s{}", i / 250, i % 250, i);
    s.Source = fmt::format("rtmp://origin.example/live/in{}", i);
    std::int64_t running = i % 10 == 0 ? s.UpdateTime - 1 : s.UpdateTime;
    f.listing += fmt::format(
        "root     {:7}  3.1  0.4 812345 65432 ?        Sl   10:00   1:23 /opt/tavro/ffmpeg_live "
        "-re -rw_timeout 20000000 -fflags +discardcorrupt -analyzeduration 5000000 -probesize "
        "5000000 -i {} -c copy -flvflags no_duration_filesize -f flv "
        "{}?sign=0123456789abcdef0123456789abcdef&t=1700086400&sync_version={}\n",
        100000 + i, s.Source, s.StationURL, running);
    f.listing += fmt::format(
        "root     {:7}  0.0  0.0   5000  1200 ?        S    10:00   0:00 tail -F "
        "/opt/tavro/logs/{}_stream_{}.log\n",
        200000 + i, i, i);
    f.streams.push_back(std::move(s));
  }
  return f;
}

// One pass, in microseconds.
double onePass(const Fixture& f, std::size_t& kills, std::size_t& starts) {
  auto t0 = std::chrono::steady_clock::now();
  auto pushes = parsePushListing(f.listing);
  auto plan = planSync(pushes, f.streams);
  auto t1 = std::chrono::steady_clock::now();
  kills = plan.kill.size();
  starts = plan.start.size();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = 201;
  auto small = make(1000);
  auto large = make(2000);
  std::size_t k1, s1, k2, s2;
  for (int i = 0; i < 20; ++i) {  // warm-up
    onePass(small, k1, s1);
    onePass(large, k2, s2);
  }
  // Interleaved, so that a busy moment of the machine hits both sizes alike.
  std::vector<double> small1, large2;
  for (int r = 0; r < rounds; ++r) {
    small1.push_back(onePass(small, k1, s1));
    large2.push_back(onePass(large, k2, s2));
  }
  double t1 = median(small1);
  double t2 = median(large2);
  std::printf(
      "reconciliation pass (listing parsed and matched, no process started), median of %d\n",
      rounds);
  std::printf("  1000 streams / 1000 pushes: %9.1f us  (kill %zu, start %zu)\n", t1, k1, s1);
  std::printf("  2000 streams / 2000 pushes: %9.1f us  (kill %zu, start %zu)\n", t2, k2, s2);
  std::printf("  ratio 2000/1000: %.2f (linear: about 2)\n", t2 / t1);
  return 0;
}
