#include "seatcap.hpp"

#include "hook_token.hpp"

#include "config.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "metrics.hpp"
#include "platform/clock.hpp"
#include "platform/logsafe.hpp"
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
#include <vector>

namespace seatcap {
namespace {

namespace http = platform::http;

constexpr unsigned kRedisThreadsPerCore = 4;

void writeBadRequest(http::Response& res) {
  metrics::note(metrics::Counted::badRequest);
  http::writeError(res, http::bhttp::status::bad_request, "bad request");
}

// The store in force and the SRS servers that keep viewers present. Set
// before serving, and replaced under tickMu by a reload whose settings ask
// for others; callbacks and scrapes read them through the atomics without
// a lock, so what a reload replaces is kept, never freed.
std::atomic<AdmissionStore*> activeStore{&memoryStore()};
std::atomic<RedisStore*> activeRedis{nullptr};
std::atomic<SrsPresence*> activePresence{nullptr};
std::unique_ptr<RedisStore>& sharedStore = *new std::unique_ptr<RedisStore>;
std::unique_ptr<SrsPresence>& srsPresence = *new std::unique_ptr<SrsPresence>;
std::vector<std::unique_ptr<RedisStore>>& replacedStores =
    *new std::vector<std::unique_ptr<RedisStore>>;
std::vector<std::unique_ptr<SrsPresence>>& replacedPresences =
    *new std::vector<std::unique_ptr<SrsPresence>>;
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

// None takes tickMu: a scrape must not wait for a listing. A reload
// publishes new objects through the atomics and keeps the replaced ones, so
// what a scrape loaded stays valid.
bool storeUp() {
  auto* redis = activeRedis.load(std::memory_order_acquire);
  return !redis || redis->up();
}

std::optional<RedisStore::Primary> redisPrimary() {
  auto* redis = activeRedis.load(std::memory_order_acquire);
  return redis ? redis->primary() : std::nullopt;
}

std::vector<SrsServerState> srsStates() {
  auto* presence = activePresence.load(std::memory_order_acquire);
  return presence ? presence->states() : std::vector<SrsServerState>{};
}

namespace {

// Puts the store `s` asks for in force under tickMu: the in-memory table,
// kept as it is, or a new Redis store. The one replaced is freed before
// serving (`keepOld` false) and kept once callbacks may hold it.
void installStore(const Settings& s, bool keepOld) {
  std::unique_ptr<RedisStore> redis;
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
    redis = std::make_unique<RedisStore>(std::move(o));
    // The first callbacks find the primary known; a start without sentinels
    // that answer goes on and callbacks meet the unavailable path.
    redis->waitPrimary(kFirstPrimaryWait);
  }
  RedisStore* raw = redis.get();
  activeStore.store(raw ? static_cast<AdmissionStore*>(raw) : &memoryStore(),
                    std::memory_order_release);
  activeRedis.store(raw, std::memory_order_release);
  std::swap(sharedStore, redis);
  if (keepOld && redis) replacedStores.push_back(std::move(redis));
}

void installPresence(const Settings& s, bool keepOld) {
  std::unique_ptr<SrsPresence> presence;
  if (!s.SrsApi.empty())
    presence = std::make_unique<SrsPresence>(s.SrsApi, s.MergeHlsStreams, logPrint);
  activePresence.store(presence.get(), std::memory_order_release);
  std::swap(srsPresence, presence);
  if (keepOld && presence) replacedPresences.push_back(std::move(presence));
}

}  // namespace

void applySettings(const Settings& s) {
  std::lock_guard lock(tickMu);
  setSettings(s);
  installStore(s, false);
  installPresence(s, false);
}

void reload() {
  auto file = rereadConfig();
  if (!file) return;
  Settings next = std::move(file->settings);
  std::lock_guard lock(tickMu);
  const Settings& old = settings();
  std::string changed;
  auto note = [&](bool differs, std::string_view key) {
    if (differs) changed += fmt::format("{}{}", changed.empty() ? "" : ", ", key);
  };
  note(file->cap != maxClients(), "max_clients_per_stream");
  note(next.SrsApi != old.SrsApi, "srs_api");
  note(next.Redis != old.Redis, "redis");
  note(next.RedisPrefix != old.RedisPrefix, "redis_prefix");
  note(next.RedisFailOpen != old.RedisFailOpen, "redis_fail_open");
  note(next.MergeHlsStreams != old.MergeHlsStreams, "merge_hls_streams");
  note(next.HookToken != old.HookToken, "hook_token");
  // The socket is bound once; moving it would drop the callbacks under way.
  std::string kept;
  if (next.Listen != old.Listen) {
    kept = fmt::format("; listen stays {} until a restart", platform::logsafe::safe(old.Listen));
    next.Listen = old.Listen;
  }
  bool newStore = next.Redis != old.Redis || next.RedisPrefix != old.RedisPrefix;
  bool newPresence = next.SrsApi != old.SrsApi || next.MergeHlsStreams != old.MergeHlsStreams;
  // The table keeps everyone admitted: a lower cap refuses newcomers until
  // the stream is below it, and drops no one.
  setMaxClients(file->cap);
  setSettings(next);  // `old` stays readable: replaced settings are kept
  if (newStore) installStore(next, true);
  if (newPresence) installPresence(next, true);
  logPrint(fmt::format("config reloaded: max_clients_per_stream={}, changed: [{}]{}", file->cap,
                       changed, kept));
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
  server.handle("/api/v1/on_start", requireHookToken(onStartHandler));
  server.handle("/api/v1/on_stop", requireHookToken(onStopHandler));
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
  // A reload waits for a listing under way, never for a callback.
  if (!platform::signals::onReloadSignal(reload)) logPrint("reload on SIGHUP not available");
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
