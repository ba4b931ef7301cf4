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
#include "platform/sdnotify.hpp"
#include "platform/signals.hpp"
#include "platform/threads.hpp"
#include "redis_store.hpp"
#include "rules.hpp"
#include "shared_slot.hpp"
#include "srs_presence.hpp"
#include "viewer_api.hpp"
#include "workers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

namespace http = platform::http;

// As many as the server runs event loops: one per core it may run on.
unsigned loopCount() {
  return std::max(2u, platform::threads::usableCores());
}

// What a callback may have to wait for before it is judged: the listing of
// SRS after the store lost its data, the freeing of a restarted SRS's
// places. One thread: such work takes tickMu anyway. The threads live for
// the process.
Workers& slowWork = *new Workers(1, 4096);
// The players ended through SRS's API, each DELETE with its own time-out.
// Bounded beyond what one tick asks: the refusals kept (10,000) and the
// over-cap kicks of each server.
Workers& kickWork = *new Workers(8, 16384);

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

// The clients refused, held until SRS stops listing them (rules.hpp). The
// callbacks note and forget, the tick reads; most admissions find nothing
// to forget and skip the lock.
class Refusals {
 public:
  void note(const std::string& key, SteadyTime now) {
    std::lock_guard lock(mu_);
    memory_.note(key, now);
    size_.store(memory_.size(), std::memory_order_relaxed);
  }
  void forget(const std::string& key) {
    if (size_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    memory_.forget(key);
    size_.store(memory_.size(), std::memory_order_relaxed);
  }
  bool holds(const std::string& key) {
    if (size_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(mu_);
    return memory_.holds(key);
  }
  std::vector<std::string> observe(const std::vector<rules::RefusalMemory::Listed>& listed,
                                   SteadyTime began, bool complete) {
    std::lock_guard lock(mu_);
    auto served = memory_.observe(listed, began, complete);
    size_.store(memory_.size(), std::memory_order_relaxed);
    return served;
  }
  void clear() {
    std::lock_guard lock(mu_);
    memory_.clear();
    size_ = 0;
  }

 private:
  std::mutex mu_;
  rules::RefusalMemory memory_;
  std::atomic<std::size_t> size_{0};
};

Refusals& refusals = *new Refusals;

// The run of each SRS server as its hooks last named it; a hook naming a
// new one means SRS restarted and ended the players it had.
std::mutex& servicesMu = *new std::mutex;
std::unordered_map<std::string, std::string>& services =
    *new std::unordered_map<std::string, std::string>;

void noteStreamSizes(const std::shared_ptr<AdmissionStore>& store,
                     std::vector<std::pair<std::string, std::size_t>> sizes);
void noteService(const HookRequest& hook);
bool serviceChanged(const HookRequest& hook);
void freeService(const std::string& server, const std::string& service);
void relistAfterLoss();

Seat seatOf(const HookRequest& hook) {
  auto held = settings();
  const Settings& s = *held;
  return rules::seatOfHook(hook, srsStreamIdentity(s), s.MergeHlsStreams);
}

// The seat of a start, with its viewer when viewers are counted; false when
// the start must be refused for naming none.
bool startSeatOf(const HookRequest& hook, Seat& seat) {
  auto held = settings();
  const Settings& s = *held;
  seat = rules::seatOfHook(hook, srsStreamIdentity(s), s.MergeHlsStreams);
  // The server is kept only for what reads it: a viewer's session to end
  // there, and the viewer API.
  if (!s.TokenParam.empty() || !s.ApiToken.empty()) seat.server = hook.ServerID;
  if (s.TokenParam.empty()) return true;
  std::string token;
  if (!paramValue(hook.Param, s.TokenParam, token)) return !s.TokenRequired;
  seat.token = tokenId(token);
  seat.tokenCap = s.MaxClientsPerToken;
  seat.endOldest = s.TokenPolicy == "end_oldest";
  return true;
}

void writeNoViewer(http::Response& res) {
  metrics::note(metrics::Counted::startRefused);
  http::writeError(res, http::bhttp::status::forbidden, "viewer token required");
}

}  // namespace

void writeOK(http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "application/json");
  res.body().assign(R"({"code":0,"msg":"ok"})");
}

namespace {

void endViewerSession(const Seat& viewer, Seat ended, SteadyTime now);

// The clients admitted while the store was away, the newest 10,000, for the
// viewer API to tell how a client a listing put back in got its place.
constexpr std::size_t kFailOpenKept = 10000;
std::mutex& failOpenMu = *new std::mutex;
std::deque<std::string>& failOpenOrder = *new std::deque<std::string>;
std::unordered_set<std::string>& failOpenKeys = *new std::unordered_set<std::string>;

void noteFailOpen(std::string key) {
  std::lock_guard lock(failOpenMu);
  if (!failOpenKeys.insert(key).second) return;
  failOpenOrder.push_back(std::move(key));
  if (failOpenOrder.size() > kFailOpenKept) {
    failOpenKeys.erase(failOpenOrder.front());
    failOpenOrder.pop_front();
  }
}

// The reply of a start once the store has judged it.
void answerStart(const std::string& server, const Seat& seat, SteadyTime now, const StartResult& r,
                 http::Response& res) {
  if (r.ended) endViewerSession(seat, *r.ended, now);
  switch (r.verdict) {
    case Verdict::Admitted:
      metrics::note(metrics::Counted::startAdmitted);
      refusals.forget(makeCidKey(seat.stream, seat.client));
      if (auto presence = activePresence.load(std::memory_order_acquire))
        presence->noteAdmitted(server, seat, now);
      return writeOK(res);
    case Verdict::Repeated:
      metrics::note(metrics::Counted::startRepeated);
      return writeOK(res);
    case Verdict::Refused:
      metrics::note(metrics::Counted::startRefused);
      refusals.note(makeCidKey(seat.stream, seat.client), now);
      if (r.byToken) {
        metrics::note(metrics::Counted::startRefusedByToken);
        return http::writeError(res, http::bhttp::status::forbidden,
                                "too many sessions for this viewer");
      }
      return http::writeError(res, http::bhttp::status::forbidden, "too many clients");
    case Verdict::Unavailable:
      // Fail-open keeps viewers watching while the shared store is down.
      if (settings()->RedisFailOpen) {
        metrics::note(metrics::Counted::failOpen);
        noteFailOpen(makeCidKey(seat.stream, seat.client));
        return writeOK(res);
      }
      metrics::note(metrics::Counted::unavailable);
      return http::writeError(res, http::bhttp::status::service_unavailable, "store unavailable");
  }
}

// What a start's judgement carries from the loop to wherever it completes.
struct StartCall {
  std::string server;  // the hook's server_id
  Seat seat;
  SteadyTime now;
  http::Replier reply;
};

void sendStart(const StartCall& call, const StartResult& r) {
  http::Response res = call.reply.response();
  answerStart(call.server, call.seat, call.now, r, res);
  call.reply.send(std::move(res));
}

void judgeStart(std::shared_ptr<const StartCall> call, bool relisted);

// Runs `first` on the slow worker, then judges the start; a worker too busy
// to take it answers as a store that cannot be reached would.
void judgeAfter(std::function<void()> first, std::shared_ptr<const StartCall> call, bool relisted) {
  bool queued = slowWork.post([first, call, relisted] {
    first();
    judgeStart(call, relisted);
  });
  if (!queued) sendStart(*call, StartResult{});
}

void judgeStart(std::shared_ptr<const StartCall> call, bool relisted) {
  activeStore.load(std::memory_order_acquire)
      ->startAsync(call->seat, maxClients(), call->now, [call, relisted](StartResult r) {
        // As at start: SRS's viewers are counted again before anyone is
        // judged, once; the callbacks that met the loss wait for it, the
        // loops do not.
        if (r.lost && !relisted) return judgeAfter(relistAfterLoss, call, true);
        sendStart(*call, r);
      });
}

}  // namespace

void onStartHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  noteService(hook);
  Seat seat;
  if (!startSeatOf(hook, seat)) return writeNoViewer(res);
  SteadyTime now = platform::clock::steadyNow();
  StartResult r = activeStore.load(std::memory_order_acquire)->start(seat, maxClients(), now);
  if (r.lost) {
    // As at start: SRS's viewers are counted again before anyone is judged.
    relistAfterLoss();
    r = activeStore.load(std::memory_order_acquire)->start(seat, maxClients(), now);
  }
  answerStart(hook.ServerID, seat, now, r, res);
}

void onStopHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  metrics::note(metrics::Counted::stop);
  activeStore.load(std::memory_order_acquire)->stop(seatOf(hook));
  writeOK(res);
}

void onStartAsync(const http::Request& req, http::Replier reply) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) {
    http::Response res = reply.response();
    writeBadRequest(res);
    return reply.send(std::move(res));
  }
  Seat seat;
  if (!startSeatOf(hook, seat)) {
    http::Response res = reply.response();
    writeNoViewer(res);
    return reply.send(std::move(res));
  }
  auto call = std::make_shared<const StartCall>(
      StartCall{hook.ServerID, std::move(seat), platform::clock::steadyNow(), std::move(reply)});
  if (serviceChanged(hook)) {
    // The places of the old run are freed first, so that a viewer who
    // reconnects gets in at once.
    return judgeAfter(
        [server = hook.ServerID, service = hook.ServiceID] { freeService(server, service); },
        std::move(call), false);
  }
  judgeStart(std::move(call), false);
}

void onStopAsync(const http::Request& req, http::Replier reply) {
  HookRequest hook;
  http::Response res = reply.response();
  if (!decodeHookRequest(req.body(), hook).empty()) {
    writeBadRequest(res);
    return reply.send(std::move(res));
  }
  metrics::note(metrics::Counted::stop);
  activeStore.load(std::memory_order_acquire)->stopAsync(seatOf(hook), [reply](StopResult) {
    http::Response ok = reply.response();
    writeOK(ok);
    reply.send(std::move(ok));
  });
}

std::pair<std::size_t, std::size_t> presence() {
  return activeStore.load(std::memory_order_acquire)->presence();
}

namespace {

// The stream sizes of the shared store as the last tick read them, and the
// store they came from.
std::mutex& countedMu = *new std::mutex;
std::weak_ptr<AdmissionStore>& countedStore = *new std::weak_ptr<AdmissionStore>;
std::vector<std::pair<std::string, std::size_t>>& counted =
    *new std::vector<std::pair<std::string, std::size_t>>;

void noteStreamSizes(const std::shared_ptr<AdmissionStore>& store,
                     std::vector<std::pair<std::string, std::size_t>> sizes) {
  std::lock_guard lock(countedMu);
  countedStore = store;
  counted.swap(sizes);
}

}  // namespace

std::shared_ptr<AdmissionStore> currentStore() {
  return activeStore.load(std::memory_order_acquire);
}

std::vector<std::string> srsBases() {
  auto presence = activePresence.load(std::memory_order_acquire);
  return presence ? presence->basesOf("") : std::vector<std::string>{};
}

bool admittedFailOpen(const std::string& cidKey) {
  std::lock_guard lock(failOpenMu);
  return failOpenKeys.contains(cidKey);
}

std::optional<std::size_t> viewersAtCap() {
  auto held = settings();
  if (held->TokenParam.empty()) return std::nullopt;
  return activeStore.load(std::memory_order_acquire)->viewersAtCap(held->MaxClientsPerToken);
}

StreamCounts streamCounts(std::size_t busiest, std::int64_t cap) {
  auto store = activeStore.load(std::memory_order_acquire);
  std::vector<std::pair<std::string, std::size_t>> sizes;
  if (std::dynamic_pointer_cast<RedisStore>(store)) {
    std::lock_guard lock(countedMu);
    if (countedStore.lock() == store) sizes = counted;
  } else {
    sizes = store->streamSizes();
  }
  StreamCounts out;
  out.streams = sizes.size();
  for (const auto& [stream, n] : sizes) {
    out.clients += n;
    if (static_cast<std::int64_t>(n) > cap) ++out.overCap;
  }
  // The busiest first, ties by name, so that a scrape's series stay put.
  auto busier = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::size_t keep = std::min(busiest, sizes.size());
  std::partial_sort(sizes.begin(), sizes.begin() + static_cast<long>(keep), sizes.end(), busier);
  sizes.resize(keep);
  out.busiest = std::move(sizes);
  return out;
}

void expireAt(SteadyTime now) {
  activeStore.load(std::memory_order_acquire)->expire(now);
}

namespace {

// Ends a player over the cap on its SRS server; "" or why not. A player
// SRS no longer knows has left, which is what the kick was for.
std::string endClient(const std::string& server, const std::string& client) {
  auto r = deleteSrsClient(server, client);
  if (!r.error.empty()) return r.error;
  if (r.status != 200) return fmt::format("status {}", r.status);
  return "";
}

// The viewer's oldest session, already out of the store, is ended on its
// SRS server, on a kick worker: never on the loop that answers the start.
void endViewerSession(const Seat& viewer, Seat ended, SteadyTime now) {
  metrics::note(metrics::Counted::viewerSessionEnded);
  refusals.note(makeCidKey(ended.stream, ended.client), now);
  auto presence = activePresence.load(std::memory_order_acquire);
  std::vector<std::string> bases;
  if (presence) bases = presence->basesOf(ended.server);
  auto max = viewer.tokenCap;
  bool queued = kickWork.post([ended = std::move(ended), bases = std::move(bases),
                               shown = std::string(tokenShown(viewer.token)), max] {
    using platform::logsafe::safe;
    // Whichever server SRS says serves it; one that does not know it is
    // no end.
    std::string err = bases.empty() ? "no srs_api to end it through" : "no SRS server serves it";
    std::string where;
    for (const auto& base : bases) {
      std::string error;
      SrsEnd r = endSrsClient(base, ended.client, error);
      if (r == SrsEnd::unknown) continue;
      where = base;
      err = r == SrsEnd::ended ? "" : error;
      if (err.empty()) break;
    }
    // A session on another edge: the seatcap that lists its SRS server
    // ends it at its next tick, told through the shared store.
    if (!err.empty() && where.empty() && !ended.server.empty() &&
        activeStore.load(std::memory_order_acquire)->askEnd(ended.server, ended)) {
      logPrint(
          fmt::format("srs client to be ended by its edge: server={} stream={} client={} "
                      "why=viewer over cap viewer={} max={}",
                      safe(ended.server), safe(ended.stream), safe(ended.client), shown, max));
      return;
    }
    logPrint(
        fmt::format("srs client ended: server={} stream={} client={} why=viewer over cap "
                    "viewer={} max={}{}",
                    safe(where), safe(ended.stream), safe(ended.client), shown, max,
                    err.empty() ? "" : fmt::format("; not ended: {}", safe(err))));
  });
  if (!queued)
    logPrint(fmt::format("srs client not ended: stream={} client={}: too many kicks under way",
                         platform::logsafe::safe(ended.stream),
                         platform::logsafe::safe(ended.client)));
}

// The sessions other edges asked this one to end on the SRS servers it
// lists, on the kick workers. At most kAskedEnds a server and tick. Taken
// before the listing and kept as refused, so that the listing does not put
// them back while SRS still serves them, and ends them again if SRS goes on.
constexpr std::size_t kAskedEnds = 500;
void endAskedSessions(AdmissionStore& store, SrsPresence& presence) {
  SteadyTime now = platform::clock::steadyNow();
  for (auto& [base, id] : presence.serverIds()) {
    for (auto& seat : store.takeEnds(id, kAskedEnds)) {
      refusals.note(makeCidKey(seat.stream, seat.client), now);
      bool queued = kickWork.post([base, client = seat.client] {
        using platform::logsafe::safe;
        std::string error;
        SrsEnd r = endSrsClient(base, client, error);
        logPrint(
            fmt::format("srs client ended: server={} client={} why=viewer over cap, asked by "
                        "another edge{}",
                        safe(base), safe(client),
                        r == SrsEnd::ended     ? ""
                        : r == SrsEnd::unknown ? "; not ended: gone already"
                                               : fmt::format("; not ended: {}", safe(error))));
      });
      if (!queued)
        logPrint(fmt::format("srs client not ended: client={}: too many kicks under way",
                             platform::logsafe::safe(seat.client)));
    }
  }
}

// The first kicks of a listing get a line each; the others one summary
// line once the last of them is done.
constexpr std::size_t kKickLines = 5;

// The kicks of one listing of one server, for one reason, sent after the
// tick let go of its lock.
struct KickBatch {
  std::string server;
  std::int64_t cap = 0;
  // Refused clients SRS serves without a hook, rather than players over
  // the cap.
  bool servedAfterRefusal = false;
  std::vector<std::pair<Seat, std::int64_t>> kicks;

  std::mutex mu;
  std::condition_variable done;
  std::size_t pending = 0;
  std::size_t moreEnded = 0, moreFailed = 0;

  void finished(std::size_t index, const std::string& err) {
    using platform::logsafe::safe;
    if (index < kKickLines) {
      const auto& [seat, count] = kicks[index];
      std::string why = servedAfterRefusal ? std::string("served after refusal")
                                           : fmt::format("over cap count={} max={}", count, cap);
      logPrint(fmt::format("srs client ended: server={} stream={} client={} why={}{}", safe(server),
                           safe(seat.stream), safe(seat.client), why,
                           err.empty() ? "" : fmt::format("; not ended: {}", safe(err))));
    }
    std::unique_lock lock(mu);
    if (index >= kKickLines) ++(err.empty() ? moreEnded : moreFailed);
    if (--pending > 0) return;
    if (moreEnded + moreFailed > 0)
      logPrint(fmt::format("srs clients ended: server={} {} more {}{}", safe(server),
                           moreEnded + moreFailed,
                           servedAfterRefusal ? std::string("served after refusal")
                                              : fmt::format("over cap max={}", cap),
                           moreFailed ? fmt::format("; {} not ended", moreFailed) : ""));
    lock.unlock();
    done.notify_all();
  }
};

// Players over the cap ended per listing and SRS server at most.
std::size_t kickLimit() {
  return static_cast<std::size_t>(std::max<std::int64_t>(1, settings()->KickLimit));
}

// The tick waits this long at most for its kicks to be done.
constexpr auto kKickWait = std::chrono::milliseconds(2500);

// Every kick is handed to the kick threads at once, those over the cap
// first: a player they take out of the table plays on until its DELETE is
// taken, and meanwhile a newcomer could be admitted beside it.
void sendKicks(std::vector<std::shared_ptr<KickBatch>>& batches) {
  std::stable_partition(batches.begin(), batches.end(),
                        [](const auto& b) { return !b->servedAfterRefusal; });
  auto until = std::chrono::steady_clock::now() + kKickWait;
  for (const auto& b : batches) b->pending = b->kicks.size();
  for (const auto& b : batches)
    for (std::size_t i = 0; i < b->kicks.size(); ++i) {
      bool queued =
          kickWork.post([b, i] { b->finished(i, endClient(b->server, b->kicks[i].first.client)); });
      if (!queued) b->finished(i, "too many kicks under way");
    }
  for (const auto& b : batches) {
    std::unique_lock lock(b->mu);
    b->done.wait_until(lock, until, [&] { return b->pending == 0; });
  }
}

void applyUpdate(AdmissionStore& store, PresenceUpdate& update, std::int64_t cap, bool kick,
                 std::vector<std::shared_ptr<KickBatch>>* kicks) {
  SteadyTime now = platform::clock::steadyNow();
  // A refused client is never adopted, however long SRS lists it.
  if (!update.renewOnly) {
    std::vector<Seat> listed;
    std::vector<double> alive;
    bool withAlive = update.alive.size() == update.listed.size();
    for (std::size_t i = 0; i < update.listed.size(); ++i) {
      if (refusals.holds(makeCidKey(update.listed[i].stream, update.listed[i].client))) continue;
      listed.push_back(std::move(update.listed[i]));
      if (withAlive) alive.push_back(update.alive[i]);
    }
    update.listed = std::move(listed);
    update.alive = std::move(alive);
    if (kick && kicks) {
      update.kickAbove = cap;
      update.kickMax = kickLimit();
    }
    update.keepServer = !settings()->ApiToken.empty();
  }
  RefreshResult r = store.refresh(update, now);
  metrics::note(metrics::Counted::adopted, r.adopted);
  metrics::note(metrics::Counted::dropped, r.removed);
  if (r.adopted > 0) logPrint(fmt::format("srs presence adopted {} clients", r.adopted));
  if (r.kicked.empty() || !kicks) return;
  // The stores keep the bound; players past it stay in the table, over the
  // cap, and the next listing ends them.
  if (r.kicked.size() > update.kickMax) r.kicked.resize(update.kickMax);
  auto batch = std::make_shared<KickBatch>();
  batch->server = update.server;
  batch->cap = cap;
  for (const auto& [seat, count] : r.kicked) {
    refusals.note(makeCidKey(seat.stream, seat.client), now);
    metrics::note(metrics::Counted::kicked);
  }
  batch->kicks = std::move(r.kicked);
  kicks->push_back(std::move(batch));
}

// A hook naming a new run of its SRS server frees the places the listings
// held for the run before, so a viewer who reconnects gets in at once.
bool serviceChanged(const HookRequest& hook) {
  if (hook.ServerID.empty() || hook.ServiceID.empty()) return false;
  std::lock_guard lock(servicesMu);
  // Any body may name a server: the map stays small whatever they say.
  if (services.size() >= 1024 && !services.contains(hook.ServerID)) services.clear();
  auto [it, fresh] = services.try_emplace(hook.ServerID, hook.ServiceID);
  if (fresh || it->second == hook.ServiceID) return false;
  it->second = hook.ServiceID;
  return true;
}

// Rare: once per restart of SRS. The presence is the tick's, so this waits
// for a listing under way; never called on an event loop.
void freeService(const std::string& server, const std::string& service) {
  std::lock_guard lock(tickMu);
  auto presence = activePresence.load(std::memory_order_acquire);
  if (!presence) return;
  auto seats = presence->forgetService(server, service);
  if (seats.empty()) return;
  PresenceUpdate u;
  u.dropped = std::move(seats);
  RefreshResult r =
      activeStore.load(std::memory_order_acquire)->refresh(u, platform::clock::steadyNow());
  metrics::note(metrics::Counted::dropped, r.removed);
  logPrint(fmt::format("srs restarted: server={} service={}; {} places freed",
                       platform::logsafe::safe(server), platform::logsafe::safe(service),
                       r.removed));
}

void noteService(const HookRequest& hook) {
  if (serviceChanged(hook)) freeService(hook.ServerID, hook.ServiceID);
}

}  // namespace

namespace {

// Refused clients the tick's listings show served since the listing before:
// SRS serves an HLS session whose player chose its own hls_ctx after a
// refusal, without a hook. With kick_over_cap each is ended, once the
// tick's lock is let go.
void endServedAfterRefusal(const std::vector<PresenceUpdate>& updates, std::size_t servers,
                           bool kick, std::vector<std::shared_ptr<KickBatch>>& kicks) {
  if (updates.empty()) return;
  std::vector<rules::RefusalMemory::Listed> listed;
  std::unordered_map<std::string, std::pair<const PresenceUpdate*, std::size_t>> where;
  std::size_t good = 0;
  for (const auto& u : updates) {
    if (u.renewOnly) continue;
    ++good;
    for (std::size_t i = 0; i < u.listed.size(); ++i) {
      std::string key = makeCidKey(u.listed[i].stream, u.listed[i].client);
      if (!refusals.holds(key)) continue;
      listed.push_back({key, u.sent.size() == u.listed.size() ? u.sent[i] : 0});
      where[key] = {&u, i};
    }
  }
  auto served = refusals.observe(listed, updates.front().began, good == servers);
  if (!kick || served.empty()) return;
  // Not bounded by kick_limit: each is a client seatcap itself refused, so
  // a listing cannot make up more of them than the refusals held (bounded),
  // and one left for the next listing would be served meanwhile.
  std::unordered_map<const PresenceUpdate*, std::shared_ptr<KickBatch>> byServer;
  for (const auto& key : served) {
    auto [u, i] = where.at(key);
    auto& batch = byServer[u];
    if (!batch) {
      batch = std::make_shared<KickBatch>();
      batch->server = u->server;
      batch->servedAfterRefusal = true;
      kicks.push_back(batch);
    }
    batch->kicks.emplace_back(u->listed[i], 0);
    metrics::note(metrics::Counted::kicked);
  }
}

// One tick's work, under tickMu. The store is marked as counted before the
// listing: a store that loses its data after the mark is listed again. The
// players to end are sent after the lock is let go.
void tickLocked(AdmissionStore& store, std::vector<std::shared_ptr<KickBatch>>& kicks) {
  store.markCounted();
  if (auto srs = activePresence.load(std::memory_order_acquire)) {
    bool kick = kickOverCap(*settings());
    auto updates = srs->poll();
    endServedAfterRefusal(updates, srs->states().size(), kick, kicks);
    for (auto& update : updates) applyUpdate(store, update, maxClients(), kick, &kicks);
  }
}

void relistAfterLoss() {
  std::lock_guard lock(tickMu);
  auto store = activeStore.load(std::memory_order_acquire);
  // The callbacks that met the loss together wait for one listing.
  if (!store->markCounted()) return;
  logAt(kWarning, "store lost its data: listing SRS before the next admission");
  if (auto srs = activePresence.load(std::memory_order_acquire))
    for (auto& update : srs->poll()) applyUpdate(*store, update, maxClients(), false, nullptr);
}

}  // namespace

void tick() {
  std::vector<std::shared_ptr<KickBatch>> kicks;
  std::shared_ptr<AdmissionStore> store;
  {
    std::lock_guard lock(tickMu);
    store = activeStore.load(std::memory_order_acquire);
    if (auto presence = activePresence.load(std::memory_order_acquire))
      endAskedSessions(*store, *presence);
    tickLocked(*store, kicks);
    store->expire(platform::clock::steadyNow());
  }
  // Reloads and callbacks never wait for SRS to take its DELETEs.
  sendKicks(kicks);
  // A scrape of the shared store reads what the tick counted: Redis may not
  // answer while a scrape waits.
  if (std::dynamic_pointer_cast<RedisStore>(store)) noteStreamSizes(store, store->streamSizes());
  flushRefusalLines();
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

// The store `s` asks for: the in-memory table, kept as it is, or a new
// Redis store; "" or why it cannot serve (its sentinel watcher's thread
// could not be had). It may wait seconds for the sentinels: never called
// under tickMu while callbacks are answered.
std::string makeStore(const Settings& s, std::shared_ptr<AdmissionStore>& out) {
  out = memoryShared();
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
    if (!redis->watchingSentinels()) return "sentinel watch not started: out of threads";
    // The first callbacks find the primary known; a start without sentinels
    // that answer goes on and callbacks meet the unavailable path.
    redis->waitPrimary(kFirstPrimaryWait);
    // Without SRS's API there is nothing to list: what Redis holds now is
    // what is counted. With it, the first callback or tick lists SRS first.
    if (s.SrsApi.empty()) redis->markCounted();
    out = std::move(redis);
  }
  return "";
}

// Puts `store` in force under tickMu and gives back the one it replaces,
// which ends with its last user: the caller lets go of it after the lock.
std::shared_ptr<AdmissionStore> installStore(std::shared_ptr<AdmissionStore> store) {
  return activeStore.exchange(std::move(store));
}

void installPresence(const Settings& s) {
  std::shared_ptr<SrsPresence> presence;
  if (!s.SrsApi.empty()) {
    presence = std::make_shared<SrsPresence>(s.SrsApi, s.MergeHlsStreams, logPrint);
    presence->holdConfirmed = std::chrono::seconds(s.SrsApiHold);
  }
  activePresence.store(std::move(presence), std::memory_order_release);
}

}  // namespace

bool startWorkers() {
  // A Redis lane per event loop.
  return RedisStore::startLanes(loopCount()) && slowWork.start() && kickWork.start() &&
         startViewerApi();
}

std::string applySettings(const Settings& s) {
  std::shared_ptr<AdmissionStore> store, replaced;
  if (auto err = makeStore(s, store); !err.empty()) return err;
  std::lock_guard lock(tickMu);
  setSettings(s);
  replaced = installStore(std::move(store));
  installPresence(s);
  return "";
}

namespace {
// One reload at a time. A reload makes its store before it takes tickMu:
// the callbacks that wait for a listing after a loss, and the ticks, must
// not wait while the sentinels are asked for a primary.
std::mutex& reloadMu = *new std::mutex;

// The server of run(), for a reload's certificate and connection cap;
// set and cleared under reloadMu.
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
  // The file is read under the same lock, so reloads apply in the order
  // they read it.
  std::lock_guard serial(reloadMu);
  auto file = rereadConfig();
  if (!file) return;
  Settings& next = file->settings;
  if (http::Server* server = activeServer.load()) {
    if (auto err = applyServerSettings(*server, next); !err.empty()) {
      logPrint(fmt::format("config reload refused ({}): setting {}; old settings kept",
                           platform::logsafe::safe(configPath()), platform::logsafe::safe(err)));
      return;
    }
  }
  std::shared_ptr<const Settings> old = settings();
  // Judged against the cap the callbacks use now.
  Settings was = *old;
  was.MaxClientsPerStream = maxClients();
  ReloadPlan plan = planReload(was, next);
  std::string changed;
  for (auto key : plan.changed) changed += fmt::format("{}{}", changed.empty() ? "" : ", ", key);
  // The socket is bound once; moving it would drop the callbacks under way.
  std::string kept;
  if (plan.steps & kListenKept) {
    kept = fmt::format("; listen stays {} until a restart", platform::logsafe::safe(old->Listen));
    next.Listen = old->Listen;
  }
  std::shared_ptr<AdmissionStore> store;
  if (plan.steps & kStore) {
    if (auto err = makeStore(next, store); !err.empty()) {
      logPrint(fmt::format("config reload refused ({}): {}; old settings kept",
                           platform::logsafe::safe(configPath()), err));
      return;
    }
  }
  std::shared_ptr<AdmissionStore> replaced;
  {
    std::lock_guard lock(tickMu);
    // The table keeps everyone admitted: a lower cap refuses newcomers until
    // the stream is below it, and drops no one.
    if (plan.steps & kCap) setMaxClients(next.MaxClientsPerStream);
    setSettings(next);
    if (store) replaced = installStore(std::move(store));
    if (plan.steps & kPresence) installPresence(next);
  }
  replaced.reset();
  logPrint(fmt::format("config reloaded: max_clients_per_stream={}, changed: [{}]{}",
                       next.MaxClientsPerStream, changed, kept));
  for (const auto& line : file->unknown) logAt(kWarning, line);
}

bool startExpiryTask() {
  return platform::threads::startDetached([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += kExpiryPeriod;
      std::this_thread::sleep_until(next);
      tick();
    }
  });
}

void registerRoutes(http::Server& server) {
  server.handleAsync("/api/v1/on_start", requireHookTokenAsync(onStartAsync));
  server.handleAsync("/api/v1/on_stop", requireHookTokenAsync(onStopAsync));
  server.handle("/metrics", metrics::MetricsHandler);
  registerViewerApi(server);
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
  using Asked = platform::signals::ReloadGate::Asked;
  platform::signals::ReloadGate gate;
  bool reloads = platform::signals::onReloadSignal([&] {
    switch (gate.ask()) {
      case Asked::held:
        logPrint("config reload deferred: the service is still starting");
        return;
      case Asked::heldAgain:
        return;
      case Asked::now:
        break;
    }
    platform::sdnotify::reloading();
    reload();
    platform::sdnotify::reloaded();
  });
  if (!loadConfig()) return 1;
  if (!limitErr.empty()) logAt(kWarning, "raise open file limit failed: " + limitErr);
  // The threads that work for the loops live for the process, made before
  // serving, so that none has to appear while the service runs.
  if (!startWorkers()) {
    logAt(kError, "worker threads not started: out of threads; not starting");
    return 1;
  }
  if (auto err = applySettings(*settings()); !err.empty()) {
    logAt(kError, err + "; not starting");
    return 1;
  }
  std::shared_ptr<const Settings> start = settings();
  // One loop per core: no callback waits on its loop, a Redis round trip
  // included.
  http::Server server(http::ServerOptions{.threads = 0, .errorLog = logPrint});
  if (auto err = applyServerSettings(server, *start); !err.empty()) {
    logPrint(fmt::format("config error ({}): setting {}; not starting",
                         platform::logsafe::safe(configPath()), platform::logsafe::safe(err)));
    return 1;
  }
  activeServer = &server;
  // Before the server goes: a reload under way finishes with it first.
  struct Forget {
    ~Forget() {
      std::lock_guard lock(reloadMu);
      activeServer = nullptr;
    }
  } forget;
  registerRoutes(server);
  // A stop takes no new callback; the lines of those already answered are
  // written before the last one.
  std::atomic<const char*> stopSignal{nullptr};
  platform::signals::onStopSignal([&](const char* name) {
    stopSignal = name;
    platform::sdnotify::stopping();
    server.stop();
  });
  // A reload waits for a listing under way, never for a callback.
  if (!reloads) logAt(kWarning, "reload on SIGHUP not available");
  logPrint(fmt::format("HTTP hook server listening on {}", start->Listen));
  if (auto err = server.listen(start->Listen); !err.empty()) {
    logAt(kError, err);
    return 1;
  }
  // After a restart the table is empty while SRS still serves its viewers:
  // one listing (bounded by its time-outs) puts them back before the first
  // callback is answered. Callbacks meanwhile wait in the listening queue.
  if (activePresence.load()) tick();
  if (gate.open()) reload();
  if (!startExpiryTask()) {
    logAt(kError, "expiry task not started: out of threads; not starting");
    return 1;
  }
  platform::sdnotify::ready();
  // A callback that never returns holds its event loop: no more pings.
  platform::sdnotify::startWatchdog({[&server] { return server.oldestLoopBeat(); }});
  std::string err = server.serve();
  if (err.empty() && stopSignal.load()) {
    logPrint(fmt::format("HTTP hook server stopped on {}", stopSignal.load()));
    return 0;
  }
  logAt(kError, err);
  return 1;
}

void resetForTest(std::int64_t cap) {
  if (!startWorkers()) throw std::runtime_error("worker threads not started");
  Settings s;
  s.MaxClientsPerStream = cap;
  applySettings(s);
  refusals.clear();
  {
    std::lock_guard lock(servicesMu);
    services.clear();
  }
  clearMemoryStoreForTest();
  setMaxClientsForTest(cap);
}

}  // namespace seatcap
