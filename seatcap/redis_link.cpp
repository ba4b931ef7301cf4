/*
 * Opens and drives a hiredis connection, and sorts what can go wrong during set-up into a few
 * failure kinds. openLink connects, caps the reader's array size, then sends the set-up commands
 * as one batch through RedisLink::exchange and judges the replies in the order sent. The link owns
 * the context: a failed exchange or set-up frees it, so callers test the link itself to learn
 * whether it can still be used. Failure texts from openLink pass through scrubSecret before they
 * reach the caller.
 */
#include "redis_link.hpp"

#include <fmt/format.h>

#include <sys/time.h>

#include <cerrno>

namespace seatcap {

namespace {

timeval toTimeval(std::chrono::milliseconds ms) {
  // 1500 ms becomes 1 s and 500000 µs; the remainder keeps the microseconds below one million.
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// hiredis keeps its own builders private; the reader it hands out points at them.
const redisReplyObjectFunctions* hiredisBuilders() {
  static const redisReplyObjectFunctions* const builders = [] {
    redisReader* r = redisReaderCreate();
    const redisReplyObjectFunctions* fn = r ? r->fn : nullptr;
    if (r) redisReaderFree(r);
    return fn;
  }();
  return builders;
}

void* createBoundedArray(const redisReadTask* task, int elements) {
  // 1048576 elements still pass; 1048577 gives null, which the reader reports as an allocation
  // failure.
  if (elements > kMaxReplyElements) return nullptr;
  return hiredisBuilders()->createArray(task, elements);
}

redisReplyObjectFunctions boundedBuilders() {
  redisReplyObjectFunctions fn = *hiredisBuilders();
  fn.createArray = createBoundedArray;
  return fn;
}

}  // namespace

void boundReplies(redisReader* reader) {
  // Static because the reader keeps only a pointer to this table, so it must outlive every
  // connection.
  static redisReplyObjectFunctions bounded = boundedBuilders();
  if (reader && hiredisBuilders()) reader->fn = &bounded;
}

std::string_view replyText(const redisReply& r) {
  // The view points into the reply, so it is valid only while the reply lives; other types, such
  // as an integer or array, give an empty view.
  if (r.type != REDIS_REPLY_ERROR && r.type != REDIS_REPLY_STATUS && r.type != REDIS_REPLY_STRING)
    return {};
  return {r.str, r.len};
}

RedisLink& RedisLink::operator=(RedisLink&& o) noexcept {
  if (this != &o) {
    drop();
    ctx = o.ctx;
    timedOut = o.timedOut;
    // Leaves one owner, so the context is freed once.
    o.ctx = nullptr;
  }
  return *this;
}

void RedisLink::drop() {
  if (ctx) redisFree(ctx);
  ctx = nullptr;
}

bool RedisLink::exchange(const std::vector<std::vector<std::string>>& commands,
                         std::vector<RedisReplyPtr>& replies, std::string& error) {
  replies.clear();
  timedOut = false;
  if (!ctx) {
    error = "not connected";
    return false;
  }
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  for (const auto& argv : commands) {
    // Both vectors can be reused for each command because hiredis formats the arguments into its
    // own output buffer when appending. Explicit lengths let arguments hold any bytes.
    ptrs.clear();
    lens.clear();
    for (const auto& a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
      // Saved first, before a later call can change errno. The error text must likewise be copied
      // before drop() frees the context that holds it.
      int err = errno;
      timedOut = ctx->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK);
      error = timedOut ? "timed out" : ctx->errstr[0] ? ctx->errstr : "no reply";
      drop();
      return false;
    }
    replies.emplace_back(static_cast<redisReply*>(r));
  }
  return true;
}

std::string scrubSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes after the inserted stars, or a secret of "*" would match its own
  // replacement for ever: "a*b" becomes "a***b" and the search goes on at index 4.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

bool isReadOnlyReply(std::string_view error) {
  return error.starts_with("READONLY");
}

bool isAuthReply(std::string_view error) {
  return error.starts_with("NOAUTH") || error.starts_with("WRONGPASS");
}

LinkSetup dataSetup(const RedisTarget& t, const RedisNode& node,
                    std::chrono::milliseconds timeout) {
  LinkSetup s;
  s.node = node;
  s.user = t.user;
  s.password = t.password;
  s.auth = t.auth;
  s.db = t.db;
  s.requirePrimary = !t.sentinels.empty();
  s.timeout = timeout;
  return s;
}

LinkFailure openLink(const LinkSetup& setup, RedisLink& out, std::string& error) {
  out.drop();
  std::string where = setup.node.text();
  // `why` is a finished string of its own by the time drop() runs, so it may be built from the
  // context's error text.
  auto fail = [&](LinkFailure kind, std::string why) {
    out.drop();
    error = scrubSecret(std::move(why), setup.password);
    return kind;
  };
  timeval tv = toTimeval(setup.timeout);
  out.ctx = redisConnectWithTimeout(setup.node.host.c_str(), setup.node.port, tv);
  if (!out.ctx) return fail(LinkFailure::Unreachable, where + ": cannot allocate a connection");
  if (out.ctx->err) return fail(LinkFailure::Unreachable, where + ": " + out.ctx->errstr);
  // Must come before the first reply is read, so that the set-up replies are bounded too.
  boundReplies(out.ctx->reader);
  if (redisSetTimeout(out.ctx, tv) != REDIS_OK)
    return fail(LinkFailure::Unreachable, where + ": " + out.ctx->errstr);
  std::vector<std::vector<std::string>> commands;
  if (setup.auth) {
    if (setup.user.empty())
      commands.push_back({"AUTH", setup.password});
    else
      commands.push_back({"AUTH", setup.user, setup.password});
  }
  // The second command proves that the credentials work; with sentinels it
  // is ROLE, which also tells a primary from a replica. PING otherwise, as a
  // least-privilege ACL user may not run ROLE (it is an @admin command).
  commands.push_back({setup.requirePrimary ? "ROLE" : "PING"});
  // A new connection already starts in database 0.
  if (setup.db != 0) commands.push_back({"SELECT", std::to_string(setup.db)});
  std::vector<RedisReplyPtr> replies;
  std::string err;
  if (!out.exchange(commands, replies, err))
    return fail(LinkFailure::Unreachable, where + ": " + err);
  // Walks the replies in the order the commands were pushed. With credentials and a database they
  // are 0 AUTH, 1 ROLE or PING, 2 SELECT; without credentials the last two move down to 0 and 1.
  std::size_t at = 0;
  if (setup.auth) {
    const redisReply& r = *replies[at++];
    if (r.type == REDIS_REPLY_ERROR)
      return fail(LinkFailure::Refused, fmt::format("setting {}: {} refused the credentials ({})",
                                                    setup.setting, where, replyText(r)));
  }
  const redisReply& role = *replies[at++];
  bool roleDenied = false;
  if (role.type == REDIS_REPLY_ERROR) {
    std::string_view text = replyText(role);
    if (isAuthReply(text))
      return fail(LinkFailure::Refused,
                  fmt::format("setting {}: {} asks for {} ({})", setup.setting, where,
                              setup.auth ? "other credentials" : "a password", text));
    // A user without ROLE: the sentinels named this node, and a replica
    // would answer the first write with -READONLY.
    roleDenied = setup.requirePrimary && text.starts_with("NOPERM");
    if (!roleDenied)
      return fail(LinkFailure::Broken, fmt::format("{}: {}: {}", where, commands[at - 1][0], text));
  }
  if (setup.requirePrimary && !roleDenied) {
    std::string_view name;
    // ROLE answers with an array whose first element is the role's name; any other shape leaves
    // the name empty and is reported as "unknown".
    if (role.type == REDIS_REPLY_ARRAY && role.elements > 0) name = replyText(*role.element[0]);
    if (name != "master")
      return fail(LinkFailure::NotPrimary, fmt::format("{} is not a primary (role {})", where,
                                                       name.empty() ? "unknown" : name));
  }
  if (setup.db != 0) {
    const redisReply& r = *replies[at];
    if (r.type == REDIS_REPLY_ERROR)
      return fail(LinkFailure::Broken,
                  fmt::format("{}: SELECT {}: {}", where, setup.db, replyText(r)));
  }
  return LinkFailure::None;
}

}  // namespace seatcap
