#include "memory_store.hpp"

#include "key_table.hpp"
#include "log.hpp"
#include "platform/clock.hpp"
#include "rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using ClientSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using Streams = KeyTable<ClientSet>;
using StreamNode = Streams::Node;

struct Seen;
using LastSeen = KeyTable<Seen>;
using SeenNode = LastSeen::Node;

// A viewer's sessions, chained through their times oldest first, so a start
// allocates nothing beyond the viewer's entry.
struct ViewerList {
  SeenNode* oldest = nullptr;
  SeenNode* newest = nullptr;
  std::int64_t size = 0;
};
// Keyed by the viewer's id; its nodes never move, so a session points at
// its viewer's.
using Viewers = KeyTable<ViewerList>;
using ViewerNode = Viewers::Node;

struct Seen {
  SteadyTime at;
  // Neighbours in last-seen order. Table nodes never move, so plain pointers
  // stay valid as the table grows.
  SeenNode* older = nullptr;
  SeenNode* newer = nullptr;
  // Where the client key divides into stream key and client id, for each
  // present client that makes this key. One, unless "|" inside the names
  // lets two (stream, client) pairs share a key; they then share one time.
  std::uint32_t split = 0;
  std::vector<std::uint32_t> moreSplits;
  // The clients of the stream that `split` names. A stream's entry goes only
  // when its last client does, and every way a client goes takes this time
  // with it, so the pointer is valid while the time exists. A repeat start
  // then finds all it needs from its client key alone.
  ClientSet* streamClients = nullptr;
  // Put in by a listing of SRS, not admitted by a hook: SRS lists a player
  // before it calls its hook, and keeps refused HLS sessions listed.
  bool adopted = false;
  // When SRS says the client joined (a listing's time less its `alive`), or
  // when its hook admitted it: the newest go first when the stream is over
  // its cap.
  SteadyTime joined{};
  // The viewer whose start admitted it, or null: its place in `viewers`
  // goes with this time, so a viewer's count is exact however its sessions
  // end.
  ViewerNode* viewer = nullptr;
  // Neighbours among the viewer's sessions, oldest first.
  SeenNode* viewerOlder = nullptr;
  SeenNode* viewerNewer = nullptr;
  // The SRS server of its hook, or the SRS API that listed it, when the
  // viewer API or viewers are on.
  std::string server;
};

// The tables live until the process ends: the expiry task is never joined.
std::mutex& mu = *new std::mutex;
Streams& streams = *new Streams;
LastSeen& lastSeen = *new LastSeen;
// Each viewer's present sessions, oldest first; one entry per session a
// start admitted under the viewer's cap, so each list stays that short.
// Keyed by the id's number: no text to allocate or compare per start.

Viewers& viewers = *new Viewers;
// Oldest and newest entry of `lastSeen`, ordered by their time, so the expiry
// pass touches only the clients that expire.
SeenNode* oldest = nullptr;
SeenNode* newest = nullptr;
// Present clients whose client key lost its time because another client with
// the same key stopped; the next expiry pass removes them.
std::vector<std::pair<std::string, std::string>>& orphans =
    *new std::vector<std::pair<std::string, std::string>>;

// ---- last-seen order ----

void dropViewerLocked(SeenNode* n) {
  ViewerNode* v = n->value.viewer;
  if (!v) return;
  n->value.viewer = nullptr;
  Seen& s = n->value;
  ViewerList& l = v->value;
  (s.viewerOlder ? s.viewerOlder->value.viewerNewer : l.oldest) = s.viewerNewer;
  (s.viewerNewer ? s.viewerNewer->value.viewerOlder : l.newest) = s.viewerOlder;
  s.viewerOlder = s.viewerNewer = nullptr;
  if (--l.size == 0) viewers.erase(v);
}

// Whether the viewer of `seat` holds its cap already; `held` is then what
// it holds.
bool viewerFullLocked(const Seat& seat, std::size_t viewerHash, std::int64_t& held) {
  if (seat.token.empty() || seat.tokenCap <= 0) return false;
  ViewerNode* v = viewers.find(seat.token, viewerHash);
  held = v ? v->value.size : 0;
  return held >= seat.tokenCap;
}

void addViewerLocked(SeenNode* n, const Seat& seat, std::size_t viewerHash) {
  if (seat.token.empty() || seat.tokenCap <= 0) return;
  dropViewerLocked(n);
  Seen& s = n->value;
  s.viewer = viewers.emplace(seat.token, viewerHash).first;
  ViewerList& l = s.viewer->value;
  s.viewerOlder = l.newest;
  (l.newest ? l.newest->value.viewerNewer : l.oldest) = n;
  l.newest = n;
  ++l.size;
}

void unlink(SeenNode* n) {
  Seen& s = n->value;
  (s.older ? s.older->value.newer : oldest) = s.newer;
  (s.newer ? s.newer->value.older : newest) = s.older;
  s.older = s.newer = nullptr;
}

// Starts read the clock before they wait for `mu`, so an entry can arrive a
// little out of order; it walks back past the few newer ones.
void insertByTime(SeenNode* n) {
  SeenNode* after = newest;
  while (after && after->value.at > n->value.at) after = after->value.older;
  Seen& s = n->value;
  s.older = after;
  s.newer = after ? after->value.newer : oldest;
  (s.older ? s.older->value.newer : oldest) = n;
  (s.newer ? s.newer->value.older : newest) = n;
}

// Stores `now` under the client key; `split` names the (stream, client) pair
// and `clients` is that stream's set.
SeenNode* touchLocked(const std::string& cidKey, std::size_t split, ClientSet& clients,
                      SteadyTime now, bool newClient) {
  auto [n, inserted] = lastSeen.emplace(cidKey);
  Seen& s = n->value;
  auto at = static_cast<std::uint32_t>(split);
  if (inserted) {
    s.split = at;
    s.streamClients = &clients;
    s.joined = now;
  } else {
    unlink(n);
    if (newClient && s.split != at &&
        std::find(s.moreSplits.begin(), s.moreSplits.end(), at) == s.moreSplits.end())
      s.moreSplits.push_back(at);
  }
  s.at = now;
  insertByTime(n);
  return n;
}

void removeClientLocked(std::string_view stream, std::string_view clientID) {
  StreamNode* s = streams.find(stream);
  if (!s) return;
  if (auto c = s->value.find(clientID); c != s->value.end()) s->value.erase(c);
  if (s->value.empty()) streams.erase(s);
}

// Drops the time of `cidKey`; other clients that shared the key lose theirs
// with it and are left for the next expiry pass.
void forgetLocked(std::string_view cidKey, std::size_t split) {
  SeenNode* n = lastSeen.find(cidKey);
  if (!n) return;
  Seen& s = n->value;
  auto orphan = [&](std::uint32_t at) {
    if (at != split) orphans.emplace_back(cidKey.substr(0, at), cidKey.substr(at + 1));
  };
  orphan(s.split);
  for (auto at : s.moreSplits) orphan(at);
  unlink(n);
  dropViewerLocked(n);
  lastSeen.erase(n);
}

void cleanupExpiredLocked(SteadyTime now) {
  for (const auto& [stream, clientID] : orphans)
    if (!lastSeen.find(makeCidKey(stream, clientID))) removeClientLocked(stream, clientID);
  orphans.clear();
  while (oldest && now - oldest->value.at > kClientTTL) {
    SeenNode* n = oldest;
    std::string_view key = n->key();
    auto drop = [&](std::uint32_t at) {
      removeClientLocked(key.substr(0, at), key.substr(at + 1));
    };
    drop(n->value.split);
    for (auto at : n->value.moreSplits) drop(at);
    unlink(n);
    dropViewerLocked(n);
    lastSeen.erase(n);
  }
}

// Steps of a start once `mu` is held: expiry pass, then repeat, admit or
// refuse. The line is queued here, in table order, and written after `mu`.
StartResult judgeLocked(const Seat& seat, const std::string& cidKey, std::size_t cidHash,
                        std::size_t streamHash, std::size_t viewerHash, std::int64_t cap,
                        SteadyTime now) {
  cleanupExpiredLocked(now);
  StartResult r;
  // Most starts repeat a present client: its time names its stream's set,
  // which saves two lookups and their cache misses in a large table.
  SeenNode* n = lastSeen.find(cidKey, cidHash);
  if (n && n->value.split == seat.stream.size() && n->value.adopted) {
    // Listed before its hook, or a session SRS keeps after a refusal: it
    // gets in only if the others leave room, as any newcomer would.
    auto others = static_cast<std::int64_t>(n->value.streamClients->size()) - 1;
    std::int64_t held = 0;
    if (others < cap && !viewerFullLocked(seat, viewerHash, held)) {
      n->value.adopted = false;
      unlink(n);
      n->value.at = now;
      insertByTime(n);
      if (!seat.server.empty()) n->value.server = seat.server;
      addViewerLocked(n, seat, viewerHash);
      r = {Verdict::Admitted, others + 1};
    } else {
      removeClientLocked(seat.stream, seat.client);
      forgetLocked(cidKey, seat.stream.size());
      r = others < cap ? StartResult{Verdict::Refused, held, false, true}
                       : StartResult{Verdict::Refused, others};
    }
  } else if (n && n->value.split == seat.stream.size()) {
    unlink(n);
    n->value.at = now;
    insertByTime(n);
    r = {Verdict::Repeated, static_cast<std::int64_t>(n->value.streamClients->size())};
  } else if (ClientSet& clients = streams.emplace(seat.stream, streamHash).first->value;
             clients.contains(seat.client)) {
    touchLocked(cidKey, seat.stream.size(), clients, now, false);
    r = {Verdict::Repeated, static_cast<std::int64_t>(clients.size())};
  } else if (std::int64_t held = 0; static_cast<std::int64_t>(clients.size()) < cap &&
                                    viewerFullLocked(seat, viewerHash, held)) {
    r = {Verdict::Refused, held, false, true};
    if (clients.empty()) streams.erase(streams.find(seat.stream, streamHash));
  } else if (static_cast<std::int64_t>(clients.size()) < cap) {
    clients.insert(seat.client);
    SeenNode* added = touchLocked(cidKey, seat.stream.size(), clients, now, true);
    added->value.joined = now;
    if (!seat.server.empty()) added->value.server = seat.server;
    addViewerLocked(added, seat, viewerHash);
    r = {Verdict::Admitted, static_cast<std::int64_t>(clients.size())};
  } else {
    r = {Verdict::Refused, static_cast<std::int64_t>(clients.size())};
  }
  return r;
}

// Ends the viewer's oldest session in the table; its seat, or nothing.
std::optional<Seat> evictOldestLocked(const Seat& seat, std::size_t viewerHash) {
  ViewerNode* v = viewers.find(seat.token, viewerHash);
  if (!v || !v->value.oldest) return std::nullopt;
  SeenNode* n = v->value.oldest;
  std::string_view key = n->key();
  std::size_t split = n->value.split;
  Seat out{std::string(key.substr(0, split)), std::string(key.substr(split + 1))};
  out.server = n->value.server;
  std::string cidKey(key);
  removeClientLocked(out.stream, out.client);
  forgetLocked(cidKey, split);
  return out;
}

StartResult startLocked(const Seat& seat, const std::string& cidKey, std::size_t cidHash,
                        std::size_t streamHash, std::size_t viewerHash, std::string_view names,
                        std::int64_t cap, SteadyTime now) {
  StartResult r = judgeLocked(seat, cidKey, cidHash, streamHash, viewerHash, cap, now);
  // The viewer's cap alone stood in the way: its oldest session makes room,
  // and the start is judged again.
  if (r.byToken && seat.endOldest) {
    if (auto ended = evictOldestLocked(seat, viewerHash)) {
      r = judgeLocked(seat, cidKey, cidHash, streamHash, viewerHash, cap, now);
      r.ended = std::move(ended);
    }
  }
  std::string line = beginLine();
  appendStartLine(line, names, r, r.byToken ? seat.tokenCap : cap);
  queueLine(line);
  return r;
}

StopResult stopLocked(const Seat& seat) {
  StopResult r;
  StreamNode* s = streams.find(seat.stream);
  if (!s) return r;
  ClientSet& clients = s->value;
  if (auto c = clients.find(seat.client); c != clients.end()) {
    clients.erase(c);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    r = {true, static_cast<std::int64_t>(clients.size()), false};
    std::string line = beginLine();
    appendStopLine(line, seat, r.count);
    queueLine(line);
  }
  if (clients.empty()) streams.erase(s);
  return r;
}

// The listed players of each stream, by index; made before the lock is
// taken.
using ByStream = std::unordered_map<std::string_view, std::vector<std::size_t>>;
ByStream groupByStream(const PresenceUpdate& u) {
  ByStream out;
  if (u.kickAbove <= 0) return out;
  for (std::size_t i = 0; i < u.listed.size(); ++i) out[u.listed[i].stream].push_back(i);
  return out;
}

RefreshResult refreshLocked(const PresenceUpdate& u, const ByStream& byStream, SteadyTime now) {
  RefreshResult r;
  for (const auto& seat : u.dropped) {
    StreamNode* s = streams.find(seat.stream);
    if (!s || !s->value.contains(seat.client)) continue;
    s->value.erase(seat.client);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    if (s->value.empty()) streams.erase(s);
    ++r.removed;
  }
  bool withAlive = u.alive.size() == u.listed.size();
  for (std::size_t i = 0; i < u.listed.size(); ++i) {
    const Seat& seat = u.listed[i];
    if (u.renewOnly) {
      StreamNode* s = streams.find(seat.stream);
      if (!s || !s->value.contains(seat.client)) continue;
      touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), s->value, now, false);
      ++r.refreshed;
      continue;
    }
    ClientSet& clients = streams.emplace(seat.stream).first->value;
    bool adopted = clients.insert(seat.client).second;
    SeenNode* n = touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), clients,
                              now, adopted);
    if (adopted) {
      n->value.adopted = true;
      if (u.keepServer) n->value.server = u.server;
    }
    n->value.joined = rules::joinedAt(now, withAlive ? u.alive[i] : 0,
                                      adopted ? std::nullopt : std::optional(n->value.joined));
    ++(adopted ? r.adopted : r.refreshed);
  }
  // Over its cap, a stream loses its newest players by SRS's join time,
  // however they got in: the viewer there first keeps watching.
  for (const auto& [stream, seats] : byStream) {
    StreamNode* s = streams.find(stream);
    if (!s) continue;
    auto size = static_cast<std::int64_t>(s->value.size());
    if (size <= u.kickAbove || r.kicked.size() >= u.kickMax) continue;
    std::unordered_set<std::string_view> here;
    for (std::size_t i : seats) here.insert(u.listed[i].client);
    std::vector<rules::Member> members;
    for (const auto& client : s->value) {
      SeenNode* n = lastSeen.find(makeCidKey(stream, client));
      members.push_back({client, n ? n->value.joined : now, here.contains(client)});
    }
    for (auto& client : rules::chooseKicks(std::move(members), u.kickAbove)) {
      // The rest wait for the next listing: they stay in the table, still
      // over the cap, and are chosen again.
      if (r.kicked.size() >= u.kickMax) break;
      Seat seat{std::string(stream), std::move(client)};
      r.kicked.push_back({seat, size});
      s->value.erase(seat.client);
      forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
      --size;
    }
    if (s->value.empty()) streams.erase(s);
  }
  return r;
}

// What the viewer API shows of a client's entry; join times are on the
// steady clock, shown on the wall clock of `now`.
void viewOf(const SeenNode& n, SteadyTime now, std::int64_t wallMs, ClientView& v) {
  v.server = n.value.server;
  v.listed = n.value.adopted;
  v.joinedMs =
      wallMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - n.value.joined).count();
  if (n.value.viewer) v.viewer = n.value.viewer->key();
}

// The in-memory table of one process, behind `mu`.
class MemoryStore final : public AdmissionStore {
 public:
  StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) override {
    std::string cidKey = makeCidKey(seat.stream, seat.client);
    std::size_t cidHash = LastSeen::hashOf(cidKey);
    std::size_t streamHash = Streams::hashOf(seat.stream);
    // The slots of the client and of its stream are most likely cache misses
    // in a large table; they load while this thread waits for the lock.
    lastSeen.prefetch(cidHash);
    streams.prefetch(streamHash);
    std::size_t viewerHash = seat.token.empty() ? 0 : Viewers::hashOf(seat.token);
    if (!seat.token.empty()) viewers.prefetch(viewerHash);
    // Escaping the names is the longest step of the line; done here it
    // keeps the lock short and gives the slots time to arrive.
    std::string names = startLineNames(seat);
    StartResult r;
    {
      std::lock_guard lock(mu);
      r = startLocked(seat, cidKey, cidHash, streamHash, viewerHash, names, cap, now);
    }
    writeQueued();
    return r;
  }
  StopResult stop(const Seat& seat) override {
    StopResult r;
    {
      std::lock_guard lock(mu);
      r = stopLocked(seat);
    }
    writeQueued();
    return r;
  }
  void expire(SteadyTime now) override {
    std::lock_guard lock(mu);
    cleanupExpiredLocked(now);
  }
  std::pair<std::size_t, std::size_t> presence() override {
    std::lock_guard lock(mu);
    std::size_t clients = 0;
    streams.forEach([&](const StreamNode& s) { clients += s.value.size(); });
    return {clients, streams.size()};
  }

  std::vector<std::pair<std::string, std::size_t>> streamSizes() override {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::size_t>> out;
    out.reserve(streams.size());
    streams.forEach([&](const StreamNode& s) { out.emplace_back(s.key(), s.value.size()); });
    return out;
  }

  std::optional<std::size_t> viewersAtCap(std::int64_t cap) override {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    viewers.forEach([&](const ViewerNode& v) { n += v.value.size >= cap; });
    return n;
  }

  std::optional<std::vector<ClientView>> clientsOf(std::string_view stream) override {
    std::vector<ClientView> out;
    SteadyTime now = platform::clock::steadyNow();
    std::int64_t wallMs = platform::clock::unixNow() * 1000;
    std::lock_guard lock(mu);
    StreamNode* s = streams.find(stream);
    if (!s) return out;
    out.reserve(s->value.size());
    for (const auto& client : s->value) {
      ClientView& v = out.emplace_back();
      v.stream = stream;
      v.client = client;
      if (SeenNode* n = lastSeen.find(makeCidKey(stream, client))) viewOf(*n, now, wallMs, v);
    }
    return out;
  }

  std::optional<std::vector<ClientView>> sessionsOf(std::string_view viewer) override {
    std::vector<ClientView> out;
    SteadyTime now = platform::clock::steadyNow();
    std::int64_t wallMs = platform::clock::unixNow() * 1000;
    std::lock_guard lock(mu);
    ViewerNode* v = viewers.find(viewer);
    if (!v) return out;
    for (SeenNode* n = v->value.oldest; n; n = n->value.viewerNewer) {
      ClientView& c = out.emplace_back();
      std::string_view key = n->key();
      c.stream = key.substr(0, n->value.split);
      c.client = key.substr(n->value.split + 1);
      viewOf(*n, now, wallMs, c);
    }
    return out;
  }

  RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) override {
    ByStream byStream = groupByStream(update);
    std::lock_guard lock(mu);
    auto t0 = std::chrono::steady_clock::now();
    RefreshResult r = refreshLocked(update, byStream, now);
    r.lockHeld = std::chrono::steady_clock::now() - t0;
    return r;
  }
};

}  // namespace

AdmissionStore& memoryStore() {
  // Built on first use: the service takes its address during static
  // initialisation.
  static MemoryStore& memory = *new MemoryStore;
  return memory;
}

std::map<std::string, std::set<std::string>> snapshotForTest() {
  std::lock_guard lock(mu);
  std::map<std::string, std::set<std::string>> out;
  streams.forEach([&](const StreamNode& s) {
    out[std::string(s.key())].insert(s.value.begin(), s.value.end());
  });
  return out;
}

std::set<std::string> lastSeenKeysForTest() {
  std::lock_guard lock(mu);
  std::set<std::string> out;
  lastSeen.forEach([&](const SeenNode& n) { out.insert(std::string(n.key())); });
  return out;
}

void clearMemoryStoreForTest() {
  std::lock_guard lock(mu);
  streams.clear();
  lastSeen.clear();
  viewers.clear();
  orphans.clear();
  oldest = newest = nullptr;
}

}  // namespace seatcap
