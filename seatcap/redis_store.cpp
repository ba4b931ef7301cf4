#include "redis_store.hpp"

#include <fmt/format.h>
#include <hiredis.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

namespace seatcap {

namespace {

using Clock = std::chrono::steady_clock;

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

// KEYS[1] stream, KEYS[2] its adopted players, KEYS[3] the mark that the
// data was counted; ARGV client, cap, ttl ms, key ttl ms, deadline (Redis
// ms, 0 for none). Returns {0 admitted | 1 repeated | 2 refused | 3 too
// late | 4 data lost, count, now}. A run that comes after its deadline was
// given up by the caller, whose client was told no: it must not take a
// place. Without the mark Redis lost what it held, and nothing is judged
// until SRS has been listed again. A player a listing put in is judged
// against the others, as a newcomer.
constexpr const char* kStartScript = PRELUDE
    "if tonumber(ARGV[5]) > 0 and now > tonumber(ARGV[5]) then return {3, 0, now} end\n"
    "if redis.call('EXISTS', KEYS[3]) == 0 then return {4, 0, now} end\n"
    "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (now - tonumber(ARGV[3])))\n"
    "pullBack(KEYS[1], ARGV[3])\n"
    "local n = redis.call('ZCARD', KEYS[1])\n"
    "if redis.call('ZSCORE', KEYS[1], ARGV[1]) then\n"
    "  if redis.call('SREM', KEYS[2], ARGV[1]) == 1 and n - 1 >= tonumber(ARGV[2]) then\n"
    "    redis.call('ZREM', KEYS[1], ARGV[1])\n"
    "    return {2, n - 1, now}\n"
    "  end\n"
    "  redis.call('ZADD', KEYS[1], now, ARGV[1])\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  return {1, n, now}\n"
    "end\n"
    "if n < tonumber(ARGV[2]) then\n"
    "  redis.call('ZADD', KEYS[1], now, ARGV[1])\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "  redis.call('SREM', KEYS[2], ARGV[1])\n"
    "  return {0, n + 1, now}\n"
    "end\n"
    "return {2, n, now}\n";

// KEYS[1] stream, KEYS[2] its adopted players; ARGV client. Returns
// {removed, count}.
constexpr const char* kStopScript =
    "local removed = redis.call('ZREM', KEYS[1], ARGV[1])\n"
    "redis.call('SREM', KEYS[2], ARGV[1])\n"
    "return {removed, redis.call('ZCARD', KEYS[1])}\n";

// KEYS streams; ARGV ttl ms. pcall: a foreign key under our prefix must not
// stop the pass.
constexpr const char* kExpireScript = PRELUDE
    "local cut = '(' .. (now - tonumber(ARGV[1]))\n"
    "for _, k in ipairs(KEYS) do\n"
    "  redis.pcall('ZREMRANGEBYSCORE', k, '-inf', cut)\n"
    "  pullBack(k, ARGV[1])\n"
    "end\n"
    "return {0, 0}\n";

// KEYS[1] stream, KEYS[2] its adopted players; ARGV key ttl ms, ttl ms,
// number of listed clients, renew only (1/0), kick above (0: never), most
// players to end, the listed clients newest first, then the dropped ones. Every listed client
// is present afterwards, whatever the cap: SRS serves it already; one the
// stream did not hold is adopted. Then a stream over the cap sheds its
// newest adopted players. Returns {refreshed, adopted, removed, size
// before the kicks, kicked clients...}.
constexpr const char* kPresenceScript = PRELUDE
    "local listed = tonumber(ARGV[3])\n"
    "local renewOnly = ARGV[4] == '1'\n"
    "local kickAbove = tonumber(ARGV[5])\n"
    "local kickMax = tonumber(ARGV[6])\n"
    "pullBack(KEYS[1], ARGV[2])\n"
    "local refreshed, adopted, removed = 0, 0, 0\n"
    "for i = 7 + listed, #ARGV do\n"
    "  removed = removed + redis.call('ZREM', KEYS[1], ARGV[i])\n"
    "  redis.call('SREM', KEYS[2], ARGV[i])\n"
    "end\n"
    "for i = 7, 6 + listed do\n"
    "  if renewOnly then\n"
    "    refreshed = refreshed + redis.call('ZADD', KEYS[1], 'XX', 'CH', now, ARGV[i])\n"
    "  elseif redis.call('ZADD', KEYS[1], now, ARGV[i]) == 1 then\n"
    "    redis.call('SADD', KEYS[2], ARGV[i])\n"
    "    adopted = adopted + 1\n"
    "  else\n"
    "    refreshed = refreshed + 1\n"
    "  end\n"
    "end\n"
    "local n = redis.call('ZCARD', KEYS[1])\n"
    "local out = {refreshed, adopted, removed, n}\n"
    "if kickAbove > 0 then\n"
    "  for i = 7, 6 + listed do\n"
    "    if n <= kickAbove or #out - 4 >= kickMax then break end\n"
    "    if redis.call('SREM', KEYS[2], ARGV[i]) == 1 and\n"
    "       redis.call('ZREM', KEYS[1], ARGV[i]) == 1 then\n"
    "      table.insert(out, ARGV[i])\n"
    "      n = n - 1\n"
    "    end\n"
    "  end\n"
    "end\n"
    "if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end\n"
    "if redis.call('EXISTS', KEYS[2]) == 1 then redis.call('PEXPIRE', KEYS[2], ARGV[1]) end\n"
    "return out\n";

constexpr const char* kScripts[] = {kStartScript, kStopScript, kExpireScript, kPresenceScript};

std::atomic<std::uint64_t> nextStoreId{1};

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

struct RedisStore::Reply {
  std::vector<long long> values;
  std::vector<std::string> texts;  // the text elements, in order
};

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

void RedisStore::startLanes(unsigned count) {
  std::call_once(lanesMade, [count] {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      auto lane = std::make_shared<Lane>();
      try {
        std::thread([lane] { laneLoop(lane); }).detach();
      } catch (const std::system_error&) {
        break;  // out of threads: the calls go on the callers' threads
      }
      laneList.push_back(std::move(lane));
    }
  });
}

RedisStore::RedisStore(RedisOptions options)
    : options_(std::move(options)), id_(nextStoreId++), shas_() {
  startLanes(options_.lanes);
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
      std::size_t n = std::min(kBatchMax, lane->jobs.size());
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
  Lane& lane = *laneList[std::hash<std::string_view>{}(job.seat.stream) % laneList.size()];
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
      calls.emplace_back(Script::Stop,
                         std::vector<std::string>{"2", options_.prefix + j.seat.stream,
                                                  adoptedKey(j.seat.stream), j.seat.client});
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
      Reply reply;
      if (r->type == REDIS_REPLY_ARRAY)
        for (std::size_t i = 0; i < r->elements; ++i) {
          const redisReply* e = r->element[i];
          if (e->type == REDIS_REPLY_STRING)
            reply.texts.emplace_back(e->str, e->len);
          else
            reply.values.push_back(e->type == REDIS_REPLY_INTEGER ? e->integer : 0);
        }
      out.push_back(std::move(reply));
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
  return {"3",
          options_.prefix + seat.stream,
          adoptedKey(seat.stream),
          markKey(),
          seat.client,
          std::to_string(cap),
          std::to_string(options_.ttl.count()),
          std::to_string(options_.keyTtl.count()),
          std::to_string(deadlineFor(Clock::now()))};
}

StartResult RedisStore::startResult(const Seat& seat, std::int64_t cap, const Reply* reply) const {
  if (!reply || reply->values.size() != 3) return {};
  static constexpr Verdict kVerdicts[] = {Verdict::Admitted, Verdict::Repeated, Verdict::Refused};
  long long code = reply->values[0];
  if (code == 4) return {.lost = true};
  if (code < 0 || code > 2) return {};
  StartResult r{kVerdicts[code], reply->values[1]};
  if (options_.log) {
    std::string line;
    appendStartLine(line, seat, r, cap);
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
  auto replies =
      run(Script::Stop,
          {{"2", options_.prefix + seat.stream, adoptedKey(seat.stream), seat.client}}, error);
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
    const redisReply* r = replies[0].get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      error = r->type == REDIS_REPLY_ERROR ? r->str : "unexpected SCAN reply";
      return false;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    std::string own = options_.prefix + "~";  // the adopted sets and the mark
    for (std::size_t i = 0; i < r->element[1]->elements; ++i) {
      std::string_view key(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
      if (!key.starts_with(own)) keys.emplace_back(key);
    }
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

std::pair<std::size_t, std::size_t> RedisStore::presence() {
  std::size_t clients = 0;
  auto sizes = streamSizes();
  for (const auto& [stream, n] : sizes) clients += n;
  return {clients, sizes.size()};
}

RefreshResult RedisStore::refresh(const PresenceUpdate& update, SteadyTime) {
  // One script run per stream, all in one round trip; listed newest first.
  std::vector<std::size_t> order(update.listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (update.alive.size() == update.listed.size())
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return update.alive[a] < update.alive[b];
    });
  std::unordered_map<std::string_view,
                     std::pair<std::vector<std::string_view>, std::vector<std::string_view>>>
      byStream;
  for (std::size_t i : order)
    byStream[update.listed[i].stream].first.push_back(update.listed[i].client);
  for (const auto& s : update.dropped) byStream[s.stream].second.push_back(s.client);
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string_view> streams;
  for (const auto& [stream, lists] : byStream) {
    std::vector<std::string> call{"2",
                                  options_.prefix + std::string(stream),
                                  adoptedKey(stream),
                                  std::to_string(options_.keyTtl.count()),
                                  std::to_string(options_.ttl.count()),
                                  std::to_string(lists.first.size()),
                                  update.renewOnly ? "1" : "0",
                                  std::to_string(update.kickAbove),
                                  std::to_string(std::min<std::size_t>(update.kickMax, 1u << 30))};
    for (auto c : lists.first) call.emplace_back(c);
    for (auto c : lists.second) call.emplace_back(c);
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
  for (std::size_t i = 0; i < replies.size() && i < streams.size(); ++i) {
    const Reply& r = replies[i];
    if (r.values.size() != 4) continue;
    result.refreshed += static_cast<std::size_t>(r.values[0]);
    result.adopted += static_cast<std::size_t>(r.values[1]);
    result.removed += static_cast<std::size_t>(r.values[2]);
    auto size = r.values[3];
    for (const auto& client : r.texts)
      result.kicked.push_back({Seat{std::string(streams[i]), client}, size--});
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

std::string RedisStore::adoptedKey(std::string_view stream) const {
  std::string key = options_.prefix;
  key.append("~adopted:").append(stream);
  return key;
}

std::string RedisStore::markKey() const {
  return options_.prefix + "~counted";
}

}  // namespace seatcap
