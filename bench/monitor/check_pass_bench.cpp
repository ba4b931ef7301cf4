// Cost of the health-check pass, which holds the monitor table's lock: 300
// monitors, each with a minute of progress lines (two a second), all due at
// once (the worst pass) and one in six due (the usual pass at 1 s).

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "tool/logger.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace tavro::sync;

namespace {

constexpr int kStreams = 300;
std::int64_t gNow = 1700000000;

void fill(int due) {
  resetMonitorsForTest();
  for (int i = 0; i < kStreams; ++i) {
    streamMonitor m;
    m.stream.ID = i;
    m.stream.Status = 1;
    m.stream.Name = fmt::format("stream {}", i);
    m.stream.StationURL = fmt::format("rtmp://127.0.0.1:1/live/bench{}", i);
    m.startMonitorTime = gNow - 3600;
    m.status = 1;
    m.streamingTime = gNow - 6;
    m.lastCheckTime = i < due ? gNow - 6 : gNow - 1;
    for (int k = 0; k < 120; ++k)
      m.lines.push_back({gNow - 60 + k / 2,
                         fmt::format("frame={:5} fps= 25 q=-1.0 size=  {}kB time=00:00:{:02}.00 "
                                     "bitrate= 167.8kbits/s speed=1.00x",
                                     k * 12, k * 20, k / 2)});
    addMonitorForTest(m);
  }
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The pass's own processor time and its wall time (which a busy machine
// stretches with other processes' turns).
std::pair<double, double> passMs(int due) {
  fill(due);
  double c0 = threadCpuMs();
  auto t0 = std::chrono::steady_clock::now();
  checkStream();
  double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {threadCpuMs() - c0, wall};
}

}  // namespace

int main() {
  // The agent's level 2 writes every rule's line; the bench keeps them,
  // written to a file as in production.
  // A folder of its own: rotation archives and sweeps the log's folder.
  char dir[] = "/tmp/check-pass-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  tavro::tool::ConfigLog(std::string(dir) + "/tavro.log", 2);
  tavro::tool::setStdoutSinkForTest([](std::string_view) {});
  platform::clock::setUnixNowForTest([] { return gNow; });
  platform::clock::setSteadyNowForTest(
      [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(gNow)); });
  for (auto [label, due] : {std::pair{"all 300 due", kStreams}, {"50 due (usual)", kStreams / 6}}) {
    std::vector<double> cpu, wall;
    for (int rep = 0; rep < 20; ++rep) {
      auto [c, w] = passMs(due);
      cpu.push_back(c);
      wall.push_back(w);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    std::printf(
        "check pass, %-15s processor time median %.2f ms, longest %.2f ms (goal < 20 ms); "
        "wall median %.2f ms, longest %.2f ms\n",
        label, cpu[cpu.size() / 2], cpu.back(), wall[wall.size() / 2], wall.back());
  }
  tavro::tool::waitArchivesForTest();
  std::filesystem::remove_all(dir);
  return 0;
}
