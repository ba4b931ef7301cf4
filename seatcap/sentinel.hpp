#pragma once
// Following the primary that Redis Sentinel names. A watcher thread asks the
// sentinels in turn for the primary, checks with ROLE that the node it named
// is one, and listens for the sentinels' +switch-master messages so that a
// failover is followed before a callback meets the old primary. Callers
// report a primary that failed them; until a primary is confirmed again they
// are told at once that none is known, so no callback waits on the search.

#include "redis_address.hpp"
#include "redis_link.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace seatcap {

struct SentinelOptions {
  RedisTarget target;                      ///< sentinels, master name, data credentials, database
  std::string sentinelPassword;            ///< "redis_sentinel_password"; empty: none
  std::chrono::milliseconds timeout{200};  ///< connect and each exchange
  std::chrono::milliseconds retry{100};    ///< between searches while no primary is known
  bool follow = true;                      ///< subscribe to +switch-master
  /// Receives the lines: the primary found, the primary moved.
  std::function<void(std::string_view)> log;
};

/// Asks the sentinels in turn, beginning with the one at `first`, for the
/// primary's address; `first` is left at the one that answered. Returns ""
/// or why none did.
std::string askSentinels(const SentinelOptions& o, std::size_t& first, RedisNode& out);

/// A sentinel's reply to SENTINEL get-master-addr-by-name: "" with the
/// primary in `out`, or what the sentinel at `sentinel` answered instead.
std::string primaryFromReply(const redisReply& r, const RedisNode& sentinel,
                             std::string_view masterName, RedisNode& out);

/// A message of the +switch-master channel: whether it moves `masterName`'s
/// primary, to `out`.
bool switchFromMessage(const redisReply& r, std::string_view masterName, RedisNode& out);

class SentinelPrimary {
 public:
  explicit SentinelPrimary(SentinelOptions options);
  ~SentinelPrimary();
  SentinelPrimary(const SentinelPrimary&) = delete;
  SentinelPrimary& operator=(const SentinelPrimary&) = delete;

  struct View {
    bool known = false;  ///< a confirmed primary that nobody has reported failing
    RedisNode node;      ///< the last confirmed primary (also while searching)
    std::uint64_t epoch = 0;
    std::string error;  ///< why none is known
  };
  View current();

  /// Changes whenever another node becomes the primary; a connection made
  /// under an older epoch goes to a node that may no longer be it.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

  /// The primary of `epoch` failed a caller (unreachable, -READONLY, not a
  /// primary): search again. Reports of an older epoch are ignored.
  void suspect(std::uint64_t epoch, std::string_view why);

  /// Times the primary moved to another node after the first was found.
  std::uint64_t moves() const { return moves_.load(std::memory_order_relaxed); }

  /// Whether the thread that follows the sentinels runs: without it the
  /// primary is searched by the callers and +switch-master goes unheard.
  bool watching() const { return thread_.joinable(); }

  /// Waits until a primary is known or `limit` has passed; whether it is.
  bool waitKnown(std::chrono::milliseconds limit);

 private:
  void loop();
  void search();
  void adopt(const RedisNode& node);
  void subscribe();
  void readSwitches();
  void wake();

  SentinelOptions o_;
  std::mutex mu_;  // guards the fields below up to `searchMu_`
  std::condition_variable knownCv_;
  RedisNode node_;
  bool found_ = false;
  bool suspected_ = false;
  std::string error_ = "no primary asked for yet";
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> moves_{0};

  std::mutex searchMu_;  // one search at a time; held by the watcher
  std::size_t first_ = 0;
  RedisLink sub_;
  std::chrono::steady_clock::time_point nextSubscribe_{};
  std::chrono::steady_clock::time_point nextInlineSearch_{};

  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace seatcap
