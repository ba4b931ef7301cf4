#pragma once
// One connection to a Redis node, set up the way every connection of the
// store is: connect with a time-out, AUTH when a password is set, then ROLE
// (when only a primary will do) or PING, then SELECT, all in one round trip.
// Error texts name the setting that holds the credentials and never the
// password itself.

#include "redis_address.hpp"

#include <hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

/// The most elements one array reply may announce. hiredis 0.14 allocates
/// the announced count at once, so without a bound one line from a broken or
/// lying server ("*2000000000") asks for gigabytes before any element came.
constexpr int kMaxReplyElements = 1 << 20;

/// Makes `reader` refuse, as out of memory, an array over kMaxReplyElements.
void boundReplies(redisReader* reader);

/// The text of an error or status reply.
std::string_view replyText(const redisReply& r);

/// Owns one hiredis context; empty when `ctx` is null.
class RedisLink {
 public:
  RedisLink() = default;
  RedisLink(RedisLink&& o) noexcept : ctx(o.ctx), timedOut(o.timedOut) { o.ctx = nullptr; }
  RedisLink& operator=(RedisLink&& o) noexcept;
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;
  ~RedisLink() { drop(); }

  void drop();
  explicit operator bool() const { return ctx != nullptr; }

  /// Sends every command, then reads every reply. False on a network
  /// failure, `error` set; the connection is dropped then.
  bool exchange(const std::vector<std::vector<std::string>>& commands,
                std::vector<RedisReplyPtr>& replies, std::string& error);

  redisContext* ctx = nullptr;
  bool timedOut = false;  ///< the last exchange failed by its time-out
};

/// Why a set-up failed.
enum class LinkFailure {
  None,
  Unreachable,  ///< no connection, or it broke
  Refused,      ///< the credentials were refused, or the node asks for some
  NotPrimary,   ///< the node is a replica (or a sentinel)
  Broken,       ///< any other error reply
};

struct LinkSetup {
  RedisNode node;
  std::string user;
  std::string password;
  bool auth = false;
  /// The setting the credentials come from, as error texts name it.
  std::string setting = "redis";
  std::int64_t db = 0;
  bool requirePrimary = false;
  std::chrono::milliseconds timeout{200};  ///< connect, and each exchange after
};

/// Data-node set-up for `t`'s credentials and database at `node`.
LinkSetup dataSetup(const RedisTarget& t, const RedisNode& node, std::chrono::milliseconds timeout);

/// Connects and sets up `out`. On failure `out` is empty and `error` says
/// why, with the node's address and without the password.
LinkFailure openLink(const LinkSetup& setup, RedisLink& out, std::string& error);

/// `text` with every occurrence of `secret` replaced by "***".
std::string scrubSecret(std::string text, std::string_view secret);

/// Whether an error reply says the node is a replica now (-READONLY), or
/// that it wants other credentials (-NOAUTH, -WRONGPASS).
bool isReadOnlyReply(std::string_view error);
bool isAuthReply(std::string_view error);

}  // namespace seatcap
