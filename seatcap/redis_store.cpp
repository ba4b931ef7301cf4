#include "redis_store.hpp"

#include <fmt/format.h>
#include <hiredis.h>

#include <sys/time.h>

#include <unordered_map>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

// Redis's clock in milliseconds, read inside each script so that every
// process judges ages on one clock.
#define NOW_MS                     \
  "local t = redis.call('TIME')\n" \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"

// KEYS[1] stream; ARGV client, cap, ttl ms, key ttl ms.
// Returns {0 admitted | 1 repeated | 2 refused, count}.
constexpr const char* kStartScript = NOW_MS
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (now - tonumber(ARGV[3])))\n"
    "local n = redis.call('ZCARD', KEYS[1])\n"
    "if redis.call('ZSCORE', KEYS[1], ARGV[1]) then\n"
    "  redis.call('ZADD', KEYS[1], now, ARGV[1])\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  return {1, n}\n"
    "end\n"
    "if n < tonumber(ARGV[2]) then\n"
    "  redis.call('ZADD', KEYS[1], now, ARGV[1])\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  return {0, n + 1}\n"
    "end\n"
    "return {2, n}\n";

// KEYS[1] stream; ARGV client. Returns {removed, count}.
constexpr const char* kStopScript =
    "local removed = redis.call('ZREM', KEYS[1], ARGV[1])\n"
    "return {removed, redis.call('ZCARD', KEYS[1])}\n";

// KEYS streams; ARGV ttl ms. pcall: a foreign key under our prefix must not
// stop the pass.
constexpr const char* kExpireScript = NOW_MS
    "local cut = '(' .. (now - tonumber(ARGV[1]))\n"
    "for _, k in ipairs(KEYS) do redis.pcall('ZREMRANGEBYSCORE', k, '-inf', cut) end\n"
    "return {0, 0}\n";

// KEYS[1] stream; ARGV key ttl ms, adopt 0/1, number of listed clients, the
// listed clients, then the dropped ones. Returns {refreshed, adopted, removed}.
constexpr const char* kPresenceScript = NOW_MS
    "local listed = tonumber(ARGV[3])\n"
    "local adopt = ARGV[2] == '1' and redis.call('EXISTS', KEYS[1]) == 0\n"
    "local refreshed, adopted, removed = 0, 0, 0\n"
    "for i = 4, 3 + listed do\n"
    "  if adopt then\n"
    "    redis.call('ZADD', KEYS[1], now, ARGV[i])\n"
    "    adopted = adopted + 1\n"
    "  elseif redis.call('ZSCORE', KEYS[1], ARGV[i]) then\n"
    "    redis.call('ZADD', KEYS[1], now, ARGV[i])\n"
    "    refreshed = refreshed + 1\n"
    "  end\n"
    "end\n"
    "for i = 4 + listed, #ARGV do removed = removed + redis.call('ZREM', KEYS[1], ARGV[i]) end\n"
    "if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end\n"
    "return {refreshed, adopted, removed}\n";

constexpr const char* kScripts[] = {kStartScript, kStopScript, kExpireScript, kPresenceScript};

std::atomic<std::uint64_t> nextStoreId{1};

timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// SCAN's MATCH is a glob; the prefix is taken literally.
std::string globLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

struct RedisStore::Reply {
  std::vector<long long> values;
};

struct RedisStore::Conn {
  redisContext* ctx = nullptr;
  Clock::time_point retryAt{};
  std::chrono::milliseconds backoff{0};
  std::string lastError;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { drop(); }
  void drop() {
    if (ctx) redisFree(ctx);
    ctx = nullptr;
  }

  // Sends every command, then reads every reply; false (connection dropped)
  // on a network failure.
  bool exchange(const std::vector<std::vector<std::string>>& commands,
                std::vector<ReplyPtr>& replies, std::string& error) {
    for (const auto& argv : commands) {
      std::vector<const char*> ptrs;
      std::vector<std::size_t> lens;
      for (const auto& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data());
    }
    replies.clear();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(ctx, &r) != REDIS_OK || !r) {
        error = ctx->errstr[0] ? ctx->errstr : "no reply";
        drop();
        return false;
      }
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    return true;
  }
};

namespace {

// One connection per thread and store; a store that is gone leaves its
// entry until the thread ends, which costs one idle socket.
thread_local std::unordered_map<std::uint64_t, RedisStore::Conn> threadConns;

}  // namespace

RedisStore::RedisStore(RedisOptions options)
    : options_(std::move(options)), id_(nextStoreId++), shas_() {}

RedisStore::~RedisStore() = default;

std::string RedisStore::name() const {
  return fmt::format("{}:{}/{}", options_.address.host, options_.address.port, options_.address.db);
}

RedisStore::Conn* RedisStore::conn(std::string& error) {
  Conn& c = threadConns[id_];
  if (c.ctx) return &c;
  auto now = Clock::now();
  if (now < c.retryAt) {
    error = c.lastError;
    return nullptr;
  }
  auto fail = [&](std::string why) {
    c.drop();
    c.lastError = error = std::move(why);
    c.backoff = c.backoff.count() == 0 ? std::chrono::milliseconds(25)
                                       : std::min(c.backoff * 2, options_.maxBackoff);
    c.retryAt = now + c.backoff;
    return nullptr;
  };
  timeval tv = toTimeval(options_.timeout);
  c.ctx = redisConnectWithTimeout(options_.address.host.c_str(), options_.address.port, tv);
  if (!c.ctx) return fail("cannot allocate a connection");
  if (c.ctx->err) return fail(c.ctx->errstr);
  if (redisSetTimeout(c.ctx, tv) != REDIS_OK) return fail(c.ctx->errstr);
  if (options_.address.db != 0) {
    std::vector<ReplyPtr> replies;
    std::string err;
    if (!c.exchange({{"SELECT", std::to_string(options_.address.db)}}, replies, err))
      return fail(err);
    if (replies[0]->type == REDIS_REPLY_ERROR) return fail(replies[0]->str);
  }
  c.backoff = std::chrono::milliseconds(0);
  return &c;
}

void RedisStore::failed(const std::string& error) {
  std::lock_guard lock(stateMu_);
  if (bad_.exchange(true)) return;
  if (options_.log) options_.log(fmt::format("redis store unavailable ({}): {}", name(), error));
}

void RedisStore::succeeded() {
  if (!bad_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(stateMu_);
  if (!bad_.exchange(false)) return;
  if (options_.log) options_.log(fmt::format("redis store available again ({})", name()));
}

std::vector<RedisStore::Reply> RedisStore::run(Script script,
                                               const std::vector<std::vector<std::string>>& calls,
                                               std::string& error) {
  Conn* c = conn(error);
  if (!c) return {};
  auto index = static_cast<std::size_t>(script);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string sha;
    {
      std::lock_guard lock(shaMu_);
      if (!shas_.empty()) sha = shas_[index];
    }
    std::vector<ReplyPtr> replies;
    if (sha.empty()) {
      std::vector<std::vector<std::string>> loads;
      for (const char* text : kScripts) loads.push_back({"SCRIPT", "LOAD", text});
      if (!c->exchange(loads, replies, error)) return {};
      std::vector<std::string> loaded;
      for (const auto& r : replies) {
        if (r->type != REDIS_REPLY_STRING) {
          error = r->type == REDIS_REPLY_ERROR ? r->str : "SCRIPT LOAD gave no digest";
          return {};
        }
        loaded.emplace_back(r->str, r->len);
      }
      sha = loaded[index];
      std::lock_guard lock(shaMu_);
      shas_ = std::move(loaded);
    }
    std::vector<std::vector<std::string>> commands;
    commands.reserve(calls.size());
    for (const auto& call : calls) {
      std::vector<std::string> argv{"EVALSHA", sha};
      argv.insert(argv.end(), call.begin(), call.end());
      commands.push_back(std::move(argv));
    }
    if (!c->exchange(commands, replies, error)) return {};
    bool lost = false;
    std::vector<Reply> out;
    for (const auto& r : replies) {
      if (r->type == REDIS_REPLY_ERROR) {
        // A restarted or flushed Redis no longer knows the scripts.
        if (std::string_view(r->str, r->len).starts_with("NOSCRIPT")) {
          lost = true;
          continue;
        }
        error = std::string(r->str, r->len);
        return {};
      }
      Reply reply;
      if (r->type == REDIS_REPLY_ARRAY)
        for (std::size_t i = 0; i < r->elements; ++i)
          reply.values.push_back(r->element[i]->type == REDIS_REPLY_INTEGER ? r->element[i]->integer
                                                                            : 0);
      out.push_back(std::move(reply));
    }
    if (!lost) return out;
    std::lock_guard lock(shaMu_);
    shas_.clear();
  }
  error = "scripts could not be loaded";
  return {};
}

StartResult RedisStore::start(const Seat& seat, std::int64_t cap, SteadyTime) {
  std::string error;
  auto replies =
      run(Script::Start,
          {{"1", options_.prefix + seat.stream, seat.client, std::to_string(cap),
            std::to_string(options_.ttl.count()), std::to_string(options_.keyTtl.count())}},
          error);
  if (replies.empty() || replies[0].values.size() != 2) {
    failed(error.empty() ? "unexpected script reply" : error);
    return {};
  }
  succeeded();
  static constexpr Verdict kVerdicts[] = {Verdict::Admitted, Verdict::Repeated, Verdict::Refused};
  long long code = replies[0].values[0];
  if (code < 0 || code > 2) return {};
  StartResult r{kVerdicts[code], replies[0].values[1]};
  if (options_.log) {
    std::string line;
    appendStartLine(line, seat, r, cap);
    options_.log(line);
  }
  return r;
}

StopResult RedisStore::stop(const Seat& seat) {
  std::string error;
  auto replies = run(Script::Stop, {{"1", options_.prefix + seat.stream, seat.client}}, error);
  if (replies.empty() || replies[0].values.size() != 2) {
    failed(error.empty() ? "unexpected script reply" : error);
    return {.unavailable = true};
  }
  succeeded();
  StopResult r{replies[0].values[0] == 1, replies[0].values[1], false};
  if (r.removed && options_.log) {
    std::string line;
    appendStopLine(line, seat, r.count);
    options_.log(line);
  }
  return r;
}

std::vector<std::string> RedisStore::scanStreams(Conn& c, std::string& error) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  std::string match = globLiteral(options_.prefix) + "*";
  do {
    std::vector<ReplyPtr> replies;
    if (!c.exchange({{"SCAN", cursor, "MATCH", match, "COUNT", "1000"}}, replies, error)) return {};
    const redisReply* r = replies[0].get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      error = r->type == REDIS_REPLY_ERROR ? r->str : "unexpected SCAN reply";
      return {};
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    for (std::size_t i = 0; i < r->element[1]->elements; ++i)
      keys.emplace_back(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
  } while (cursor != "0");
  return keys;
}

void RedisStore::expire(SteadyTime) {
  std::string error;
  Conn* c = conn(error);
  std::vector<std::string> keys;
  if (c) keys = scanStreams(*c, error);
  if (!error.empty()) return failed(error);
  // Batches keep each script run short, so callbacks wait little behind it.
  constexpr std::size_t kBatch = 500;
  for (std::size_t at = 0; at < keys.size(); at += kBatch) {
    std::size_t n = std::min(kBatch, keys.size() - at);
    std::vector<std::string> call{std::to_string(n)};
    call.insert(call.end(), keys.begin() + static_cast<long>(at),
                keys.begin() + static_cast<long>(at + n));
    call.push_back(std::to_string(options_.ttl.count()));
    if (run(Script::Expire, {call}, error).empty()) return failed(error);
  }
  succeeded();
}

std::pair<std::size_t, std::size_t> RedisStore::presence() {
  // A scrape's view: the sizes of the stream sets, read in one round trip.
  std::string error;
  Conn* c = conn(error);
  if (!c) return {0, 0};
  std::vector<std::string> keys = scanStreams(*c, error);
  if (!error.empty() || keys.empty()) return {0, 0};
  std::vector<std::vector<std::string>> counts;
  counts.reserve(keys.size());
  for (const auto& key : keys) counts.push_back({"ZCARD", key});
  std::vector<ReplyPtr> replies;
  if (!c->exchange(counts, replies, error)) return {0, 0};
  std::size_t clients = 0, streams = 0;
  for (const auto& r : replies) {
    if (r->type != REDIS_REPLY_INTEGER || r->integer <= 0) continue;
    clients += static_cast<std::size_t>(r->integer);
    ++streams;
  }
  return {clients, streams};
}

RefreshResult RedisStore::refresh(const PresenceUpdate& update, SteadyTime) {
  // One script run per stream, all in one round trip.
  std::unordered_map<std::string_view,
                     std::pair<std::vector<std::string_view>, std::vector<std::string_view>>>
      byStream;
  for (const auto& s : update.listed) byStream[s.stream].first.push_back(s.client);
  for (const auto& s : update.dropped) byStream[s.stream].second.push_back(s.client);
  std::vector<std::vector<std::string>> calls;
  for (const auto& [stream, lists] : byStream) {
    std::vector<std::string> call{"1", options_.prefix + std::string(stream),
                                  std::to_string(options_.keyTtl.count()), update.adopt ? "1" : "0",
                                  std::to_string(lists.first.size())};
    for (auto c : lists.first) call.emplace_back(c);
    for (auto c : lists.second) call.emplace_back(c);
    calls.push_back(std::move(call));
  }
  RefreshResult result;
  if (calls.empty()) return result;
  std::string error;
  auto replies = run(Script::Presence, calls, error);
  if (replies.empty()) {
    failed(error);
    result.unavailable = true;
    return result;
  }
  succeeded();
  for (const auto& r : replies) {
    if (r.values.size() != 3) continue;
    result.refreshed += static_cast<std::size_t>(r.values[0]);
    result.adopted += static_cast<std::size_t>(r.values[1]);
    result.removed += static_cast<std::size_t>(r.values[2]);
  }
  return result;
}

}  // namespace seatcap
