#pragma once
// The admission table in Redis, shared by every seatcap process that points
// at the same server and prefix. Per stream one sorted set of client ids
// scored by the end of their life, less the 20 s rule, in Redis's own clock
// (milliseconds): 20 s for a hook, 60 s for a listing, so a short outage of
// one edge's seatcap frees none of its viewers' places. The key expires a
// little after the longest life so an abandoned stream vanishes. Beside it
// the players a listing adopted and everyone's join time. Each callback is
// one script run, atomic across processes.

#include "redis_address.hpp"
#include "sentinel.hpp"
#include "store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

/// One SCAN reply: its cursor into `cursor`, and its keys that do not begin
/// with `own` appended to `keys`. "" or why the reply is not one.
std::string parseScanReply(const redisReply& r, std::string_view own, std::string& cursor,
                           std::vector<std::string>& keys);

/// What a script run gave back: an array's integers (0 for an element that
/// is neither integer nor text) and its texts, each in order.
struct ScriptReply {
  std::vector<long long> values;
  std::vector<std::string> texts;
};
ScriptReply scriptReplyOf(const redisReply& r);

struct RedisOptions {
  RedisTarget address;
  std::string sentinelPassword;  ///< the sentinels' own, when they ask for one
  std::string prefix = "seatcap:";
  std::chrono::milliseconds ttl{20000};  ///< a client older than this is forgotten
  /// A client a listing renewed lives this long: an edge whose seatcap is
  /// away for less keeps its viewers' places.
  std::chrono::milliseconds listedTtl{60000};
  std::chrono::milliseconds keyTtl{65000};     ///< a stream untouched this long vanishes
  std::chrono::milliseconds timeout{200};      ///< connect and each command
  std::chrono::milliseconds probeEvery{1000};  ///< while the store is bad
  /// Receives the lines of the store: decisions, and the store going bad and
  /// coming back.
  std::function<void(std::string_view)> log;
};

/// One connection per calling thread, made on first use and closed with the
/// store. A connection that
/// fails without a time-out (one Redis closed meanwhile) is replaced and the
/// command sent once more. Any other failure opens a breaker: while it is
/// open every operation reports itself unavailable at once, and one call a
/// second probes whether Redis is back. With sentinels, connections go to
/// the primary they name, and move when it moves.
class RedisStore final : public AdmissionStore, public std::enable_shared_from_this<RedisStore> {
 public:
  explicit RedisStore(RedisOptions options);
  ~RedisStore() override;

  StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) override;
  StopResult stop(const Seat& seat) override;
  void expire(SteadyTime now) override;
  RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) override;
  std::pair<std::size_t, std::size_t> presence() override;
  bool markCounted() override;
  std::vector<std::pair<std::string, std::size_t>> streamSizes() override;
  std::optional<std::vector<ClientView>> clientsOf(std::string_view stream) override;
  std::optional<std::vector<ClientView>> sessionsOf(std::string_view viewer) override;
  /// A set per SRS server_id, living a minute past its last ask: an ask no
  /// edge takes by then concerns a player long gone.
  bool askEnd(std::string_view server, const Seat& seat) override;
  std::vector<Seat> takeEnds(std::string_view server, std::size_t max) override;

  /// Queued on the stream's lane; the result comes from the lane's thread.
  /// A store not held by a shared_ptr, or a full lane, answers at once.
  void startAsync(const Seat& seat, std::int64_t cap, SteadyTime now,
                  std::function<void(StartResult)> done) override;
  void stopAsync(const Seat& seat, std::function<void(StopResult)> done) override;

  /// Starts the lanes the callbacks' scripts are pipelined on, `count` of
  /// them, once for the process: each a thread with a connection per store,
  /// sending what queued while its last round trip was under way; a
  /// thread's calls always take the same one. False when the threads could
  /// not all be had. Before it (tests, a check of the settings) the calls
  /// are made on the callers' threads.
  static bool startLanes(unsigned count);

  /// "host:port/db" (or "name/db via sentinels"), as the lines name the store.
  std::string name() const;

  /// The primary in use and how often it moved; empty without sentinels.
  struct Primary {
    std::string address;
    std::uint64_t moves = 0;
  };
  std::optional<Primary> primary();
  /// Waits until the sentinels have named a primary (true at once without
  /// sentinels); whether one is known.
  bool waitPrimary(std::chrono::milliseconds limit);
  /// Whether the last judgement of Redis was good.
  bool up() const { return !bad_.load(std::memory_order_relaxed); }
  /// False only for a store behind sentinels whose watching thread could
  /// not be had.
  bool watchingSentinels() const { return !sentinel_ || sentinel_->watching(); }

  struct Conn;
  struct Lane;
  struct Job;

 private:
  struct Reply;
  enum class Script { Start, Stop, Expire, Presence, Kick, Clients, Sessions };
  using Call = std::pair<Script, std::vector<std::string>>;

  // This thread's connection to this store, made on first use.
  std::shared_ptr<Conn> threadConn();
  bool open(Conn& c, std::string& error);
  std::string adoptedKey(std::string_view stream) const;
  std::string joinedKey(std::string_view stream) const;
  std::string markKey() const;
  // A viewer's sessions, by its id, and the viewer and SRS server of each
  // client of a stream.
  std::string viewerKey(std::string_view id) const;
  std::string clientsKey(std::string_view stream) const;
  // One use of Redis: passes the breaker, then gives `op` this thread's
  // connection, a fresh one once more when a kept one failed without a
  // time-out. `op` returns false with `error` set on a network failure.
  // Empty `error` and true when the operation went through.
  bool use(const std::function<bool(Conn&, std::string&)>& op, std::string& error);
  // Runs EVALSHA for each of `calls` in one round trip on `c`; loads the
  // scripts again when Redis has lost them. False on a network failure;
  // a reply Redis refused leaves `out` empty with `error` set.
  bool runOn(Conn& c, Script script, const std::vector<std::vector<std::string>>& calls,
             std::vector<Reply>& out, std::string& error);
  bool runOn(Conn& c, const std::vector<Call>& calls, std::vector<Reply>& out, std::string& error);
  std::vector<std::string> startArgs(const Seat& seat, std::int64_t cap) const;
  std::vector<std::string> stopArgs(const Seat& seat) const;
  StartResult startResult(const Seat& seat, std::int64_t cap, const Reply* reply) const;
  StopResult stopResult(const Seat& seat, const Reply* reply) const;
  // One lane's batch: every call in one round trip, then each answered.
  void runBatch(std::vector<Job>& jobs);
  static void laneLoop(const std::shared_ptr<Lane>& lane);
  void queue(Job job);
  std::vector<Reply> run(Script script, const std::vector<std::vector<std::string>>& calls,
                         std::string& error);
  bool scanStreams(Conn& c, std::vector<std::string>& keys, std::string& error);
  // The connection went wrong in a way that means the primary moved.
  void lostPrimary(Conn& c, const std::string& error);
  // The breaker: whether this call may reach Redis now.
  bool mayTry(std::uint64_t& generation);
  void failed(const std::string& error, std::uint64_t generation);
  void succeeded(std::uint64_t generation);
  // Redis's clock minus the steady clock, in ms, from the last replies; the
  // deadline a start script gets so that it changes nothing once this side
  // has given up on it.
  std::int64_t deadlineFor(std::chrono::steady_clock::time_point sent) const;
  void learnClock(long long redisMs, std::chrono::steady_clock::time_point received);

  RedisOptions options_;
  std::unique_ptr<SentinelPrimary> sentinel_;
  std::uint64_t id_;
  std::mutex shaMu_;
  std::vector<std::string> shas_;  // by Script; empty until loaded
  std::atomic<bool> bad_{false};
  std::atomic<std::int64_t> probeAt_{0};      // steady ns; next probe while bad
  std::atomic<std::uint64_t> generation_{0};  // counts the state changes
  std::atomic<std::uint64_t> badEpoch_{0};    // the primary's epoch when judged bad
  std::atomic<std::int64_t> clockOffset_{0};
  std::atomic<bool> clockKnown_{false};
  std::mutex stateMu_;  // orders the two state lines
  std::mutex connsMu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // every thread's, closed with the store
};

}  // namespace seatcap
