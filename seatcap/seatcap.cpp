#include "seatcap.hpp"

#include "config.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "metrics.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/threads.hpp"
#include "redis_store.hpp"
#include "srs_presence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace seatcap {
namespace {

namespace http = platform::http;

constexpr unsigned kRedisThreadsPerCore = 4;

void writeBadRequest(http::Response& res) {
  metrics::note(metrics::Counted::badRequest);
  http::writeError(res, http::bhttp::status::bad_request, "bad request");
}

// The store in force and the SRS servers that keep viewers present; set
// before serving and never replaced while requests run.
std::atomic<AdmissionStore*> activeStore{&memoryStore()};
std::unique_ptr<AdmissionStore>& sharedStore = *new std::unique_ptr<AdmissionStore>;
std::unique_ptr<SrsPresence>& srsPresence = *new std::unique_ptr<SrsPresence>;
std::mutex& tickMu = *new std::mutex;  // one tick at a time: the presence keeps state

constexpr std::chrono::seconds kFirstPrimaryWait{2};

Seat seatOf(const HookRequest& hook, bool mergeHls) {
  if (!mergeHls) return {streamKey(hook), hook.ClientID};
  HookRequest merged = hook;
  merged.Stream = std::string(mergedStreamName(hook.Stream, true));
  return {streamKey(merged), hook.ClientID};
}

}  // namespace

void writeOK(http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "application/json");
  res.body().assign(R"({"code":0,"msg":"ok"})");
}

void onStartHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  Seat seat = seatOf(hook, settings().MergeHlsStreams);
  SteadyTime now = platform::clock::steadyNow();
  StartResult r = activeStore.load(std::memory_order_acquire)->start(seat, maxClients(), now);
  switch (r.verdict) {
    case Verdict::Admitted:
      metrics::note(metrics::Counted::startAdmitted);
      return writeOK(res);
    case Verdict::Repeated:
      metrics::note(metrics::Counted::startRepeated);
      return writeOK(res);
    case Verdict::Refused:
      metrics::note(metrics::Counted::startRefused);
      return http::writeError(res, http::bhttp::status::forbidden, "too many clients");
    case Verdict::Unavailable:
      // Fail-open keeps viewers watching while the shared store is down.
      if (settings().RedisFailOpen) {
        metrics::note(metrics::Counted::failOpen);
        return writeOK(res);
      }
      metrics::note(metrics::Counted::unavailable);
      return http::writeError(res, http::bhttp::status::service_unavailable, "store unavailable");
  }
}

void onStopHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  metrics::note(metrics::Counted::stop);
  activeStore.load(std::memory_order_acquire)->stop(seatOf(hook, settings().MergeHlsStreams));
  writeOK(res);
}

std::pair<std::size_t, std::size_t> presence() {
  return activeStore.load(std::memory_order_acquire)->presence();
}

void expireAt(SteadyTime now) {
  activeStore.load(std::memory_order_acquire)->expire(now);
}

void tick() {
  std::lock_guard lock(tickMu);
  AdmissionStore* store = activeStore.load(std::memory_order_acquire);
  if (srsPresence) {
    for (const auto& update : srsPresence->poll()) {
      RefreshResult r = store->refresh(update, platform::clock::steadyNow());
      metrics::note(metrics::Counted::adopted, r.adopted);
      metrics::note(metrics::Counted::dropped, r.removed);
      if (r.adopted > 0) logPrint(fmt::format("srs presence adopted {} clients", r.adopted));
    }
  }
  store->expire(platform::clock::steadyNow());
}

// Neither takes tickMu: a scrape must not wait for a listing. Both objects
// are set before serving and never replaced while requests run.
bool storeUp() {
  auto* redis = dynamic_cast<RedisStore*>(sharedStore.get());
  return !redis || redis->up();
}

std::optional<RedisStore::Primary> redisPrimary() {
  auto* redis = dynamic_cast<RedisStore*>(sharedStore.get());
  return redis ? redis->primary() : std::nullopt;
}

std::vector<SrsServerState> srsStates() {
  return srsPresence ? srsPresence->states() : std::vector<SrsServerState>{};
}

void applySettings(const Settings& s) {
  std::lock_guard lock(tickMu);
  setSettings(s);
  AdmissionStore* store = &memoryStore();
  sharedStore.reset();
  if (!s.Redis.empty()) {
    RedisOptions o;
    parseRedisTarget(s.Redis, o.address);
    o.sentinelPassword = s.RedisSentinelPassword;
    o.prefix = s.RedisPrefix;
    o.log = [](std::string_view message) {
      // Decisions go out through the writer thread, as the table's do.
      std::string line = beginLine();
      line.append(message);
      queueLine(line);
      writeQueued();
    };
    auto redis = std::make_unique<RedisStore>(std::move(o));
    // The first callbacks find the primary known; a start without sentinels
    // that answer goes on and callbacks meet the unavailable path.
    redis->waitPrimary(kFirstPrimaryWait);
    sharedStore = std::move(redis);
    store = sharedStore.get();
  }
  activeStore.store(store, std::memory_order_release);
  srsPresence.reset();
  if (!s.SrsApi.empty())
    srsPresence = std::make_unique<SrsPresence>(s.SrsApi, s.MergeHlsStreams, logPrint);
}

void startExpiryTask() {
  bool started = platform::threads::startDetached([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += kExpiryPeriod;
      std::this_thread::sleep_until(next);
      tick();
    }
  });
  // Every start still runs the expiry pass; only idle streams wait longer.
  if (!started) logPrint("expiry task not started: out of threads");
}

void registerRoutes(http::Server& server) {
  server.handle("/api/v1/on_start", onStartHandler);
  server.handle("/api/v1/on_stop", onStopHandler);
  server.handle("/metrics", metrics::MetricsHandler);
}

int run() {
  // One descriptor per connected client: the default soft limit of 1,024
  // would refuse clients long before the machine runs short.
  std::string limitErr = platform::process::raiseDescriptorLimit();
  // hiredis writes with write(): a connection Redis has reset would end the
  // process with SIGPIPE instead of failing one command.
  std::signal(SIGPIPE, SIG_IGN);
  if (!loadConfig()) return 1;
  if (!limitErr.empty()) logPrint("raise open file limit failed: " + limitErr);
  applySettings(settings());
  // A callback waits for its Redis round trip on its server thread, so with
  // Redis more threads than cores keep the cores busy meanwhile.
  unsigned threads = 0;
  if (!settings().Redis.empty())
    threads = kRedisThreadsPerCore * std::max(2u, std::thread::hardware_concurrency());
  http::Server server(http::ServerOptions{.threads = threads, .errorLog = logPrint});
  registerRoutes(server);
  // A stop takes no new callback; the lines of those already answered are
  // written before the last one.
  std::atomic<const char*> stopSignal{nullptr};
  platform::signals::onStopSignal([&](const char* name) {
    stopSignal = name;
    server.stop();
  });
  logPrint(fmt::format("HTTP hook server listening on {}", settings().Listen));
  if (auto err = server.listen(settings().Listen); !err.empty()) {
    logPrint(err);
    return 1;
  }
  // After a restart the table is empty while SRS still serves its viewers:
  // one listing (bounded by its time-outs) puts them back before the first
  // callback is answered. Callbacks meanwhile wait in the listening queue.
  if (srsPresence) tick();
  startExpiryTask();
  std::string err = server.serve();
  if (err.empty() && stopSignal.load()) {
    logPrint(fmt::format("HTTP hook server stopped on {}", stopSignal.load()));
    return 0;
  }
  logPrint(err);
  return 1;
}

void resetForTest(std::int64_t cap) {
  applySettings({});
  clearMemoryStoreForTest();
  setMaxClientsForTest(cap);
}

}  // namespace seatcap
