#include "seatcap.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "redis_store.hpp"
#include "srs_presence.hpp"
#include "yaml_schema.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

namespace http = platform::http;
using namespace seatcap::yaml;
using platform::logsafe::safe;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using ClientSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using Streams = std::unordered_map<std::string, ClientSet, TextHash, std::equal_to<>>;

struct Seen;
using LastSeen = std::unordered_map<std::string, Seen, TextHash, std::equal_to<>>;
using SeenNode = LastSeen::value_type;

struct Seen {
  SteadyTime at;
  // Neighbours in last-seen order. Map nodes never move, so plain pointers
  // stay valid across rehashing.
  SeenNode* older = nullptr;
  SeenNode* newer = nullptr;
  // Where the client key divides into stream key and client id, for each
  // present client that makes this key. One, unless "|" inside the names
  // lets two (stream, client) pairs share a key; they then share one time.
  std::uint32_t split = 0;
  std::vector<std::uint32_t> moreSplits;
};

// The tables live until the process ends: the expiry task is never joined.
std::mutex& mu = *new std::mutex;
Streams& streams = *new Streams;
LastSeen& lastSeen = *new LastSeen;
// Oldest and newest entry of `lastSeen`, ordered by their time, so the expiry
// pass touches only the clients that expire.
SeenNode* oldest = nullptr;
SeenNode* newest = nullptr;
// Present clients whose client key lost its time because another client with
// the same key stopped; the next expiry pass removes them.
std::vector<std::pair<std::string, std::string>>& orphans =
    *new std::vector<std::pair<std::string, std::string>>;

// Written before serving and read without `mu`; atomic only so that tests may
// change it between servers.
std::atomic<std::int64_t> maxClientsPerStream{1};

// ---- log ----

std::mutex& sinkMu = *new std::mutex;
std::function<void(std::string_view)>& logSink = *new std::function<void(std::string_view)>;
std::atomic<bool> hasSink{false};

// The head changes once a second; local time conversion per line would cost
// more than the rest of the line.
std::string_view logHead() {
  thread_local std::int64_t cachedAt = -1;
  thread_local char head[96];  // sized for any int fields, so never truncated
  std::int64_t now = platform::clock::unixNow();
  if (now != cachedAt) {
    std::tm tm = platform::clock::localTime(now);
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return head;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report it
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines are queued in the order the table changed (under `mu`) and written
// by one writer thread, so a callback never waits for the kernel to take a
// line, and the lines of a burst go out together in one write, in order.
std::mutex& queueMu = *new std::mutex;
std::vector<std::string>& queued = *new std::vector<std::string>;
std::mutex& writerMu = *new std::mutex;  // one writer at a time keeps the order

// How long the writer lets lines gather before it writes them in one go:
// under load one write carries hundreds of lines instead of one each, and
// no line waits much longer than this.
constexpr auto kLogBatchWindow = std::chrono::milliseconds(10);

std::condition_variable& queueCv = *new std::condition_variable;
bool writerIdle = false;  // under queueMu: the writer waits for a line
std::atomic<bool> writerStarted{false};
std::mutex& writerStartMu = *new std::mutex;

// Starts "YYYY/MM/DD HH:MM:SS " and formats the message after it in one
// buffer; a line feed ends it unless the message has one.
template <typename... Args>
std::string headed(fmt::format_string<Args...> f, Args&&... args) {
  std::string line;
  line.reserve(128);
  line.append(logHead());
  fmt::format_to(std::back_inserter(line), f, std::forward<Args>(args)...);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void writeLines(const std::vector<std::string>& lines) {
  if (hasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(sinkMu);
    if (logSink) {
      for (const auto& l : lines) logSink(l);
      return;
    }
  }
  if (lines.size() == 1) return writeAll(STDERR_FILENO, lines.front());
  std::string batch;
  for (const auto& l : lines) batch += l;
  writeAll(STDERR_FILENO, batch);
}

void writerLoop() {
  for (;;) {
    {
      std::unique_lock lock(queueMu);
      while (queued.empty()) {
        writerIdle = true;
        queueCv.wait(lock);
      }
      writerIdle = false;
    }
    std::this_thread::sleep_for(kLogBatchWindow);
    flushLog();
  }
}

// The writer is started with the first line; until a thread can be had,
// whoever queues a line writes it.
bool ensureWriter() {
  if (writerStarted.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(writerStartMu);
  if (!writerStarted && platform::threads::startDetached(writerLoop)) writerStarted = true;
  return writerStarted;
}

void queueLine(std::string line) {
  bool wake;
  {
    std::lock_guard lock(queueMu);
    queued.push_back(std::move(line));
    wake = writerIdle;
    writerIdle = false;
  }
  if (wake) queueCv.notify_one();
}

// ---- refresh-order list ----

void unlink(SeenNode* n) {
  Seen& s = n->second;
  (s.older ? s.older->second.newer : oldest) = s.newer;
  (s.newer ? s.newer->second.older : newest) = s.older;
  s.older = s.newer = nullptr;
}

// Starts read the clock before they wait for `mu`, so an entry can arrive a
// little out of order; it walks back past the few newer ones.
void insertByTime(SeenNode* n) {
  SeenNode* after = newest;
  while (after && after->second.at > n->second.at) after = after->second.older;
  Seen& s = n->second;
  s.older = after;
  s.newer = after ? after->second.newer : oldest;
  (s.older ? s.older->second.newer : oldest) = n;
  (s.newer ? s.newer->second.older : newest) = n;
}

// Stores `now` under the client key; `split` names the (stream, client) pair.
void touchLocked(const std::string& cidKey, std::size_t split, SteadyTime now, bool newClient) {
  auto [it, inserted] = lastSeen.try_emplace(cidKey);
  SeenNode* n = &*it;
  Seen& s = n->second;
  auto at = static_cast<std::uint32_t>(split);
  if (inserted) {
    s.split = at;
  } else {
    unlink(n);
    if (newClient && s.split != at &&
        std::find(s.moreSplits.begin(), s.moreSplits.end(), at) == s.moreSplits.end())
      s.moreSplits.push_back(at);
  }
  s.at = now;
  insertByTime(n);
}

void removeClientLocked(std::string_view stream, std::string_view clientID) {
  auto it = streams.find(stream);
  if (it == streams.end()) return;
  if (auto c = it->second.find(clientID); c != it->second.end()) it->second.erase(c);
  if (it->second.empty()) streams.erase(it);
}

// Drops the time of `cidKey`; other clients that shared the key lose theirs
// with it and are left for the next expiry pass.
void forgetLocked(std::string_view cidKey, std::size_t split) {
  auto it = lastSeen.find(cidKey);
  if (it == lastSeen.end()) return;
  Seen& s = it->second;
  auto orphan = [&](std::uint32_t at) {
    if (at != split) orphans.emplace_back(cidKey.substr(0, at), cidKey.substr(at + 1));
  };
  orphan(s.split);
  for (auto at : s.moreSplits) orphan(at);
  unlink(&*it);
  lastSeen.erase(it);
}

void cleanupExpiredLocked(SteadyTime now) {
  for (const auto& [stream, clientID] : orphans)
    if (!lastSeen.contains(makeCidKey(stream, clientID))) removeClientLocked(stream, clientID);
  orphans.clear();
  while (oldest && now - oldest->second.at > kClientTTL) {
    SeenNode* n = oldest;
    std::string_view key = n->first;
    auto drop = [&](std::uint32_t at) {
      removeClientLocked(key.substr(0, at), key.substr(at + 1));
    };
    drop(n->second.split);
    for (auto at : n->second.moreSplits) drop(at);
    unlink(n);
    lastSeen.erase(lastSeen.find(key));
  }
}

void writeBadRequest(http::Response& res) {
  http::writeError(res, http::bhttp::status::bad_request, "bad request");
}

// ---- configuration ----

// Integer text of the core schema to int64; false when out of range.
bool parseInteger(const std::string& s, std::int64_t& out) {
  errno = 0;
  if (s.starts_with("0o") || s.starts_with("0x")) {
    unsigned long long u = std::strtoull(s.c_str() + 2, nullptr, s[1] == 'o' ? 8 : 16);
    if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

// A number with a fraction is cut toward zero; false outside int64.
bool parseFloat(const std::string& s, std::int64_t& out) {
  if (isSpecialFloat(s)) return false;
  double d = std::trunc(std::strtod(s.c_str(), nullptr));
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

// Decodes the cap from its value node; null leaves `out` as it is.
std::string decodeCap(const YAML::Node& n, std::int64_t& out) {
  std::string tag = resolvedTag(n);
  if (tag == "!!null") return "";
  const std::string& s = n.Scalar();
  if (tag == "!!int" && isInteger(s)) {
    if (parseInteger(s, out)) return "";
  } else if (tag == "!!float" && (isInteger(s) || isFloat(s))) {
    if (parseFloat(s, out)) return "";
  }
  return cannot(n, "int");
}

std::string decodeConfig(const std::string& text, std::int64_t& maxClients, Settings& settings) {
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return "";
    if (!doc.IsMap()) return cannot(doc, "Config");
    std::vector<YAML::Node> keys;
    // The keys we read with their values, decoded in document order once no
    // key is found twice.
    std::vector<std::pair<std::string, YAML::Node>> known;
    for (const auto& kv : doc) {
      const YAML::Node& key = kv.first;
      if (key.IsScalar()) {
        for (const auto& seen : keys)
          if (seen.Scalar() == key.Scalar())
            return fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                               key.Mark().line + 1, key.Scalar(), seen.Mark().line + 1);
        keys.push_back(key);
        if (key.Scalar() == "max_clients_per_stream" || isSettingKey(key.Scalar()))
          known.emplace_back(key.Scalar(), kv.second);
      }
    }
    for (const auto& [key, value] : known) {
      std::string err = key == "max_clients_per_stream" ? decodeCap(value, maxClients)
                                                        : decodeSetting(key, value, settings);
      if (!err.empty()) return err;
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A cap is one line; a bigger file is not a configuration of ours.
constexpr std::size_t kConfigLimit = 1u << 20;

}  // namespace

std::string streamKey(const HookRequest& req) {
  std::string key;
  key.reserve(req.Vhost.size() + req.App.size() + req.Stream.size() + 2);
  key.append(req.Vhost).append(1, '/').append(req.App).append(1, '/').append(req.Stream);
  return key;
}

std::string makeCidKey(std::string_view streamKey, std::string_view clientID) {
  std::string key;
  key.reserve(streamKey.size() + clientID.size() + 1);
  key.append(streamKey).append(1, '|').append(clientID);
  return key;
}

void writeOK(http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "application/json");
  res.body().assign(R"({"code":0,"msg":"ok"})");
}

namespace {

// Steps of a start once `mu` is held: expiry pass, then repeat, admit or
// refuse. The line is queued here, in table order, and written after `mu`.
StartResult startLocked(const Seat& seat, const std::string& cidKey, std::int64_t cap,
                        SteadyTime now) {
  cleanupExpiredLocked(now);
  ClientSet& clients = streams.try_emplace(seat.stream).first->second;
  StartResult r;
  if (clients.contains(seat.client)) {
    touchLocked(cidKey, seat.stream.size(), now, false);
    r = {Verdict::Repeated, static_cast<std::int64_t>(clients.size())};
  } else if (static_cast<std::int64_t>(clients.size()) < cap) {
    clients.insert(seat.client);
    touchLocked(cidKey, seat.stream.size(), now, true);
    r = {Verdict::Admitted, static_cast<std::int64_t>(clients.size())};
  } else {
    r = {Verdict::Refused, static_cast<std::int64_t>(clients.size())};
  }
  queueLine(headed("{}", startLine(seat, r, cap)));
  return r;
}

StopResult stopLocked(const Seat& seat) {
  StopResult r;
  auto it = streams.find(seat.stream);
  if (it == streams.end()) return r;
  ClientSet& clients = it->second;
  if (auto c = clients.find(seat.client); c != clients.end()) {
    clients.erase(c);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    r = {true, static_cast<std::int64_t>(clients.size()), false};
    queueLine(headed("{}", stopLine(seat, r.count)));
  }
  if (clients.empty()) streams.erase(it);
  return r;
}

RefreshResult refreshLocked(const PresenceUpdate& u, SteadyTime now) {
  RefreshResult r;
  // Streams are judged absent as they were before this update: dropping
  // the last client of a stream must not let its listed players be adopted.
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> absent;
  if (u.adopt)
    for (const auto& seat : u.listed)
      if (!streams.contains(seat.stream)) absent.insert(seat.stream);
  for (const auto& seat : u.dropped) {
    auto it = streams.find(seat.stream);
    if (it == streams.end() || !it->second.contains(seat.client)) continue;
    it->second.erase(seat.client);
    forgetLocked(makeCidKey(seat.stream, seat.client), seat.stream.size());
    if (it->second.empty()) streams.erase(it);
    ++r.removed;
  }
  for (const auto& seat : u.listed) {
    if (absent.contains(seat.stream)) {
      if (!streams[seat.stream].insert(seat.client).second) continue;
      touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), now, true);
      ++r.adopted;
      continue;
    }
    auto it = streams.find(seat.stream);
    if (it == streams.end() || !it->second.contains(seat.client)) continue;
    touchLocked(makeCidKey(seat.stream, seat.client), seat.stream.size(), now, false);
    ++r.refreshed;
  }
  return r;
}

// The in-memory table of one process, behind `mu`.
class MemoryStore final : public AdmissionStore {
 public:
  StartResult start(const Seat& seat, std::int64_t cap, SteadyTime now) override {
    std::string cidKey = makeCidKey(seat.stream, seat.client);
    StartResult r;
    {
      std::lock_guard lock(mu);
      r = startLocked(seat, cidKey, cap, now);
    }
    if (!ensureWriter()) flushLog();
    return r;
  }
  StopResult stop(const Seat& seat) override {
    StopResult r;
    {
      std::lock_guard lock(mu);
      r = stopLocked(seat);
    }
    if (!ensureWriter()) flushLog();
    return r;
  }
  void expire(SteadyTime now) override {
    std::lock_guard lock(mu);
    cleanupExpiredLocked(now);
  }
  RefreshResult refresh(const PresenceUpdate& update, SteadyTime now) override {
    std::lock_guard lock(mu);
    auto t0 = std::chrono::steady_clock::now();
    RefreshResult r = refreshLocked(update, now);
    r.lockHeld = std::chrono::steady_clock::now() - t0;
    return r;
  }
};

MemoryStore& memory = *new MemoryStore;
// The store in force and the SRS servers that keep viewers present; set
// before serving and never replaced while requests run.
std::atomic<AdmissionStore*> activeStore{&memory};
std::unique_ptr<AdmissionStore>& sharedStore = *new std::unique_ptr<AdmissionStore>;
std::unique_ptr<SrsPresence>& presence = *new std::unique_ptr<SrsPresence>;
std::mutex& tickMu = *new std::mutex;  // one tick at a time: the presence keeps state

Seat seatOf(const HookRequest& hook, bool mergeHls) {
  if (!mergeHls) return {streamKey(hook), hook.ClientID};
  HookRequest merged = hook;
  merged.Stream = std::string(mergedStreamName(hook.Stream, true));
  return {streamKey(merged), hook.ClientID};
}

}  // namespace

void onStartHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  Seat seat = seatOf(hook, settings().MergeHlsStreams);
  SteadyTime now = platform::clock::steadyNow();
  StartResult r = activeStore.load(std::memory_order_acquire)
                      ->start(seat, maxClientsPerStream.load(std::memory_order_relaxed), now);
  switch (r.verdict) {
    case Verdict::Admitted:
    case Verdict::Repeated:
      return writeOK(res);
    case Verdict::Refused:
      return http::writeError(res, http::bhttp::status::forbidden, "too many clients");
    case Verdict::Unavailable:
      // Fail-open keeps viewers watching while the shared store is down.
      if (settings().RedisFailOpen) return writeOK(res);
      return http::writeError(res, http::bhttp::status::service_unavailable, "store unavailable");
  }
}

void onStopHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  activeStore.load(std::memory_order_acquire)->stop(seatOf(hook, settings().MergeHlsStreams));
  writeOK(res);
}

void expireAt(SteadyTime now) {
  activeStore.load(std::memory_order_acquire)->expire(now);
}

void tick() {
  std::lock_guard lock(tickMu);
  AdmissionStore* store = activeStore.load(std::memory_order_acquire);
  if (presence) {
    for (const auto& update : presence->poll()) {
      RefreshResult r = store->refresh(update, platform::clock::steadyNow());
      if (r.adopted > 0) logPrint(fmt::format("srs presence adopted {} clients", r.adopted));
    }
  }
  store->expire(platform::clock::steadyNow());
}

void applySettings(const Settings& s) {
  std::lock_guard lock(tickMu);
  setSettings(s);
  AdmissionStore* store = &memory;
  sharedStore.reset();
  if (!s.Redis.empty()) {
    RedisOptions o;
    parseRedisAddress(s.Redis, o.address);
    o.prefix = s.RedisPrefix;
    o.log = [](std::string_view line) {
      // Decisions go out through the writer thread, as the table's do.
      queueLine(headed("{}", line));
      if (!ensureWriter()) flushLog();
    };
    sharedStore = std::make_unique<RedisStore>(std::move(o));
    store = sharedStore.get();
  }
  activeStore.store(store, std::memory_order_release);
  presence.reset();
  if (!s.SrsApi.empty())
    presence = std::make_unique<SrsPresence>(s.SrsApi, s.MergeHlsStreams, logPrint);
}

AdmissionStore& memoryStoreForTest() {
  return memory;
}

void loadConfig() {
  setSettings({});
  const char* env = std::getenv("SEATCAP_CONFIG");
  std::string path = env && *env ? env : "config.yaml";
  std::string text;
  // Only a regular file: /dev/zero would fill the memory, a FIFO would hold
  // the start for ever.
  auto read = platform::files::readRegularFile(path, kConfigLimit, text);
  if (!read.error.empty() && !read.tooLarge) {
    logPrint(
        fmt::format("config not found ({}), use default max_clients_per_stream={}", safe(path), 1));
    maxClientsPerStream = 1;
    return;
  }
  std::int64_t cap = 1;
  Settings loaded;
  std::string err = read.error.empty() ? decodeConfig(text, cap, loaded) : read.error;
  if (!err.empty()) {
    logPrint(fmt::format("config parse error ({}): {}, use default max_clients_per_stream={}",
                         safe(path), safe(err), 1));
    maxClientsPerStream = 1;
    return;
  }
  if (cap <= 0) {
    logPrint(fmt::format("config max_clients_per_stream={} invalid, fallback to 1", cap));
    cap = 1;
  }
  maxClientsPerStream = cap;
  logPrint(fmt::format("config loaded: max_clients_per_stream={}", cap));
  if (auto line = describeSettings(loaded); !line.empty()) logPrint(line);
  setSettings(std::move(loaded));
}

std::int64_t maxClients() {
  return maxClientsPerStream.load();
}

void startExpiryTask() {
  bool started = platform::threads::startDetached([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += kExpiryPeriod;
      std::this_thread::sleep_until(next);
      tick();
    }
  });
  // Every start still runs the expiry pass; only idle streams wait longer.
  if (!started) logPrint("expiry task not started: out of threads");
}

void registerRoutes(http::Server& server) {
  server.handle("/api/v1/on_start", onStartHandler);
  server.handle("/api/v1/on_stop", onStopHandler);
}

int run() {
  // One descriptor per connected client: the default soft limit of 1,024
  // would refuse clients long before the machine runs short.
  std::string limitErr = platform::process::raiseDescriptorLimit();
  loadConfig();
  if (!limitErr.empty()) logPrint("raise open file limit failed: " + limitErr);
  applySettings(settings());
  startExpiryTask();
  http::Server server(http::ServerOptions{.errorLog = logPrint});
  registerRoutes(server);
  logPrint(fmt::format("HTTP hook server listening on {}", settings().Listen));
  logPrint(server.listenAndServe(settings().Listen));
  return 1;
}

void logPrint(std::string_view text) {
  queueLine(headed("{}", text));
  flushLog();
}

void flushLog() {
  std::lock_guard writer(writerMu);
  std::vector<std::string> batch;
  for (;;) {
    {
      std::lock_guard lock(queueMu);
      if (queued.empty()) return;
      batch.swap(queued);
    }
    writeLines(batch);
    batch.clear();
  }
}

std::map<std::string, std::set<std::string>> snapshotForTest() {
  std::lock_guard lock(mu);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [stream, clients] : streams) out[stream].insert(clients.begin(), clients.end());
  return out;
}

std::set<std::string> lastSeenKeysForTest() {
  std::lock_guard lock(mu);
  std::set<std::string> out;
  for (const auto& kv : lastSeen) out.insert(kv.first);
  return out;
}

void resetForTest(std::int64_t cap) {
  applySettings({});
  std::lock_guard lock(mu);
  streams.clear();
  lastSeen.clear();
  orphans.clear();
  oldest = newest = nullptr;
  maxClientsPerStream = cap;
}

void setLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sinkMu);
  logSink = std::move(sink);
  hasSink = static_cast<bool>(logSink);
}

}  // namespace seatcap
