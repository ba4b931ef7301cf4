#pragma once
// Where the shared store lives and how to log in to it, as the `redis`
// setting writes it: "host:port", "redis://[[user]:password@]host[:port][/db]",
// or "redis-sentinel://[[user]:password@]host[:port][,host[:port]...][/db]#name"
// for a primary that Redis Sentinel hands over between hosts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace seatcap {

inline constexpr int kRedisPort = 6379;
inline constexpr int kSentinelPort = 26379;

/// One server: a data node or a sentinel.
struct RedisNode {
  std::string host;
  int port = kRedisPort;

  /// "host:port", "[v6]:port" for an IPv6 address.
  std::string text() const;
  bool operator==(const RedisNode&) const = default;
};

/// What the `redis` setting names.
struct RedisTarget {
  RedisNode node;                    ///< the data node, unless sentinels are asked
  std::vector<RedisNode> sentinels;  ///< empty: connect to `node` directly
  std::string masterName;            ///< the sentinels' name of the primary
  std::string user;                  ///< an ACL user; empty: the default user
  std::string password;              ///< the data nodes' password
  bool auth = false;                 ///< send AUTH (a password was given)
  std::int64_t db = 0;

  bool operator==(const RedisTarget&) const = default;
};

/// Parses the `redis` setting. User and password may be percent-encoded
/// (%40 for "@"). Returns "" or why `text` is not an address; the error
/// shows the text with its password masked.
std::string parseRedisTarget(std::string_view text, RedisTarget& out);

/// `text` with the password replaced by "***", for lines and error texts;
/// text without a password comes back unchanged.
std::string maskRedisPassword(std::string_view text);

/// The data nodes' name in lines: "host:port/db", or "name/db via
/// host:port,..." when the sentinels are asked for the primary.
std::string describeTarget(const RedisTarget& t);

}  // namespace seatcap
