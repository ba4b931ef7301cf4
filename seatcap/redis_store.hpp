#pragma once
// The admission table in Redis, shared by every seatcap process that points
// at the same server and prefix. Per stream one sorted set of client ids
// scored by their last-seen time in Redis's own clock (milliseconds), which
// expires a little after the 20 s rule so an abandoned stream vanishes. Each
// callback is one script run, atomic across processes.

#include "settings.hpp"
#include "store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

struct RedisOptions {
  RedisAddress address;
  std::string prefix = "seatcap:";
  std::chrono::milliseconds ttl{20000};     ///< a client older than this is forgotten
  std::chrono::milliseconds keyTtl{25000};  ///< a stream untouched this long vanishes
  std::chrono::milliseconds timeout{200};   ///< connect and each command
  std::chrono::milliseconds maxBackoff{400};
  /// Receives the lines of the store: decisions, and the store going bad and
  /// coming back.
  std::function<void(std::string_view)> log;
};

/// One connection per calling thread, made on first use and remade with
/// back-off after a failure. While Redis cannot be reached every operation
/// reports itself unavailable at once.
class RedisStore final : public AdmissionStore {
 public:
  explicit RedisStore(RedisOptions options);
  ~RedisStore() override;

  StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) override;
  StopResult stop(const Seat& seat) override;
  void expire(SteadyTime now) override;
  RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) override;
  std::pair<std::size_t, std::size_t> presence() override;

  /// "host:port/db", as the lines name the store.
  std::string name() const;

  struct Conn;

 private:
  struct Reply;
  enum class Script { Start, Stop, Expire, Presence };

  Conn* conn(std::string& error);
  // Runs EVALSHA for each of `calls` in one round trip; loads the scripts
  // again when Redis has lost them. Empty result on failure, `error` set.
  std::vector<Reply> run(Script script, const std::vector<std::vector<std::string>>& calls,
                         std::string& error);
  std::vector<std::string> scanStreams(Conn& c, std::string& error);
  void failed(const std::string& error);
  void succeeded();

  RedisOptions options_;
  std::uint64_t id_;
  std::mutex shaMu_;
  std::vector<std::string> shas_;  // by Script; empty until loaded
  std::atomic<bool> bad_{false};
  std::mutex stateMu_;  // orders the two state lines
};

}  // namespace seatcap
