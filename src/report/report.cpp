/*
 * Keeps one status report that two endless threads share: the sampler stores the load figures, and
 * the poster adds host and stream states, serialises the report and sends it to the portal. Both
 * pause five seconds after each pass, so a slow pass delays the next one. A failed post is not
 * repeated; the next pass sends the state of its own time.
 */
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

constexpr std::int64_t kPostTimeoutMs = 10000;

// Lives until exit, as the two threads that share it do.
statusReporter& agentReporter() {
  static statusReporter& r = *new statusReporter;
  return r;
}

}  // namespace

std::string serializeDeviceStatus(const deviceStatus& status) {
  return platform::json::encodeIndent(status, "", "  ");
}

statusReporter::statusReporter(deviceStatus start) : status_(std::move(start)) {}

// `fn` runs with mu_ held, and the mutex is not recursive: calling status(), figures() or update()
// from inside it would deadlock. Slow work belongs outside, as in sample(), where cpuStatus blocks
// for a second.
template <class Fn>
void statusReporter::update(Fn&& fn) {
  std::lock_guard lock(mu_);
  fn(status_);
}

void statusReporter::sample() {
  std::int64_t cpu = cpuStatus();
  update([&](deviceStatus& s) { s.Cpu = cpu; });
  std::int64_t disk = diskStatus();
  update([&](deviceStatus& s) { s.Disk = disk; });
  std::int64_t mem = memStatus();
  update([&](deviceStatus& s) { s.Mem = mem; });
  auto [inKBps, outKBps] = netBand();
  // Set under one lock, so a reader never pairs the receive rate of one pass with the transmit
  // rate of another. 1999 kB/s becomes 15992 / 1000 = 15 Mbit/s.
  update([&](deviceStatus& s) {
    s.NetIn = kBpsToMbps(inKBps);
    s.NetOut = kBpsToMbps(outKBps);
    netInKBps_ = inKBps;
    netOutKBps_ = outKBps;
  });
}

deviceStatus statusReporter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

nodeFigures statusReporter::figures() const {
  std::lock_guard lock(mu_);
  return {status_.Cpu, status_.Mem, status_.Disk, netInKBps_ * 1000, netOutKBps_ * 1000};
}

nodeFigures NodeFigures() {
  return agentReporter().figures();
}

void statusReporter::post() {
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
    // Serialised under the lock, so the sampler cannot change a figure halfway; the request runs
    // after it is released, and a slow portal holds up neither sampler nor scrape.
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
  auto& r = agentReporter();
  // Done before the threads start, so the first post already carries the version, which post()
  // does not set.
  r.update([&](deviceStatus& s) {
    s.Host = "tavro." + host;
    s.Version = std::string(config::GVersion);
  });
  tool::startThread("sampleDeviceStatus", [&r] {
    tool::GoNet();
    for (;;) {
      r.sample();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
  tool::startThread("postDeviceStatus", [&r] {
    for (;;) {
      r.post();
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });
}

}  // namespace tavro::report
