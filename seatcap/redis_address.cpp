/*
 * Turns the `redis` setting into a RedisTarget and back into text fit for log lines.
 * parseRedisTarget() cuts the text from the outside in: split() takes off the scheme and
 * credentials, then the master name and database go, and parseNode() reads each host that is left.
 * Errors travel as strings, empty for success, and quote the address through maskRedisPassword(),
 * which uses the same split() so that parsing and masking agree on where the credentials end.
 */
#include "redis_address.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>

namespace seatcap {

namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kSentinelScheme = "redis-sentinel://";

// "host", "host:port", "[v6]" or "[v6]:port".
std::string parseNode(std::string_view text, int defaultPort, RedisNode& out) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return "no closing bracket";
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    // After the bracket only a port may follow: "[::1]:6380" gives host "::1" and port 6380, while
    // "[::1]x" is refused.
    if (!after.empty() && !after.starts_with(':')) return "bad port";
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return "bad port";
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return "bad port";
  }
  if (host.empty()) return "no host";
  // The host is stored before the port is checked, so `out` may be half filled on an error; the
  // callers pass a local and drop it then.
  out.host = std::string(host);
  out.port = defaultPort;
  if (port.empty()) return "";
  auto n = platform::text::parseInt(port);
  // The range is checked on the parsed value, before the cast to int could narrow it.
  if (!n.error.empty() || n.value < 1 || n.value > 65535) return "bad port";
  out.port = static_cast<int>(n.value);
  return "";
}

// Splits "scheme://userinfo@rest" at the last "@", so a password holding an
// unencoded "@", "/" or "#" still parses and is still masked.
struct Parts {
  std::string_view scheme;  // with "://", empty for "host:port"
  std::string_view userinfo;
  bool hasUserinfo = false;
  std::string_view rest;
};

Parts split(std::string_view text) {
  Parts p;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    p.rest = text;
  } else {
    p.scheme = text.substr(0, sep + 3);
    p.rest = text.substr(sep + 3);
  }
  if (auto at = p.rest.rfind('@'); at != std::string_view::npos) {
    p.userinfo = p.rest.substr(0, at);
    p.hasUserinfo = true;
    p.rest = p.rest.substr(at + 1);
  }
  return p;
}

}  // namespace

std::string RedisNode::text() const {
  // Hosts are stored without brackets, so a colon in one marks an IPv6 address, which needs them
  // back to keep the port apart.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string maskRedisPassword(std::string_view text) {
  Parts p = split(text);
  if (!p.hasUserinfo) return std::string(text);
  auto colon = p.userinfo.find(':');
  // Without a colon the whole userinfo may be a password.
  std::string_view user = colon == std::string_view::npos ? "" : p.userinfo.substr(0, colon);
  return fmt::format("{}{}:***@{}", p.scheme, user, p.rest);
}

std::string parseRedisTarget(std::string_view text, RedisTarget& out) {
  auto bad = [&](std::string_view why) {
    return fmt::format("redis address {}: {}", platform::text::quote(maskRedisPassword(text)), why);
  };
  Parts p = split(text);
  bool sentinel = p.scheme == kSentinelScheme;
  if (p.scheme == "rediss://")
    return bad("TLS is not supported; use redis:// on a private network");
  if (!p.scheme.empty() && p.scheme != kRedisScheme && !sentinel)
    return bad("the scheme is neither redis:// nor redis-sentinel://");
  // Filled locally and moved to `out` only on success, so a failed parse leaves the caller's
  // target as it was.
  RedisTarget t;
  if (p.hasUserinfo) {
    if (p.scheme.empty()) return bad("a password needs the redis:// form");
    // The first colon ends the user, so a password may hold colons but a user must write one as
    // %3A. Splitting comes before decoding for that reason. In ":pw@" the user is empty.
    auto colon = p.userinfo.find(':');
    if (colon == std::string_view::npos)
      return bad("no password: write user:password@ or :password@");
    if (!platform::url::percentDecode(p.userinfo.substr(0, colon), t.user) ||
        !platform::url::percentDecode(p.userinfo.substr(colon + 1), t.password))
      return bad("bad percent-encoding in the credentials");
    if (t.password.empty()) return bad("empty password");
    t.auth = true;
  }
  std::string_view rest = p.rest;
  if (sentinel) {
    auto hash = rest.find('#');
    if (hash == std::string_view::npos || hash + 1 == rest.size())
      return bad("no master name: end the address with #name");
    t.masterName = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  } else if (rest.find('#') != std::string_view::npos) {
    return bad("a master name needs the redis-sentinel:// form");
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (p.scheme.empty()) return bad("a database needs the redis:// form");
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    // A bare trailing "/" is accepted and leaves database 0.
    if (!db.empty()) {
      auto n = platform::text::parseInt(db);
      if (!n.error.empty() || n.value < 0) return bad("bad database number");
      t.db = n.value;
    }
  }
  if (!sentinel) {
    if (auto err = parseNode(rest, kRedisPort, t.node); !err.empty()) return bad(err);
    out = std::move(t);
    return "";
  }
  std::size_t from = 0;
  // Runs at least once, so a sentinel target that parses has at least one sentinel, which
  // describeTarget() relies on to tell the two forms apart. An empty entry, as after a trailing
  // comma, fails with "no host".
  for (;;) {
    auto comma = rest.find(',', from);
    std::string_view one =
        rest.substr(from, comma == std::string_view::npos ? comma : comma - from);
    RedisNode node;
    if (auto err = parseNode(one, kSentinelPort, node); !err.empty())
      return bad("sentinel " + platform::text::quote(one) + ": " + err);
    t.sentinels.push_back(std::move(node));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  t.node = {};
  out = std::move(t);
  return "";
}

std::string describeTarget(const RedisTarget& t) {
  if (t.sentinels.empty()) return fmt::format("{}/{}", t.node.text(), t.db);
  std::string via;
  for (const auto& s : t.sentinels) via += (via.empty() ? "" : ",") + s.text();
  return fmt::format("{}/{} via {}", t.masterName, t.db, via);
}

}  // namespace seatcap
