#pragma once
// The decisions that keep a stream at its cap beside SRS, as plain functions
// over plain records: which key a client counts under, which players a
// stream over its cap loses, which refusals are still held and which
// refused players SRS serves anyway, and how long an entry lives. The
// callbacks, the listing and the stores call them; none of them does I/O
// or takes a lock.

#include "hook_request.hpp"
#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace seatcap::rules {

// ---- stream identity ----

/// What a client is counted under. With `srsIdentity` (SRS's API is listed,
/// or HLS and RTMP viewers count together) the stream is what SRS says it
/// is, the hook's vhost and `stream_url`, so `demo.x` and `demo.` (which SRS
/// serves as `demo`) count against `demo`; an HLS session keeps `.m3u8`
/// after it unless `mergeHls`. Without it, vhost/app/stream as the hook
/// spells them. When HLS and RTMP share one key, an HLS session's client is
/// "hls:" and its id: SRS draws HLS session ids and connection ids apart, so
/// an hls_ctx that copies a player's id is another client.
Seat seatOfHook(const HookRequest& hook, bool srsIdentity, bool mergeHls);

/// The same for a player of SRS's client list: its vhost's name, its `url`
/// (the hooks' stream_url), its `type` and its `id`.
Seat seatOfListed(std::string_view vhostName, std::string_view url, std::string_view type,
                  std::string_view id, bool mergeHls);

/// The id SRS knows a seat's client by.
std::string_view srsClientId(std::string_view seatClient);

/// SRS keeps one list entry per client id: an HLS session whose hls_ctx
/// copies an RTMP or FLV player's id takes over that player's entry, and
/// once the session ends the player is listed no more while it plays on.
/// Whether the listed player `seat` is such a one, by the ids of the HLS
/// sessions a listing showed.
bool entryTakenByHls(const Seat& seat, const std::unordered_set<std::string_view>& hlsIds,
                     bool mergeHls);

// ---- who leaves a stream over its cap ----

/// One client present on a stream, with the moment SRS says it joined.
struct Member {
  std::string client;
  SteadyTime joined;
  bool listedHere = false;  ///< in the listing being applied, so it can be ended there
};

/// Over `cap`, the newest by join time go, however they got in (a hook, a
/// listing, fail-open): the viewer there first keeps watching. Returns the
/// clients to end, newest first; only listed ones can be ended, and a newer
/// one that is not listed still takes its place in the order (it is ended by
/// the listing that shows it).
std::vector<std::string> chooseKicks(std::vector<Member> members, std::int64_t cap);

/// SRS's join time of a listed player: the listing's time less its `alive`;
/// an earlier join already known stands (the earliest listing that showed it).
SteadyTime joinedAt(SteadyTime listedAt, double alive, std::optional<SteadyTime> known);

// ---- refusals ----

/// The clients refused, kept until SRS stops listing them: a refused client
/// is never adopted from a listing, and one whose sent bytes grow while it
/// is listed is served without a hook. Bounded: past `max` entries the
/// oldest refusal goes first.
class RefusalMemory {
 public:
  explicit RefusalMemory(std::size_t max = 10000) : max_(max) {}

  void note(const std::string& key, SteadyTime now);
  void forget(const std::string& key);
  bool holds(const std::string& key) const { return at_.contains(key); }
  std::size_t size() const { return at_.size(); }
  void clear();

  struct Listed {
    std::string key;             ///< stream key "|" client
    std::int64_t sendBytes = 0;  ///< -1 unknown (an HLS session)
  };
  /// One tick's good listings, begun at `began`. `complete` when every SRS
  /// server answered: only then does a refusal missed by two such listings in
  /// a row (one may skip a client as SRS pages) go. Returns the keys of
  /// refused clients that SRS served since the last listing begun after
  /// their refusal.
  std::vector<std::string> observe(const std::vector<Listed>& listed, SteadyTime began,
                                   bool complete);

 private:
  struct Entry {
    SteadyTime at;
    int misses = 0;
    std::optional<std::int64_t> sent;  ///< from a listing begun after the refusal
  };
  std::size_t max_;
  std::unordered_map<std::string, Entry> at_;
  std::deque<std::pair<std::string, SteadyTime>> order_;  // oldest first
};

// ---- entry lifetimes ----

/// How long a hook-admitted client lives without a repeat (the 20-s rule).
inline constexpr std::chrono::seconds kHookLife = kClientTTL;
/// How long an entry a listing renewed lives in a shared store: an edge
/// whose seatcap is away keeps its viewers' places this long.
inline constexpr std::chrono::seconds kListedLife{60};

/// Whether a server whose API last answered at `lastGood` is still in the
/// spell in which the places it confirmed, and those its hooks admitted
/// since, are held without the 20-s rule.
bool holdThroughGap(std::optional<SteadyTime> lastGood, SteadyTime now, std::chrono::seconds hold);

}  // namespace seatcap::rules
