#include "redis_store.hpp"

#include <fmt/format.h>
#include <hiredis.h>

#include "rules.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_map>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

// A client's viewer in its stream's details when its start named none:
// ids are 15 hex digits, so no viewer has it.
#define NO_VIEWER "---------------"

// Redis's clock in milliseconds, read inside each script so that every
// process judges ages on one clock. A member scored more than the rule ahead
// of that clock (Redis's clock stepped back, or a Redis that took over with
// another clock) counts as seen now, or it would hold its place for as long.
#define PRELUDE                                                                         \
  "local t = redis.call('TIME')\n"                                                      \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"             \
  "local function pullBack(k, ttl)\n"                                                   \
  "  local f = redis.pcall('ZRANGEBYSCORE', k, '(' .. (now + tonumber(ttl)), '+inf')\n" \
  "  if type(f) == 'table' and not f.err then\n"                                        \
  "    for _, m in ipairs(f) do redis.call('ZADD', k, now, m) end\n"                    \
  "  end\n"                                                                             \
  "end\n"

// The sessions of the viewer in KEYS[5] still present in their streams by
// the 20-s rule, the one named ARGV[9] aside; the others are dropped from
// it. A session's name is the stream's length, ":", the stream and the
// client. KEYS[6] holds each client's viewer id (15 "-" for none) and SRS
// server, for a listing to renew the viewer's key while SRS serves the
// client and for the viewer API. A viewer cap (ARGV[7]) of 0 counts no
// viewer and keeps only that. The viewer's sessions sit in other streams'
// keys than the start's: the store is one Redis (or one behind sentinels),
// never a cluster.
#define VIEWER_HELD                                                                              \
  "local function viewerHeld()\n"                                                                \
  "  local held = 0\n"                                                                           \
  "  local cut = now - tonumber(ARGV[3])\n"                                                      \
  "  for _, m in ipairs(redis.call('ZRANGE', KEYS[5], 0, -1)) do\n"                              \
  "    if m ~= ARGV[9] then\n"                                                                   \
  "      local c = string.find(m, ':', 1, true)\n"                                               \
  "      local len = c and tonumber(string.sub(m, 1, c - 1))\n"                                  \
  "      local seen = len and redis.call('ZSCORE', ARGV[8] .. string.sub(m, c + 1, c + len), \n" \
  "                                      string.sub(m, c + len + 1))\n"                          \
  "      if seen and tonumber(seen) >= cut then held = held + 1\n"                               \
  "      else redis.call('ZREM', KEYS[5], m) end\n"                                              \
  "    end\n"                                                                                    \
  "  end\n"                                                                                      \
  "  return held\n"                                                                              \
  "end\n"                                                                                        \
  "local function viewerFull()\n"                                                                \
  "  if #KEYS < 6 or ARGV[7] == '0' then return false end\n"                                     \
  "  local held = viewerHeld()\n"                                                                \
  "  if held >= tonumber(ARGV[7]) then return held end\n"                                        \
  "  return false\n"                                                                             \
  "end\n"                                                                                        \
  "local function viewerAdd()\n"                                                                 \
  "  if #KEYS < 6 then return end\n"                                                             \
  "  if ARGV[7] ~= '0' then\n"                                                                   \
  "    redis.call('ZADD', KEYS[5], 'NX', now, ARGV[9])\n"                                        \
  "    redis.call('PEXPIRE', KEYS[5], ARGV[4])\n"                                                \
  "  end\n"                                                                                      \
  "  redis.call('HSET', KEYS[6], ARGV[1], ARGV[10] .. ARGV[12])\n"                               \
  "  if redis.call('HLEN', KEYS[6]) > 2 * redis.call('ZCARD', KEYS[1]) + 8 then\n"               \
  "    for _, c in ipairs(redis.call('HKEYS', KEYS[6])) do\n"                                    \
  "      if not redis.call('ZSCORE', KEYS[1], c) then redis.call('HDEL', KEYS[6], c) end\n"      \
  "    end\n"                                                                                    \
  "  end\n"                                                                                      \
  "  redis.call('PEXPIRE', KEYS[6], ARGV[4])\n"                                                  \
  "end\n"                                                                                        \
  "local function viewerEvict()\n"                                                               \
  "  local cut = now - tonumber(ARGV[3])\n"                                                      \
  "  for _, m in ipairs(redis.call('ZRANGE', KEYS[5], 0, -1)) do\n"                              \
  "    local c = string.find(m, ':', 1, true)\n"                                                 \
  "    local len = c and tonumber(string.sub(m, 1, c - 1))\n"                                    \
  "    if m ~= ARGV[9] and len then\n"                                                           \
  "      local s, cl = string.sub(m, c + 1, c + len), string.sub(m, c + len + 1)\n"              \
  "      local sk = ARGV[8] .. s\n"                                                              \
  "      local seen = redis.call('ZSCORE', sk, cl)\n"                                            \
  "      redis.call('ZREM', KEYS[5], m)\n"                                                       \
  "      if seen and tonumber(seen) >= cut then\n"                                               \
  "        redis.call('ZREM', sk, cl)\n"                                                         \
  "        redis.call('SREM', ARGV[8] .. '~adopted:' .. s, cl)\n"                                \
  "        redis.call('ZREM', ARGV[8] .. '~joined:' .. s, cl)\n"                                 \
  "        local v = redis.call('HGET', ARGV[8] .. '~clients:' .. s, cl)\n"                      \
  "        redis.call('HDEL', ARGV[8] .. '~clients:' .. s, cl)\n"                                \
  "        return {s, cl, v and string.sub(v, 16) or ''}\n"                                      \
  "      end\n"                                                                                  \
  "    end\n"                                                                                    \
  "  end\n"                                                                                      \
  "  return nil\n"                                                                               \
  "end\n"

// KEYS[1] stream, KEYS[2] its adopted players, KEYS[3] the mark that the
// data was counted, KEYS[4] its join times, and with a viewer KEYS[5] and
// KEYS[6] as above; ARGV client, cap, ttl ms, key ttl ms, deadline (Redis
// ms, 0 for none), the longest life ms, then with a viewer its cap, the key
// prefix, the session's name, the viewer's id, whether the viewer's
// oldest session gives way (1/0) and the SRS server of the start. A
// session that gave way follows the three numbers: its stream, client and
// SRS server. Returns {0 admitted | 1
// repeated | 2 refused | 3 too late | 4 data lost | 5 refused by the
// viewer's cap, count, now}. Both caps are judged in this one run, so two
// edges cannot both take a viewer's last place; a stop, an expiry, a
// listing's drop or a kick that frees the client frees the viewer's
// session with it. A run that comes after its deadline was given up by the caller,
// whose client was told no: it must not take a place. Without the mark
// Redis lost what it held, and nothing is judged until SRS has been listed
// again. A player a listing put in is judged against the others, as a
// newcomer. A repeat never shortens the longer life a listing gave. The
// join times of clients gone without a stop are dropped once they outnumber
// the present ones.
constexpr const char* kStartScript = PRELUDE VIEWER_HELD
    "if tonumber(ARGV[5]) > 0 and now > tonumber(ARGV[5]) then return {3, 0, now} end\n"
    "if redis.call('EXISTS', KEYS[3]) == 0 then return {4, 0, now} end\n"
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (now - tonumber(ARGV[3])))\n"
    "pullBack(KEYS[1], ARGV[6])\n"
    "local n = redis.call('ZCARD', KEYS[1])\n"
    "local seen = redis.call('ZSCORE', KEYS[1], ARGV[1])\n"
    "local ended = nil\n"
    "if #KEYS == 6 and ARGV[11] == '1' and\n"
    "    (not seen or redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 1) then\n"
    "  local others = seen and n - 1 or n\n"
    "  if others < tonumber(ARGV[2]) and viewerFull() then\n"
    "    ended = viewerEvict()\n"
    "    n = redis.call('ZCARD', KEYS[1])\n"
    "  end\n"
    "end\n"
    "local function done(code, count)\n"
    "  if ended then return {code, count, now, ended[1], ended[2], ended[3]} end\n"
    "  return {code, count, now}\n"
    "end\n"
    "if seen then\n"
    "  if redis.call('SREM', KEYS[2], ARGV[1]) == 1 then\n"
    "    local full = n - 1 < tonumber(ARGV[2]) and viewerFull()\n"
    "    if n - 1 >= tonumber(ARGV[2]) or full then\n"
    "      redis.call('ZREM', KEYS[1], ARGV[1])\n"
    "      redis.call('ZREM', KEYS[4], ARGV[1])\n"
    "      if full then return done(5, full) end\n"
    "      return done(2, n - 1)\n"
    "    end\n"
    "    viewerAdd()\n"
    "  end\n"
    "  if tonumber(seen) < now then redis.call('ZADD', KEYS[1], now, ARGV[1]) end\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  return done(1, n)\n"
    "end\n"
    "if n < tonumber(ARGV[2]) then\n"
    "  local full = viewerFull()\n"
    "  if full then return done(5, full) end\n"
    "  redis.call('ZADD', KEYS[1], now, ARGV[1])\n"
    "  viewerAdd()\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  redis.call('SREM', KEYS[2], ARGV[1])\n"
    "  redis.call('ZADD', KEYS[4], 'NX', now, ARGV[1])\n"
    "  if redis.call('ZCARD', KEYS[4]) > 2 * n + 8 then\n"
    "    redis.call('ZINTERSTORE', KEYS[4], 2, KEYS[4], KEYS[1], 'WEIGHTS', 1, 0)\n"
    "  end\n"
    "  redis.call('PEXPIRE', KEYS[4], ARGV[4])\n"
    "  return done(0, n + 1)\n"
    "end\n"
    "return done(2, n)\n";

// KEYS[1] stream, KEYS[2] its adopted players, KEYS[3] its join times,
// KEYS[4] its clients' viewers; ARGV client. Returns {removed, count}.
constexpr const char* kStopScript =
    "local removed = redis.call('ZREM', KEYS[1], ARGV[1])\n"
    "redis.call('SREM', KEYS[2], ARGV[1])\n"
    "redis.call('ZREM', KEYS[3], ARGV[1])\n"
    "redis.call('HDEL', KEYS[4], ARGV[1])\n"
    "return {removed, redis.call('ZCARD', KEYS[1])}\n";

// KEYS streams; ARGV ttl ms, the longest life ms. pcall: a foreign key
// under our prefix must not stop the pass.
constexpr const char* kExpireScript = PRELUDE
    "local cut = '(' .. (now - tonumber(ARGV[1]))\n"
    "for _, k in ipairs(KEYS) do\n"
    "  redis.pcall('ZREMRANGEBYSCORE', k, '-inf', cut)\n"
    "  pullBack(k, ARGV[2])\n"
    "end\n"
    "return {0, 0}\n";

// KEYS[1] stream, KEYS[2] its adopted players, KEYS[3] its join times,
// KEYS[4] its clients' viewers; ARGV key ttl ms, the longest life ms,
// number of listed clients, renew only (1/0), kick above (0: never), the
// life a listing adds ms, the prefix of the viewers' keys, the SRS API to
// keep as the server of a client it adopts (empty: none), each listed
// client with the ms since it joined, then the dropped ones. The key of a
// listed client's viewer lives on with it. Every listed
// client is present afterwards, whatever the cap: SRS serves it already;
// one the stream did not hold is adopted. A listed client lives longer than
// the 20-s rule, so a short outage of this edge's seatcap frees no place.
// Returns {refreshed, adopted, removed, size}, then, when the stream is over
// the cap, each client with its join time for the caller to choose whom to
// end.
constexpr const char* kPresenceScript = PRELUDE
    "local listed = tonumber(ARGV[3])\n"
    "local renewOnly = ARGV[4] == '1'\n"
    "local kickAbove = tonumber(ARGV[5])\n"
    "local extra = tonumber(ARGV[6])\n"
    "local first = 9 + 2 * listed\n"
    "local viewers = redis.call('EXISTS', KEYS[4]) == 1\n"
    "pullBack(KEYS[1], ARGV[2])\n"
    "local refreshed, adopted, removed = 0, 0, 0\n"
    "for i = first, #ARGV do\n"
    "  removed = removed + redis.call('ZREM', KEYS[1], ARGV[i])\n"
    "  redis.call('SREM', KEYS[2], ARGV[i])\n"
    "  redis.call('ZREM', KEYS[3], ARGV[i])\n"
    "  if viewers then redis.call('HDEL', KEYS[4], ARGV[i]) end\n"
    "end\n"
    "for i = 9, first - 1, 2 do\n"
    "  local c = ARGV[i]\n"
    "  if viewers then\n"
    "    local v = redis.call('HGET', KEYS[4], c)\n"
    "    if v then redis.pcall('PEXPIRE', ARGV[7] .. string.sub(v, 1, 15), ARGV[1]) end\n"
    "  end\n"
    "  if renewOnly then\n"
    "    local s = redis.call('ZSCORE', KEYS[1], c)\n"
    "    if s then\n"
    "      if tonumber(s) < now then redis.call('ZADD', KEYS[1], now, c) end\n"
    "      refreshed = refreshed + 1\n"
    "    end\n"
    "  else\n"
    "    if redis.call('ZADD', KEYS[1], now + extra, c) == 1 then\n"
    "      redis.call('SADD', KEYS[2], c)\n"
    "      if ARGV[8] ~= '' then\n"
    "        redis.call('HSETNX', KEYS[4], c, '" NO_VIEWER
    "' .. ARGV[8])\n"
    "      end\n"
    "      adopted = adopted + 1\n"
    "    else\n"
    "      refreshed = refreshed + 1\n"
    "    end\n"
    "    local j = now - tonumber(ARGV[i + 1])\n"
    "    local k = redis.call('ZSCORE', KEYS[3], c)\n"
    "    if not k or tonumber(k) > j then redis.call('ZADD', KEYS[3], j, c) end\n"
    "  end\n"
    "end\n"
    "local n = redis.call('ZCARD', KEYS[1])\n"
    "local out = {refreshed, adopted, removed, n}\n"
    "if kickAbove > 0 and n > kickAbove then\n"
    "  for _, m in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do\n"
    "    table.insert(out, m)\n"
    "    table.insert(out, redis.call('ZSCORE', KEYS[3], m) or tostring(now))\n"
    "  end\n"
    "end\n"
    "if redis.call('ZCARD', KEYS[3]) > 2 * n + 8 then\n"
    "  redis.call('ZINTERSTORE', KEYS[3], 2, KEYS[3], KEYS[1], 'WEIGHTS', 1, 0)\n"
    "end\n"
    "for _, k in ipairs(KEYS) do\n"
    "  if redis.call('EXISTS', k) == 1 then redis.call('PEXPIRE', k, ARGV[1]) end\n"
    "end\n"
    "return out\n";

// KEYS[1] stream, KEYS[2] its adopted players, KEYS[3] its join times; ARGV
// the clients to end. Returns {size before, each client that was present}.
constexpr const char* kKickScript =
    "local out = {redis.call('ZCARD', KEYS[1])}\n"
    "for i = 1, #ARGV do\n"
    "  if redis.call('ZREM', KEYS[1], ARGV[i]) == 1 then table.insert(out, ARGV[i]) end\n"
    "  redis.call('SREM', KEYS[2], ARGV[i])\n"
    "  redis.call('ZREM', KEYS[3], ARGV[i])\n"
    "end\n"
    "return out\n";

// What the viewer API shows of one client: its join time, whether a
// listing put it in (1/0), and its viewer id and SRS server.
#define CLIENT_DETAILS(joined, adopted, clients)                    \
  "      out[#out + 1] = redis.call('ZSCORE', " joined              \
  ", cl) or ''\n"                                                   \
  "      out[#out + 1] = tostring(redis.call('SISMEMBER', " adopted \
  ", cl))\n"                                                        \
  "      out[#out + 1] = redis.call('HGET', " clients ", cl) or ''\n"

// KEYS[1] stream, KEYS[2] its join times, KEYS[3] its adopted players,
// KEYS[4] its clients' viewers and servers; ARGV ttl ms. Returns each
// present client, then its details. Changes nothing.
constexpr const char* kClientsScript = PRELUDE
    "local out = {}\n"
    "local cut = now - tonumber(ARGV[1])\n"
    "for _, cl in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], cut, '+inf')) do\n"
    "      out[#out + 1] = cl\n"
    CLIENT_DETAILS("KEYS[2]", "KEYS[3]", "KEYS[4]")
    "end\n"
    "return out\n";

// KEYS[1] a viewer's sessions; ARGV the key prefix, ttl ms. Returns the
// stream and client of each session still present, then its details.
// Changes nothing.
constexpr const char* kSessionsScript = PRELUDE
    "local out = {}\n"
    "local cut = now - tonumber(ARGV[2])\n"
    "for _, m in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do\n"
    "  local c = string.find(m, ':', 1, true)\n"
    "  local len = c and tonumber(string.sub(m, 1, c - 1))\n"
    "  if len then\n"
    "    local s, cl = string.sub(m, c + 1, c + len), string.sub(m, c + len + 1)\n"
    "    local seen = redis.call('ZSCORE', ARGV[1] .. s, cl)\n"
    "    if seen and tonumber(seen) >= cut then\n"
    "      out[#out + 1] = s\n"
    "      out[#out + 1] = cl\n"
    CLIENT_DETAILS("ARGV[1] .. '~joined:' .. s", "ARGV[1] .. '~adopted:' .. s",
                   "ARGV[1] .. '~clients:' .. s")
    "    end\n"
    "  end\n"
    "end\n"
    "return out\n";

constexpr const char* kScripts[] = {kStartScript, kStopScript,    kExpireScript,  kPresenceScript,
                                    kKickScript,  kClientsScript, kSessionsScript};

std::atomic<std::uint64_t> nextStoreId{1};

constexpr std::string_view kNoViewer = NO_VIEWER;

using ReplyPtr = RedisReplyPtr;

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

std::string parseScanReply(const redisReply& r, std::string_view own, std::string& cursor,
                           std::vector<std::string>& keys) {
  // A cursor that is no text would never come back to "0": the scan would
  // go on for ever.
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 2 || r.element[0]->type != REDIS_REPLY_STRING ||
      r.element[1]->type != REDIS_REPLY_ARRAY)
    return r.type == REDIS_REPLY_ERROR ? std::string(r.str, r.len) : "unexpected SCAN reply";
  cursor.assign(r.element[0]->str, r.element[0]->len);
  for (std::size_t i = 0; i < r.element[1]->elements; ++i) {
    const redisReply* e = r.element[1]->element[i];
    if (e->type != REDIS_REPLY_STRING) continue;
    std::string_view key(e->str, e->len);
    if (!key.starts_with(own)) keys.emplace_back(key);
  }
  return "";
}

ScriptReply scriptReplyOf(const redisReply& r) {
  ScriptReply reply;
  if (r.type == REDIS_REPLY_ARRAY)
    for (std::size_t i = 0; i < r.elements; ++i) {
      const redisReply* e = r.element[i];
      if (e->type == REDIS_REPLY_STRING)
        reply.texts.emplace_back(e->str, e->len);
      else
        reply.values.push_back(e->type == REDIS_REPLY_INTEGER ? e->integer : 0);
    }
  return reply;
}

struct RedisStore::Reply : ScriptReply {};

struct RedisStore::Conn {
  RedisLink link;
  std::uint64_t epoch = 0;  // of the primary it was made to, with sentinels

  bool exchange(const std::vector<std::vector<std::string>>& commands,
                std::vector<ReplyPtr>& replies, std::string& error) {
    return link.exchange(commands, replies, error);
  }
};

namespace {

// One connection per thread and store, owned by the store: a store that is
// replaced closes them all when its last user lets it go. A thread keeps
// only weak references, pruned when it opens one for a new store.
thread_local std::unordered_map<std::uint64_t, std::weak_ptr<RedisStore::Conn>> threadConns;

std::int64_t steadyMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A lane: its queue and its thread, shared by every store of the process
// (a reload that replaces the store keeps them), each store with a
// connection of its own on each lane. Each job holds its store, so a
// replaced store ends with the last job that uses it, on a lane's thread.
struct RedisStore::Lane {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
};

struct RedisStore::Job {
  std::shared_ptr<RedisStore> store;
  Seat seat;
  std::int64_t cap = 0;
  std::function<void(StartResult)> started;  // set for a start
  std::function<void(StopResult)> stopped;   // set for a stop
};

namespace {
// What one round trip carries at most; more waits for the next.
constexpr std::size_t kBatchMax = 512;
// Calls waiting on one lane at most; past it a call is answered as if the
// store were down rather than queued behind a Redis that does not answer.
constexpr std::size_t kLaneQueueMax = 8192;
}  // namespace

namespace {
std::once_flag lanesMade;
// Made once, then only read.
std::vector<std::shared_ptr<RedisStore::Lane>>& laneList =
    *new std::vector<std::shared_ptr<RedisStore::Lane>>;
}  // namespace

bool RedisStore::startLanes(unsigned count) {
  static bool made = false;
  std::call_once(lanesMade, [count] {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      auto lane = std::make_shared<Lane>();
      try {
        std::thread([lane] { laneLoop(lane); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      laneList.push_back(std::move(lane));
    }
    made = true;
  });
  return made;
}

RedisStore::RedisStore(RedisOptions options)
    : options_(std::move(options)), id_(nextStoreId++), shas_() {
  if (options_.address.sentinels.empty()) return;
  SentinelOptions o;
  o.target = options_.address;
  o.sentinelPassword = options_.sentinelPassword;
  o.timeout = options_.timeout;
  o.log = options_.log;
  sentinel_ = std::make_unique<SentinelPrimary>(std::move(o));
}

RedisStore::~RedisStore() = default;

void RedisStore::laneLoop(const std::shared_ptr<Lane>& lane) {
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(lane->mu);
      lane->wake.wait(lock, [&] { return !lane->jobs.empty(); });
      // A batch is run on one store: the calls queued on either side of a
      // reload that replaced it are each judged by the store they were
      // made on, in their order.
      std::size_t n = 1, most = std::min(kBatchMax, lane->jobs.size());
      while (n < most && lane->jobs[n].store == lane->jobs.front().store) ++n;
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(lane->jobs.front()));
        lane->jobs.pop_front();
      }
    }
    RedisStore& store = *batch.front().store;
    store.runBatch(batch);
    batch.clear();  // may end the store, on this thread
  }
}

void RedisStore::queue(Job job) {
  // Each thread keeps to one lane, so its calls are answered in the order
  // it made them; the event loops, the first to call, get a lane each.
  static std::atomic<std::size_t> nextLane{0};
  thread_local const std::size_t mine = nextLane++;
  Lane& lane = *laneList[mine % laneList.size()];
  bool queued = false, wasEmpty = false;
  {
    std::lock_guard lock(lane.mu);
    if (lane.jobs.size() < kLaneQueueMax) {
      wasEmpty = lane.jobs.empty();
      lane.jobs.push_back(std::move(job));
      queued = true;
    }
  }
  // A thread that waits saw an empty queue; one at work takes the rest next.
  if (queued) {
    if (wasEmpty) lane.wake.notify_one();
    return;
  }
  if (job.started) job.started(StartResult{});
  if (job.stopped) job.stopped(StopResult{.unavailable = true});
}

void RedisStore::startAsync(const Seat& seat, std::int64_t cap, SteadyTime now,
                            std::function<void(StartResult)> done) {
  auto self = weak_from_this().lock();
  if (!self || laneList.empty()) return done(start(seat, cap, now));
  queue(Job{std::move(self), seat, cap, std::move(done), {}});
}

void RedisStore::stopAsync(const Seat& seat, std::function<void(StopResult)> done) {
  auto self = weak_from_this().lock();
  if (!self || laneList.empty()) return done(stop(seat));
  queue(Job{std::move(self), seat, 0, {}, std::move(done)});
}

void RedisStore::runBatch(std::vector<Job>& jobs) {
  // The deadlines are taken as the batch is sent, as a single call's are.
  std::vector<Call> calls;
  calls.reserve(jobs.size());
  for (const Job& j : jobs) {
    if (j.started)
      calls.emplace_back(Script::Start, startArgs(j.seat, j.cap));
    else
      calls.emplace_back(Script::Stop, stopArgs(j.seat));
  }
  std::vector<Reply> replies;
  std::string error;
  bool ok = use([&](Conn& c, std::string& err) { return runOn(c, calls, replies, err); }, error);
  if (!ok || replies.size() != jobs.size()) replies.assign(jobs.size(), Reply{});
  // A start that came back past its deadline: this side's idea of Redis's
  // clock was off, and the reply mends it; once more, as a single call does.
  std::vector<std::size_t> late;
  auto now = Clock::now();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].started || replies[i].values.size() != 3) continue;
    learnClock(replies[i].values[2], now);
    if (replies[i].values[0] == 3) late.push_back(i);
  }
  if (!late.empty()) {
    std::vector<Call> again;
    for (std::size_t i : late)
      again.emplace_back(Script::Start, startArgs(jobs[i].seat, jobs[i].cap));
    std::vector<Reply> more;
    error.clear();
    if (use([&](Conn& c, std::string& err) { return runOn(c, again, more, err); }, error) &&
        more.size() == late.size()) {
      now = Clock::now();
      for (std::size_t k = 0; k < late.size(); ++k) {
        if (more[k].values.size() == 3) learnClock(more[k].values[2], now);
        replies[late[k]] = std::move(more[k]);
      }
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].started)
      jobs[i].started(startResult(jobs[i].seat, jobs[i].cap, &replies[i]));
    else
      jobs[i].stopped(stopResult(jobs[i].seat, &replies[i]));
  }
}

std::shared_ptr<RedisStore::Conn> RedisStore::threadConn() {
  if (auto it = threadConns.find(id_); it != threadConns.end())
    if (auto c = it->second.lock()) return c;
  std::erase_if(threadConns, [](const auto& kv) { return kv.second.expired(); });
  auto c = std::make_shared<Conn>();
  {
    std::lock_guard lock(connsMu_);
    conns_.push_back(c);
  }
  threadConns[id_] = c;
  return c;
}

std::string RedisStore::name() const {
  return describeTarget(options_.address);
}

std::optional<RedisStore::Primary> RedisStore::primary() {
  if (!sentinel_) return std::nullopt;
  auto v = sentinel_->current();
  return Primary{v.node.host.empty() ? "" : v.node.text(), sentinel_->moves()};
}

bool RedisStore::waitPrimary(std::chrono::milliseconds limit) {
  return !sentinel_ || sentinel_->waitKnown(limit);
}

// Every connection to Redis is made here, and only here: the node (the one
// named, or the primary the sentinels name), the time-outs, the credentials
// and the database.
bool RedisStore::open(Conn& c, std::string& error) {
  c.link.drop();
  RedisNode node = options_.address.node;
  if (sentinel_) {
    // While the sentinels are asked, callbacks are answered at once.
    auto primary = sentinel_->current();
    c.epoch = primary.epoch;
    if (!primary.known) {
      error = primary.error;
      return false;
    }
    node = primary.node;
  }
  LinkFailure f = openLink(dataSetup(options_.address, node, options_.timeout), c.link, error);
  if (f == LinkFailure::None) return true;
  if (sentinel_ && (f == LinkFailure::Unreachable || f == LinkFailure::NotPrimary))
    sentinel_->suspect(c.epoch, error);
  return false;
}

void RedisStore::lostPrimary(Conn& c, const std::string& error) {
  c.link.drop();
  if (sentinel_) sentinel_->suspect(c.epoch, error);
}

bool RedisStore::mayTry(std::uint64_t& generation) {
  generation = generation_.load(std::memory_order_acquire);
  if (!bad_.load(std::memory_order_acquire)) return true;
  auto now = Clock::now().time_since_epoch().count();
  auto at = probeAt_.load(std::memory_order_relaxed);
  // The sentinels named another primary since the store went bad: one
  // caller tries it now rather than at the next probe.
  if (sentinel_) {
    std::uint64_t epoch = sentinel_->epoch(), seen = badEpoch_.load(std::memory_order_relaxed);
    if (epoch != seen && badEpoch_.compare_exchange_strong(seen, epoch)) return true;
  }
  if (now < at) return false;
  // One caller a period goes through as the probe; the others do not wait.
  return probeAt_.compare_exchange_strong(
      at, now + std::chrono::nanoseconds(options_.probeEvery).count(), std::memory_order_relaxed);
}

// A judgement counts only when nothing changed since its call began: a call
// sent before Redis froze and failing after it came back says nothing new,
// and must not write a third line.
void RedisStore::failed(const std::string& error, std::uint64_t generation) {
  std::lock_guard lock(stateMu_);
  if (generation != generation_.load()) return;
  probeAt_ = (Clock::now() + options_.probeEvery).time_since_epoch().count();
  if (sentinel_) badEpoch_ = sentinel_->epoch();
  if (bad_.load()) return;
  bad_ = true;
  ++generation_;
  // Error texts of the set-up never hold a password; a server's reply
  // might echo one, so every text is scrubbed once more.
  std::string why =
      scrubSecret(scrubSecret(error, options_.address.password), options_.sentinelPassword);
  if (options_.log) options_.log(fmt::format("redis store unavailable ({}): {}", name(), why));
}

void RedisStore::succeeded(std::uint64_t generation) {
  if (!bad_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(stateMu_);
  if (generation != generation_.load() || !bad_.load()) return;
  bad_ = false;
  ++generation_;
  if (options_.log) options_.log(fmt::format("redis store available again ({})", name()));
}

bool RedisStore::use(const std::function<bool(Conn&, std::string&)>& op, std::string& error) {
  std::uint64_t generation = 0;
  if (!mayTry(generation)) {
    error = "breaker open";
    return false;
  }
  std::shared_ptr<Conn> held = threadConn();
  Conn& c = *held;
  // A connection made before the primary moved goes to a node that may be a
  // replica now.
  if (sentinel_ && c.link && c.epoch != sentinel_->epoch()) c.link.drop();
  for (int attempt = 0;; ++attempt) {
    bool fresh = !c.link;
    if (fresh && !open(c, error)) break;
    if (op(c, error)) {
      succeeded(generation);
      return true;
    }
    // A kept connection that Redis closed meanwhile (its idle time-out, a
    // restart) fails at once: that is no outage, so once more on a new one.
    // A time-out is: sending again would only double the wait.
    if (fresh || c.link || c.link.timedOut || attempt > 0) break;
  }
  failed(error.empty() ? "unexpected reply" : error, generation);
  return false;
}

bool RedisStore::runOn(Conn& c, Script script, const std::vector<std::vector<std::string>>& calls,
                       std::vector<Reply>& out, std::string& error) {
  std::vector<Call> mixed;
  mixed.reserve(calls.size());
  for (const auto& call : calls) mixed.emplace_back(script, call);
  return runOn(c, mixed, out, error);
}

bool RedisStore::runOn(Conn& c, const std::vector<Call>& calls, std::vector<Reply>& out,
                       std::string& error) {
  out.clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::string> shas;
    {
      std::lock_guard lock(shaMu_);
      shas = shas_;
    }
    std::vector<ReplyPtr> replies;
    if (shas.empty()) {
      std::vector<std::vector<std::string>> loads;
      for (const char* text : kScripts) loads.push_back({"SCRIPT", "LOAD", text});
      if (!c.exchange(loads, replies, error)) return false;
      std::vector<std::string> loaded;
      for (const auto& r : replies) {
        if (r->type != REDIS_REPLY_STRING) {
          error = r->type == REDIS_REPLY_ERROR ? r->str : "SCRIPT LOAD gave no digest";
          return false;
        }
        loaded.emplace_back(r->str, r->len);
      }
      shas = loaded;
      std::lock_guard lock(shaMu_);
      shas_ = std::move(loaded);
    }
    std::vector<std::vector<std::string>> commands;
    commands.reserve(calls.size());
    for (const auto& [script, call] : calls) {
      std::vector<std::string> argv{"EVALSHA", shas[static_cast<std::size_t>(script)]};
      argv.insert(argv.end(), call.begin(), call.end());
      commands.push_back(std::move(argv));
    }
    if (!c.exchange(commands, replies, error)) return false;
    bool lost = false;
    for (const auto& r : replies) {
      if (r->type == REDIS_REPLY_ERROR) {
        // A restarted or flushed Redis no longer knows the scripts.
        if (std::string_view(r->str, r->len).starts_with("NOSCRIPT")) {
          lost = true;
          continue;
        }
        error = std::string(r->str, r->len);
        out.clear();
        // The primary became a replica: the sentinels are moving it. Once
        // more on a fresh connection, to the primary they name by then.
        if (isReadOnlyReply(error)) lostPrimary(c, error);
        return false;
      }
      out.push_back({scriptReplyOf(*r)});
    }
    if (!lost) return true;
    out.clear();
    std::lock_guard lock(shaMu_);
    shas_.clear();
  }
  error = "scripts could not be loaded";
  return false;
}

std::vector<RedisStore::Reply> RedisStore::run(Script script,
                                               const std::vector<std::vector<std::string>>& calls,
                                               std::string& error) {
  std::vector<Reply> out;
  if (!use([&](Conn& c, std::string& err) { return runOn(c, script, calls, out, err); }, error))
    return {};
  return out;
}

std::int64_t RedisStore::deadlineFor(Clock::time_point sent) const {
  if (!clockKnown_.load(std::memory_order_acquire)) return 0;
  // Three quarters of the time-out: a reply still has to travel back before
  // this side stops waiting for it.
  return steadyMs(sent) + options_.timeout.count() * 3 / 4 +
         clockOffset_.load(std::memory_order_relaxed);
}

void RedisStore::learnClock(long long redisMs, Clock::time_point received) {
  // Each reading is Redis's clock at some moment before `received`, so it
  // errs low: the highest is the best, unless Redis's clock was set back.
  std::int64_t offset = redisMs - steadyMs(received);
  std::int64_t known = clockOffset_.load(std::memory_order_relaxed);
  if (!clockKnown_.load(std::memory_order_acquire) || offset > known || offset < known - 1000)
    clockOffset_.store(offset, std::memory_order_relaxed);
  clockKnown_.store(true, std::memory_order_release);
}

std::vector<std::string> RedisStore::startArgs(const Seat& seat, std::int64_t cap) const {
  bool viewer = !seat.token.empty() && seat.tokenCap > 0;
  // With a server the client's details are kept for the viewer API.
  bool details = viewer || !seat.server.empty();
  std::vector<std::string> args{details ? "6" : "4", options_.prefix + seat.stream,
                                adoptedKey(seat.stream), markKey(), joinedKey(seat.stream)};
  if (details) {
    args.push_back(viewerKey(viewer ? std::string_view(seat.token) : kNoViewer));
    args.push_back(clientsKey(seat.stream));
  }
  args.insert(args.end(),
              {seat.client, std::to_string(cap), std::to_string(options_.ttl.count()),
               std::to_string(options_.keyTtl.count()), std::to_string(deadlineFor(Clock::now())),
               std::to_string(options_.listedTtl.count())});
  if (details) {
    args.push_back(viewer ? std::to_string(seat.tokenCap) : "0");
    args.push_back(options_.prefix);
    args.push_back(fmt::format("{}:{}{}", seat.stream.size(), seat.stream, seat.client));
    args.emplace_back(viewer ? std::string_view(seat.token) : kNoViewer);
    args.push_back(seat.endOldest ? "1" : "0");
    args.push_back(seat.server);
  }
  return args;
}

std::vector<std::string> RedisStore::stopArgs(const Seat& seat) const {
  return {"4",
          options_.prefix + seat.stream,
          adoptedKey(seat.stream),
          joinedKey(seat.stream),
          clientsKey(seat.stream),
          seat.client};
}

StartResult RedisStore::startResult(const Seat& seat, std::int64_t cap, const Reply* reply) const {
  if (!reply || reply->values.size() != 3) return {};
  static constexpr Verdict kVerdicts[] = {Verdict::Admitted, Verdict::Repeated, Verdict::Refused};
  long long code = reply->values[0];
  if (code == 4) return {.lost = true};
  if (code < 0 || (code > 2 && code != 5)) return {};
  StartResult r{code == 5 ? Verdict::Refused : kVerdicts[code], reply->values[1], false, code == 5};
  if (reply->texts.size() == 3) {
    r.ended.emplace(reply->texts[0], reply->texts[1]);
    r.ended->server = reply->texts[2];
  }
  if (options_.log) {
    std::string line;
    appendStartLine(line, seat, r, r.byToken ? seat.tokenCap : cap);
    options_.log(line);
  }
  return r;
}

StopResult RedisStore::stopResult(const Seat& seat, const Reply* reply) const {
  if (!reply || reply->values.size() != 2) return {.unavailable = true};
  StopResult r{reply->values[0] == 1, reply->values[1], false};
  if (r.removed && options_.log) {
    std::string line;
    appendStopLine(line, seat, r.count);
    options_.log(line);
  }
  return r;
}

StartResult RedisStore::start(const Seat& seat, std::int64_t cap, SteadyTime) {
  std::string error;
  std::vector<Reply> replies;
  // A second run only when the first came back past its deadline, which
  // means this side's idea of Redis's clock was off; the reply mends it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    replies = run(Script::Start, {startArgs(seat, cap)}, error);
    if (replies.empty() || replies[0].values.size() != 3) return {};
    learnClock(replies[0].values[2], Clock::now());
    if (replies[0].values[0] != 3) break;
  }
  return startResult(seat, cap, &replies[0]);
}

StopResult RedisStore::stop(const Seat& seat) {
  std::string error;
  auto replies = run(Script::Stop, {stopArgs(seat)}, error);
  return stopResult(seat, replies.empty() ? nullptr : &replies[0]);
}

bool RedisStore::scanStreams(Conn& c, std::vector<std::string>& keys, std::string& error) {
  keys.clear();
  std::string cursor = "0";
  std::string match = globLiteral(options_.prefix) + "*";
  do {
    std::vector<ReplyPtr> replies;
    if (!c.exchange({{"SCAN", cursor, "MATCH", match, "COUNT", "1000"}}, replies, error))
      return false;
    // Not the adopted sets nor the mark.
    error = parseScanReply(*replies[0], options_.prefix + "~", cursor, keys);
    if (!error.empty()) return false;
  } while (cursor != "0");
  return true;
}

void RedisStore::expire(SteadyTime) {
  std::string error;
  use(
      [&](Conn& c, std::string& err) {
        std::vector<std::string> keys;
        if (!scanStreams(c, keys, err)) return false;
        // Batches keep each script run short, so callbacks wait little
        // behind it.
        constexpr std::size_t kBatch = 500;
        std::vector<Reply> out;
        for (std::size_t at = 0; at < keys.size(); at += kBatch) {
          std::size_t n = std::min(kBatch, keys.size() - at);
          std::vector<std::string> call{std::to_string(n)};
          call.insert(call.end(), keys.begin() + static_cast<long>(at),
                      keys.begin() + static_cast<long>(at + n));
          call.push_back(std::to_string(options_.ttl.count()));
          call.push_back(std::to_string(options_.listedTtl.count()));
          if (!runOn(c, Script::Expire, {call}, out, err)) return false;
        }
        return true;
      },
      error);
}

std::vector<std::pair<std::string, std::size_t>> RedisStore::streamSizes() {
  // The sizes of the stream sets, read in one round trip after the scan.
  std::vector<std::pair<std::string, std::size_t>> out;
  std::string error;
  use(
      [&](Conn& c, std::string& err) {
        out.clear();
        std::vector<std::string> keys;
        if (!scanStreams(c, keys, err)) return false;
        if (keys.empty()) return true;
        std::vector<std::vector<std::string>> counts;
        counts.reserve(keys.size());
        for (const auto& key : keys) counts.push_back({"ZCARD", key});
        std::vector<ReplyPtr> replies;
        if (!c.exchange(counts, replies, err)) return false;
        for (std::size_t i = 0; i < replies.size() && i < keys.size(); ++i) {
          const auto& r = replies[i];
          if (r->type != REDIS_REPLY_INTEGER || r->integer <= 0) continue;
          out.emplace_back(keys[i].substr(options_.prefix.size()),
                           static_cast<std::size_t>(r->integer));
        }
        return true;
      },
      error);
  return out;
}

namespace {

// One client of a details reply from `at`: joined, adopted, viewer and server.
void detailsOf(const std::vector<std::string>& t, std::size_t at, ClientView& v) {
  v.joinedMs =
      t[at].empty() ? 0 : static_cast<std::int64_t>(std::strtoll(t[at].c_str(), nullptr, 10));
  v.listed = t[at + 1] == "1";
  std::string_view held = t[at + 2];
  if (held.size() >= kNoViewer.size()) {
    std::string_view id = held.substr(0, kNoViewer.size());
    if (id != kNoViewer) v.viewer = id;
    v.server = held.substr(kNoViewer.size());
  }
}

}  // namespace

std::optional<std::vector<ClientView>> RedisStore::clientsOf(std::string_view stream) {
  std::string error;
  auto replies =
      run(Script::Clients,
          {{"4", options_.prefix + std::string(stream), joinedKey(stream), adoptedKey(stream),
            clientsKey(stream), std::to_string(options_.ttl.count())}},
          error);
  if (replies.size() != 1) return std::nullopt;
  const auto& t = replies[0].texts;
  std::vector<ClientView> out;
  for (std::size_t i = 0; i + 4 <= t.size(); i += 4) {
    ClientView& v = out.emplace_back();
    v.stream = stream;
    v.client = t[i];
    detailsOf(t, i + 1, v);
  }
  return out;
}

std::optional<std::vector<ClientView>> RedisStore::sessionsOf(std::string_view viewer) {
  std::string error;
  auto replies =
      run(Script::Sessions,
          {{"1", viewerKey(viewer), options_.prefix, std::to_string(options_.ttl.count())}}, error);
  if (replies.size() != 1) return std::nullopt;
  const auto& t = replies[0].texts;
  std::vector<ClientView> out;
  for (std::size_t i = 0; i + 5 <= t.size(); i += 5) {
    ClientView& v = out.emplace_back();
    v.stream = t[i];
    v.client = t[i + 1];
    detailsOf(t, i + 2, v);
  }
  return out;
}

std::pair<std::size_t, std::size_t> RedisStore::presence() {
  std::size_t clients = 0;
  auto sizes = streamSizes();
  for (const auto& [stream, n] : sizes) clients += n;
  return {clients, sizes.size()};
}

RefreshResult RedisStore::refresh(const PresenceUpdate& update, SteadyTime) {
  // One script run per stream, all in one round trip.
  struct Lists {
    std::vector<std::pair<std::string_view, std::int64_t>> listed;  // client, ms since it joined
    std::vector<std::string_view> dropped;
  };
  std::unordered_map<std::string_view, Lists> byStream;
  bool withAlive = update.alive.size() == update.listed.size();
  for (std::size_t i = 0; i < update.listed.size(); ++i)
    byStream[update.listed[i].stream].listed.emplace_back(
        update.listed[i].client,
        withAlive ? static_cast<std::int64_t>(std::max(0.0, update.alive[i]) * 1000) : 0);
  for (const auto& s : update.dropped) byStream[s.stream].dropped.push_back(s.client);
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string_view> streams;
  for (const auto& [stream, lists] : byStream) {
    std::vector<std::string> call{"4",
                                  options_.prefix + std::string(stream),
                                  adoptedKey(stream),
                                  joinedKey(stream),
                                  clientsKey(stream),
                                  std::to_string(options_.keyTtl.count()),
                                  std::to_string(options_.listedTtl.count()),
                                  std::to_string(lists.listed.size()),
                                  update.renewOnly ? "1" : "0",
                                  std::to_string(update.kickAbove),
                                  std::to_string((options_.listedTtl - options_.ttl).count()),
                                  viewerKey(""),
                                  update.keepServer ? update.server : std::string()};
    for (auto [c, ago] : lists.listed) {
      call.emplace_back(c);
      call.push_back(std::to_string(ago));
    }
    for (auto c : lists.dropped) call.emplace_back(c);
    calls.push_back(std::move(call));
    streams.push_back(stream);
  }
  RefreshResult result;
  if (calls.empty()) return result;
  std::string error;
  auto replies = run(Script::Presence, calls, error);
  if (replies.empty()) {
    result.unavailable = true;
    return result;
  }
  // Streams over the cap: whom to end is chosen here, by join time on
  // Redis's clock, then taken out in one more round trip.
  std::vector<std::vector<std::string>> kicks;
  std::vector<std::string_view> kickStreams;
  std::size_t budget = update.kickMax;
  for (std::size_t i = 0; i < replies.size() && i < streams.size(); ++i) {
    const Reply& r = replies[i];
    if (r.values.size() != 4) continue;
    result.refreshed += static_cast<std::size_t>(r.values[0]);
    result.adopted += static_cast<std::size_t>(r.values[1]);
    result.removed += static_cast<std::size_t>(r.values[2]);
    if (r.texts.size() < 2) continue;
    std::unordered_map<std::string_view, bool> here;
    for (auto [c, ago] : byStream[streams[i]].listed) here[c] = true;
    std::vector<rules::Member> members;
    for (std::size_t t = 0; t + 1 < r.texts.size(); t += 2) {
      auto ms = static_cast<std::int64_t>(std::strtod(r.texts[t + 1].c_str(), nullptr));
      members.push_back(
          {r.texts[t], SteadyTime(std::chrono::milliseconds(ms)), here.contains(r.texts[t])});
    }
    auto chosen = rules::chooseKicks(std::move(members), update.kickAbove);
    // The rest stay, over the cap, for the next listing to end.
    if (chosen.size() > budget) chosen.resize(budget);
    budget -= chosen.size();
    if (chosen.empty()) continue;
    std::vector<std::string> call{"3", options_.prefix + std::string(streams[i]),
                                  adoptedKey(streams[i]), joinedKey(streams[i])};
    call.insert(call.end(), chosen.begin(), chosen.end());
    kicks.push_back(std::move(call));
    kickStreams.push_back(streams[i]);
  }
  if (kicks.empty()) return result;
  auto ended = run(Script::Kick, kicks, error);
  for (std::size_t i = 0; i < ended.size() && i < kickStreams.size(); ++i) {
    if (ended[i].values.empty()) continue;
    auto size = ended[i].values[0];
    for (const auto& client : ended[i].texts)
      result.kicked.push_back({Seat{std::string(kickStreams[i]), client}, size--});
  }
  return result;
}

bool RedisStore::markCounted() {
  std::string error;
  bool missing = false;
  use(
      [&](Conn& c, std::string& err) {
        std::vector<ReplyPtr> replies;
        if (!c.exchange({{"SET", markKey(), "1", "NX"}}, replies, err)) return false;
        missing = replies[0]->type == REDIS_REPLY_STATUS;  // "OK": it was not there
        return true;
      },
      error);
  return missing;
}

namespace {
// A key of our own beside the streams': "~" keeps it out of their scan.
std::string ownKey(const std::string& prefix, std::string_view kind, std::string_view name) {
  std::string key = prefix;
  key.append(1, '~').append(kind).append(1, ':').append(name);
  return key;
}
}  // namespace

// A seat as an ask names it: the stream's length, ":", the stream and the
// client, as a viewer's sessions are named.
bool RedisStore::askEnd(std::string_view server, const Seat& seat) {
  std::string key = ownKey(options_.prefix, "end", server);
  std::string member = fmt::format("{}:{}{}", seat.stream.size(), seat.stream, seat.client);
  std::string error;
  return use(
      [&](Conn& c, std::string& err) {
        std::vector<ReplyPtr> replies;
        return c.exchange({{"SADD", key, member}, {"PEXPIRE", key, "60000"}}, replies, err);
      },
      error);
}

std::vector<Seat> RedisStore::takeEnds(std::string_view server, std::size_t max) {
  std::vector<Seat> out;
  std::string key = ownKey(options_.prefix, "end", server);
  std::string error;
  use(
      [&](Conn& c, std::string& err) {
        std::vector<ReplyPtr> replies;
        if (!c.exchange({{"SPOP", key, std::to_string(max)}}, replies, err)) return false;
        out.clear();
        const redisReply& r = *replies[0];
        if (r.type == REDIS_REPLY_ARRAY)
          for (std::size_t i = 0; i < r.elements; ++i) {
            if (r.element[i]->type != REDIS_REPLY_STRING) continue;
            std::string_view m(r.element[i]->str, r.element[i]->len);
            auto colon = m.find(':');
            std::size_t len = 0;
            auto [end, ec] = std::from_chars(m.data(), m.data() + std::min(colon, m.size()), len);
            // A member not of that form is no one's to end.
            if (colon == std::string_view::npos || ec != std::errc() || end != m.data() + colon ||
                len > m.size() - colon - 1)
              continue;
            out.emplace_back(std::string(m.substr(colon + 1, len)),
                             std::string(m.substr(colon + 1 + len)));
          }
        return true;
      },
      error);
  return out;
}

std::string RedisStore::adoptedKey(std::string_view stream) const {
  return ownKey(options_.prefix, "adopted", stream);
}

std::string RedisStore::joinedKey(std::string_view stream) const {
  return ownKey(options_.prefix, "joined", stream);
}

std::string RedisStore::viewerKey(std::string_view id) const {
  return ownKey(options_.prefix, "viewer", id);
}

std::string RedisStore::clientsKey(std::string_view stream) const {
  return ownKey(options_.prefix, "clients", stream);
}

std::string RedisStore::markKey() const {
  return options_.prefix + "~counted";
}

}  // namespace seatcap
