#include "memory_store.hpp"

#include "log.hpp"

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
using Streams = std::unordered_map<std::string, ClientSet, TextHash, std::equal_to<>>;

struct Seen;
using LastSeen = std::unordered_map<std::string, Seen, TextHash, std::equal_to<>>;
using SeenNode = LastSeen::value_type;

struct Seen {
  SteadyTime at;
  // Neighbours in last-seen order. Map nodes never move, so plain pointers
  // stay valid across rehashing.
  SeenNode* older = nullptr;
  SeenNode* newer = nullptr;
  // Where the client key divides into stream key and client id, for each
  // present client that makes this key. One, unless "|" inside the names
  // lets two (stream, client) pairs share a key; they then share one time.
  std::uint32_t split = 0;
  std::vector<std::uint32_t> moreSplits;
};

// The tables live until the process ends: the expiry task is never joined.
std::mutex& mu = *new std::mutex;
Streams& streams = *new Streams;
LastSeen& lastSeen = *new LastSeen;
// Oldest and newest entry of `lastSeen`, ordered by their time, so the expiry
// pass touches only the clients that expire.
SeenNode* oldest = nullptr;
SeenNode* newest = nullptr;
// Present clients whose client key lost its time because another client with
// the same key stopped; the next expiry pass removes them.
std::vector<std::pair<std::string, std::string>>& orphans =
    *new std::vector<std::pair<std::string, std::string>>;

// ---- last-seen order ----

void unlink(SeenNode* n) {
  Seen& s = n->second;
  (s.older ? s.older->second.newer : oldest) = s.newer;
  (s.newer ? s.newer->second.older : newest) = s.older;
  s.older = s.newer = nullptr;
}

// Starts read the clock before they wait for `mu`, so an entry can arrive a
// little out of order; it walks back past the few newer ones.
void insertByTime(SeenNode* n) {
  SeenNode* after = newest;
  while (after && after->second.at > n->second.at) after = after->second.older;
  Seen& s = n->second;
  s.older = after;
  s.newer = after ? after->second.newer : oldest;
  (s.older ? s.older->second.newer : oldest) = n;
  (s.newer ? s.newer->second.older : newest) = n;
}

// Stores `now` under the client key; `split` names the (stream, client) pair.
void touchLocked(const std::string& cidKey, std::size_t split, SteadyTime now, bool newClient) {
  auto [it, inserted] = lastSeen.try_emplace(cidKey);
  SeenNode* n = &*it;
  Seen& s = n->second;
  auto at = static_cast<std::uint32_t>(split);
  if (inserted) {
    s.split = at;
  } else {
    unlink(n);
    if (newClient && s.split != at &&
        std::find(s.moreSplits.begin(), s.moreSplits.end(), at) == s.moreSplits.end())
      s.moreSplits.push_back(at);
  }
  s.at = now;
  insertByTime(n);
}

void removeClientLocked(std::string_view stream, std::string_view clientID) {
  auto it = streams.find(stream);
  if (it == streams.end()) return;
  if (auto c = it->second.find(clientID); c != it->second.end()) it->second.erase(c);
  if (it->second.empty()) streams.erase(it);
}

// Drops the time of `cidKey`; other clients that shared the key lose theirs
// with it and are left for the next expiry pass.
void forgetLocked(std::string_view cidKey, std::size_t split) {
  auto it = lastSeen.find(cidKey);
  if (it == lastSeen.end()) return;
  Seen& s = it->second;
  auto orphan = [&](std::uint32_t at) {
    if (at != split) orphans.emplace_back(cidKey.substr(0, at), cidKey.substr(at + 1));
  };
  orphan(s.split);
  for (auto at : s.moreSplits) orphan(at);
  unlink(&*it);
  lastSeen.erase(it);
}

void cleanupExpiredLocked(SteadyTime now) {
  for (const auto& [stream, clientID] : orphans)
    if (!lastSeen.contains(makeCidKey(stream, clientID))) removeClientLocked(stream, clientID);
  orphans.clear();
  while (oldest && now - oldest->second.at > kClientTTL) {
    SeenNode* n = oldest;
    std::string_view key = n->first;
    auto drop = [&](std::uint32_t at) {
      removeClientLocked(key.substr(0, at), key.substr(at + 1));
    };
    drop(n->second.split);
    for (auto at : n->second.moreSplits) drop(at);
    unlink(n);
    lastSeen.erase(lastSeen.find(key));
  }
}

// Steps of a start once `mu` is held: expiry pass, then repeat, admit or
// refuse. The line is queued here, in table order, and written after `mu`.
StartResult startLocked(const Seat& seat, const std::string& cidKey, std::int64_t cap,
                        SteadyTime now) {
  cleanupExpiredLocked(now);
  ClientSet& clients = streams.try_emplace(seat.stream).first->second;
  StartResult r;
  if (clients.contains(seat.client)) {
    touchLocked(cidKey, seat.stream.size(), now, false);
    r = {Verdict::Repeated, static_cast<std::int64_t>(clients.size())};
  } else if (static_cast<std::int64_t>(clients.size()) < cap) {
    clients.insert(seat.client);
    touchLocked(cidKey, seat.stream.size(), now, true);
    r = {Verdict::Admitted, static_cast<std::int64_t>(clients.size())};
  } else {
    r = {Verdict::Refused, static_cast<std::int64_t>(clients.size())};
  }
  std::string line = beginLine();
  appendStartLine(line, seat, r, cap);
  queueLine(std::move(line));
  return r;
}

StopResult stopLocked(const Seat& seat) {
  StopResult r;
  auto it = streams.find(seat.stream);
  if (it == streams.end()) return r;
  ClientSet& clients = it->second;
  if (auto c = clients.find(seat.client); c != clients.end()) {
    clients.erase(c);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    r = {true, static_cast<std::int64_t>(clients.size()), false};
    std::string line = beginLine();
    appendStopLine(line, seat, r.count);
    queueLine(std::move(line));
  }
  if (clients.empty()) streams.erase(it);
  return r;
}

RefreshResult refreshLocked(const PresenceUpdate& u, SteadyTime now) {
  RefreshResult r;
  // Streams are judged absent as they were before this update: dropping
  // the last client of a stream must not let its listed players be adopted.
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> absent;
  if (u.adopt)
    for (const auto& seat : u.listed)
      if (!streams.contains(seat.stream)) absent.insert(seat.stream);
  for (const auto& seat : u.dropped) {
    auto it = streams.find(seat.stream);
    if (it == streams.end() || !it->second.contains(seat.client)) continue;
    it->second.erase(seat.client);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    if (it->second.empty()) streams.erase(it);
    ++r.removed;
  }
  for (const auto& seat : u.listed) {
    if (absent.contains(seat.stream)) {
      if (!streams[seat.stream].insert(seat.client).second) continue;
      touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), now, true);
      ++r.adopted;
      continue;
    }
    auto it = streams.find(seat.stream);
    if (it == streams.end() || !it->second.contains(seat.client)) continue;
    touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), now, false);
    ++r.refreshed;
  }
  return r;
}

// The in-memory table of one process, behind `mu`.
class MemoryStore final : public AdmissionStore {
 public:
  StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) override {
    std::string cidKey = makeCidKey(seat.stream, seat.client);
    StartResult r;
    {
      std::lock_guard lock(mu);
      r = startLocked(seat, cidKey, cap, now);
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
    for (const auto& [stream, set] : streams) clients += set.size();
    return {clients, streams.size()};
  }

  RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) override {
    std::lock_guard lock(mu);
    auto t0 = std::chrono::steady_clock::now();
    RefreshResult r = refreshLocked(update, now);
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
  for (const auto& [stream, clients] : streams) out[stream].insert(clients.begin(), clients.end());
  return out;
}

std::set<std::string> lastSeenKeysForTest() {
  std::lock_guard lock(mu);
  std::set<std::string> out;
  for (const auto& kv : lastSeen) out.insert(kv.first);
  return out;
}

void clearMemoryStoreForTest() {
  std::lock_guard lock(mu);
  streams.clear();
  lastSeen.clear();
  orphans.clear();
  oldest = newest = nullptr;
}

}  // namespace seatcap
