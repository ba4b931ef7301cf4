#include "seatcap.hpp"

#include "hook_token.hpp"

#include "config.hpp"
#include "log.hpp"
#include "memory_store.hpp"
#include "metrics.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/logsafe.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/threads.hpp"
#include "redis_store.hpp"
#include "shared_slot.hpp"
#include "srs_presence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
// before serving and replaced under tickMu by a reload whose settings ask
// for others. Callbacks and scrapes take their own reference, so a replaced
// Redis store (its sentinel thread and its connections) ends with the last
// callback that still uses it.
std::shared_ptr<AdmissionStore> memoryShared() {
  return {std::shared_ptr<void>(), &memoryStore()};  // lives for the process
}
SharedSlot<AdmissionStore>& activeStore = *new SharedSlot<AdmissionStore>(memoryShared());
SharedSlot<SrsPresence>& activePresence = *new SharedSlot<SrsPresence>;
std::mutex& tickMu = *new std::mutex;  // one tick at a time: the presence keeps state

std::shared_ptr<RedisStore> activeRedis() {
  return std::dynamic_pointer_cast<RedisStore>(activeStore.load(std::memory_order_acquire));
}

constexpr std::chrono::seconds kFirstPrimaryWait{2};

// Clients refused in the last minute, never adopted from a listing: SRS
// keeps a refused HLS session listed for about 25 s, and lists a player
// before its hook is answered. Bounded: past the bound the oldest go first.
class RecentRefusals {
 public:
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr std::size_t kMax = 10000;

  void note(std::string key, SteadyTime now) {
    std::lock_guard lock(mu_);
    trim(now);
    if (order_.size() == kMax) {
      drop(order_.front());
      order_.pop_front();
    }
    auto [it, fresh] = at_.try_emplace(std::move(key), now);
    it->second = now;
    order_.push_back({it->first, now});
    size_.store(at_.size(), std::memory_order_relaxed);
  }
  // An admission ends a refusal; most callbacks find none to end.
  void forget(const std::string& key) {
    if (size_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    at_.erase(key);
    size_.store(at_.size(), std::memory_order_relaxed);
  }
  bool contains(const std::string& key, SteadyTime now) {
    if (size_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mu_);
    trim(now);
    auto it = at_.find(key);
    return it != at_.end();
  }
  void clear() {
    std::lock_guard lock(mu_);
    at_.clear();
    order_.clear();
    size_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    SteadyTime at;
  };
  // Removes the key only when this entry is its latest refusal.
  void drop(const Entry& e) {
    if (auto it = at_.find(e.key); it != at_.end() && it->second == e.at) at_.erase(it);
  }
  void trim(SteadyTime now) {
    while (!order_.empty() && now - order_.front().at > kKeep) {
      drop(order_.front());
      order_.pop_front();
    }
    size_.store(at_.size(), std::memory_order_relaxed);
  }
  std::mutex mu_;
  std::unordered_map<std::string, SteadyTime> at_;
  std::deque<Entry> order_;
  std::atomic<std::size_t> size_{0};
};

RecentRefusals& refusals = *new RecentRefusals;

// The run of each SRS server as its hooks last named it; a hook naming a
// new one means SRS restarted and ended the players it had.
std::mutex& servicesMu = *new std::mutex;
std::unordered_map<std::string, std::string>& services =
    *new std::unordered_map<std::string, std::string>;

void noteService(const HookRequest& hook);
void relistAfterLoss();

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
  noteService(hook);
  Seat seat = seatOf(hook, settings().MergeHlsStreams);
  SteadyTime now = platform::clock::steadyNow();
  StartResult r = activeStore.load(std::memory_order_acquire)->start(seat, maxClients(), now);
  if (r.lost) {
    // As at start: SRS's viewers are counted again before anyone is judged.
    relistAfterLoss();
    r = activeStore.load(std::memory_order_acquire)->start(seat, maxClients(), now);
  }
  switch (r.verdict) {
    case Verdict::Admitted:
      metrics::note(metrics::Counted::startAdmitted);
      refusals.forget(makeCidKey(seat.stream, seat.client));
      return writeOK(res);
    case Verdict::Repeated:
      metrics::note(metrics::Counted::startRepeated);
      return writeOK(res);
    case Verdict::Refused:
      metrics::note(metrics::Counted::startRefused);
      refusals.note(makeCidKey(seat.stream, seat.client), now);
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

namespace {

// Ends a player on its SRS server; "" or why not.
std::string endClient(const std::string& server, const std::string& client) {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(2000);
  o.followRedirects = false;
  o.maxBody = 64u << 10;
  auto r = platform::http::del(server + "/api/v1/clients/" + client, o);
  if (!r.error.empty()) return r.error;
  if (r.status != 200) return fmt::format("status {}", r.status);
  return "";
}

void applyUpdate(AdmissionStore& store, PresenceUpdate& update, std::int64_t cap, bool kick) {
  SteadyTime now = platform::clock::steadyNow();
  // A client refused within the last minute is not adopted, however SRS
  // lists it.
  if (!update.renewOnly) {
    std::vector<Seat> listed;
    std::vector<double> alive;
    bool withAlive = update.alive.size() == update.listed.size();
    for (std::size_t i = 0; i < update.listed.size(); ++i) {
      if (refusals.contains(makeCidKey(update.listed[i].stream, update.listed[i].client), now))
        continue;
      listed.push_back(std::move(update.listed[i]));
      if (withAlive) alive.push_back(update.alive[i]);
    }
    update.listed = std::move(listed);
    update.alive = std::move(alive);
    if (kick) update.kickAbove = cap;
  }
  RefreshResult r = store.refresh(update, now);
  metrics::note(metrics::Counted::adopted, r.adopted);
  metrics::note(metrics::Counted::dropped, r.removed);
  if (r.adopted > 0) logPrint(fmt::format("srs presence adopted {} clients", r.adopted));
  for (const auto& [seat, count] : r.kicked) {
    refusals.note(makeCidKey(seat.stream, seat.client), now);
    std::string err = endClient(update.server, seat.client);
    metrics::note(metrics::Counted::kicked);
    using platform::logsafe::safe;
    logPrint(
        fmt::format("srs client ended: server={} stream={} client={} why=over cap count={} "
                    "max={}{}",
                    safe(update.server), safe(seat.stream), safe(seat.client), count, cap,
                    err.empty() ? "" : fmt::format("; not ended: {}", safe(err))));
  }
}

// A hook naming a new run of its SRS server frees the places the listings
// held for the run before, so a viewer who reconnects gets in at once.
void noteService(const HookRequest& hook) {
  if (hook.ServerID.empty() || hook.ServiceID.empty()) return;
  {
    std::lock_guard lock(servicesMu);
    // Any body may name a server: the map stays small whatever they say.
    if (services.size() >= 1024 && !services.contains(hook.ServerID)) services.clear();
    auto [it, fresh] = services.try_emplace(hook.ServerID, hook.ServiceID);
    if (fresh || it->second == hook.ServiceID) return;
    it->second = hook.ServiceID;
  }
  // Rare: once per restart of SRS. The presence is the tick's, so this
  // waits for a listing under way.
  std::lock_guard lock(tickMu);
  auto presence = activePresence.load(std::memory_order_acquire);
  if (!presence) return;
  auto seats = presence->forgetService(hook.ServerID, hook.ServiceID);
  if (seats.empty()) return;
  PresenceUpdate u;
  u.dropped = std::move(seats);
  RefreshResult r =
      activeStore.load(std::memory_order_acquire)->refresh(u, platform::clock::steadyNow());
  metrics::note(metrics::Counted::dropped, r.removed);
  logPrint(fmt::format("srs restarted: server={} service={}; {} places freed",
                       platform::logsafe::safe(hook.ServerID),
                       platform::logsafe::safe(hook.ServiceID), r.removed));
}

}  // namespace

namespace {

// One tick's work, under tickMu. The store is marked as counted before the
// listing: a store that loses its data after the mark is listed again.
void tickLocked(AdmissionStore& store) {
  store.markCounted();
  if (auto srs = activePresence.load(std::memory_order_acquire)) {
    bool kick = kickOverCap(settings());
    for (auto& update : srs->poll()) applyUpdate(store, update, maxClients(), kick);
  }
}

void relistAfterLoss() {
  std::lock_guard lock(tickMu);
  auto store = activeStore.load(std::memory_order_acquire);
  // The callbacks that met the loss together wait for one listing.
  if (!store->markCounted()) return;
  logPrint("store lost its data: listing SRS before the next admission");
  if (auto srs = activePresence.load(std::memory_order_acquire))
    for (auto& update : srs->poll()) applyUpdate(*store, update, maxClients(), false);
}

}  // namespace

void tick() {
  std::lock_guard lock(tickMu);
  std::shared_ptr<AdmissionStore> store = activeStore.load(std::memory_order_acquire);
  tickLocked(*store);
  store->expire(platform::clock::steadyNow());
}

// None takes tickMu: a scrape must not wait for a listing. What a scrape
// loaded stays valid while it holds it.
bool storeUp() {
  auto redis = activeRedis();
  return !redis || redis->up();
}

std::optional<RedisStore::Primary> redisPrimary() {
  auto redis = activeRedis();
  return redis ? redis->primary() : std::nullopt;
}

std::vector<SrsServerState> srsStates() {
  auto presence = activePresence.load(std::memory_order_acquire);
  return presence ? presence->states() : std::vector<SrsServerState>{};
}

namespace {

// Puts the store `s` asks for in force under tickMu: the in-memory table,
// kept as it is, or a new Redis store. The one replaced ends with its last
// user.
void installStore(const Settings& s) {
  std::shared_ptr<AdmissionStore> store = memoryShared();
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
    auto redis = std::make_shared<RedisStore>(std::move(o));
    // The first callbacks find the primary known; a start without sentinels
    // that answer goes on and callbacks meet the unavailable path.
    redis->waitPrimary(kFirstPrimaryWait);
    // Without SRS's API there is nothing to list: what Redis holds now is
    // what is counted. With it, the first callback or tick lists SRS first.
    if (s.SrsApi.empty()) redis->markCounted();
    store = std::move(redis);
  }
  activeStore.store(std::move(store), std::memory_order_release);
}

void installPresence(const Settings& s) {
  std::shared_ptr<SrsPresence> presence;
  if (!s.SrsApi.empty())
    presence = std::make_shared<SrsPresence>(s.SrsApi, s.MergeHlsStreams, logPrint);
  activePresence.store(std::move(presence), std::memory_order_release);
}

}  // namespace

void applySettings(const Settings& s) {
  std::lock_guard lock(tickMu);
  setSettings(s);
  installStore(s);
  installPresence(s);
}

namespace {
// The server of run(), for a reload's certificate and connection cap.
std::atomic<http::Server*> activeServer{nullptr};

// Puts the server's own settings in force: "" or why not, and then the
// server keeps what it had. The certificate is read again even under the
// same names, so a renewed one needs no restart.
std::string applyServerSettings(http::Server& server, const Settings& s) {
  if (auto err = server.setTls(s.TlsCert, s.TlsKey); !err.empty()) return "tls_cert: " + err;
  server.setMaxConnections(static_cast<std::size_t>(s.MaxConnections));
  return "";
}
}  // namespace

void reload() {
  auto file = rereadConfig();
  if (!file) return;
  Settings next = std::move(file->settings);
  std::lock_guard lock(tickMu);
  if (http::Server* server = activeServer.load()) {
    if (auto err = applyServerSettings(*server, next); !err.empty()) {
      logPrint(fmt::format("config reload refused ({}): setting {}; old settings kept",
                           platform::logsafe::safe(configPath()), platform::logsafe::safe(err)));
      return;
    }
  }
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
  note(next.KickOverCap != old.KickOverCap, "kick_over_cap");
  note(next.HookToken != old.HookToken, "hook_token");
  note(next.TlsCert != old.TlsCert, "tls_cert");
  note(next.TlsKey != old.TlsKey, "tls_key");
  note(next.MaxConnections != old.MaxConnections, "max_connections");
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
  if (newStore) installStore(next);
  if (newPresence) installPresence(next);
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
  // SIGHUP is caught from the first moment: its default would end a
  // service still starting (the store may wait seconds for a primary). One
  // that comes before serving is applied once the service is ready.
  std::mutex readyMu;
  bool ready = false, pending = false;
  bool reloads = platform::signals::onReloadSignal([&] {
    {
      std::lock_guard lock(readyMu);
      if (!ready) {
        if (!pending) logPrint("config reload deferred: the service is still starting");
        pending = true;
        return;
      }
    }
    reload();
  });
  if (!loadConfig()) return 1;
  if (!limitErr.empty()) logPrint("raise open file limit failed: " + limitErr);
  applySettings(settings());
  // A callback waits for its Redis round trip on its server thread, so with
  // Redis more threads than cores keep the cores busy meanwhile.
  unsigned threads = 0;
  if (!settings().Redis.empty())
    threads = kRedisThreadsPerCore * std::max(2u, platform::threads::usableCores());
  http::Server server(http::ServerOptions{.threads = threads, .errorLog = logPrint});
  if (auto err = applyServerSettings(server, settings()); !err.empty()) {
    logPrint(fmt::format("config error ({}): setting {}; not starting",
                         platform::logsafe::safe(configPath()), platform::logsafe::safe(err)));
    return 1;
  }
  activeServer = &server;
  // Before the server goes: a reload under way finishes with it first.
  struct Forget {
    ~Forget() {
      std::lock_guard lock(tickMu);
      activeServer = nullptr;
    }
  } forget;
  registerRoutes(server);
  // A stop takes no new callback; the lines of those already answered are
  // written before the last one.
  std::atomic<const char*> stopSignal{nullptr};
  platform::signals::onStopSignal([&](const char* name) {
    stopSignal = name;
    server.stop();
  });
  // A reload waits for a listing under way, never for a callback.
  if (!reloads) logPrint("reload on SIGHUP not available");
  logPrint(fmt::format("HTTP hook server listening on {}", settings().Listen));
  if (auto err = server.listen(settings().Listen); !err.empty()) {
    logPrint(err);
    return 1;
  }
  // After a restart the table is empty while SRS still serves its viewers:
  // one listing (bounded by its time-outs) puts them back before the first
  // callback is answered. Callbacks meanwhile wait in the listening queue.
  if (activePresence.load()) tick();
  bool deferred = false;
  {
    std::lock_guard lock(readyMu);
    ready = true;
    deferred = std::exchange(pending, false);
  }
  if (deferred) reload();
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
  refusals.clear();
  {
    std::lock_guard lock(servicesMu);
    services.clear();
  }
  clearMemoryStoreForTest();
  setMaxClientsForTest(cap);
}

}  // namespace seatcap
