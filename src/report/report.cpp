#include "report/report.hpp"

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "tool/device.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"
#include "tool/task.hpp"
#include "tool/tool.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace tavro::report {
namespace {

struct Reporter {
  std::mutex mu;  // each write of a figure, and the whole serialisation
  deviceStatus mDeviceStatus;
  // The throughput of the same pass before it is cut to whole Mbit/s, for
  // the metrics, which show bytes.
  std::int64_t netInKBps = 0;
  std::int64_t netOutKBps = 0;
};

Reporter& reporter() {
  static Reporter& r = *new Reporter;
  return r;
}

template <class Fn>
void update(Fn&& fn) {
  auto& r = reporter();
  std::lock_guard lock(r.mu);
  fn(r.mDeviceStatus);
}

constexpr std::int64_t kPostTimeoutMs = 10000;

}  // namespace

std::string serializeDeviceStatus(const deviceStatus& status) {
  return platform::json::encodeIndent(status, "", "  ");
}

void sampleDeviceStatus() {
  std::int64_t cpu = cpuStatus();
  update([&](deviceStatus& s) { s.Cpu = cpu; });
  std::int64_t disk = diskStatus();
  update([&](deviceStatus& s) { s.Disk = disk; });
  std::int64_t mem = memStatus();
  update([&](deviceStatus& s) { s.Mem = mem; });
  auto [inKBps, outKBps] = netBand();
  update([&](deviceStatus& s) {
    s.NetIn = kBpsToMbps(inKBps);
    s.NetOut = kBpsToMbps(outKBps);
    reporter().netInKBps = inKBps;
    reporter().netOutKBps = outKBps;
  });
}

nodeFigures NodeFigures() {
  auto& r = reporter();
  std::lock_guard lock(r.mu);
  const deviceStatus& s = r.mDeviceStatus;
  return {s.Cpu, s.Mem, s.Disk, r.netInKBps * 1000, r.netOutKBps * 1000};
}

void postDeviceStatus() {
  auto streams = sync::GetStreamStatus();
  // Read per post, so that a reload of host or portalApi holds from the next one.
  const auto cfg = config::Current();
  std::string body;
  update([&](deviceStatus& s) {
    s.Host = "tavro." + cfg.Host;
    if (streams.empty())
      s.Streams.reset();
    else
      s.Streams = std::move(streams);
    body = serializeDeviceStatus(s);
  });
  // The configured address is used as written, a trailing "/" included.
  std::string url = cfg.PortalApi + "/api/node-status";
  auto [ok, resp] = tool::Post(url, body, kPostTimeoutMs);
  tool::tally::note(ok ? tool::tally::Event::statusReportOk
                       : tool::tally::Event::statusReportFailed);
  tool::II("####### REPORT DEVICE STATUS RESULT: ret={}, resp={}", ok,
           platform::logsafe::safe(resp));
}

void Init() {
  // Through Current(): a reload may already swap the settings.
  std::string host = config::Current().Host;
  update([&](deviceStatus& s) {
    s.Host = "tavro." + host;
    s.Version = std::string(config::GVersion);
  });
  tool::startThread("sampleDeviceStatus", [] {
    tool::GoNet();
    for (;;) {
      sampleDeviceStatus();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
  tool::startThread("postDeviceStatus", [] {
    for (;;) {
      postDeviceStatus();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
}

deviceStatus deviceStatusForTest() {
  auto& r = reporter();
  std::lock_guard lock(r.mu);
  return r.mDeviceStatus;
}

void setDeviceStatusForTest(deviceStatus status) {
  update([&](deviceStatus& s) { s = std::move(status); });
}

}  // namespace tavro::report
