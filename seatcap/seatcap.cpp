#include "seatcap.hpp"

#include "metrics.hpp"
#include "platform/clock.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace seatcap {
namespace {

namespace http = platform::http;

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
// outside it by whichever thread comes first, so a start never holds the
// table while the kernel takes a line, and lines that pile up under load go
// out together in one write.
std::mutex& queueMu = *new std::mutex;
std::vector<std::string>& queued = *new std::vector<std::string>;
std::mutex& writerMu = *new std::mutex;

std::string headed(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 21);
  line.append(logHead()).append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void queueLine(std::string_view text) {
  std::string line = headed(text);
  std::lock_guard lock(queueMu);
  queued.push_back(std::move(line));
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

// Writes every queued line; returns at once when another thread is writing,
// as that one takes the new lines too before it stops.
void flushLog() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock writer(writerMu, std::try_to_lock);
      if (!writer.owns_lock()) return;
      for (;;) {
        {
          std::lock_guard lock(queueMu);
          if (queued.empty()) break;
          batch.swap(queued);
        }
        writeLines(batch);
        batch.clear();
      }
    }
    // A line queued just before the writer let go found it busy: take it.
    std::lock_guard lock(queueMu);
    if (queued.empty()) return;
  }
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
  metrics::note(metrics::Counted::badRequest);
  http::writeError(res, http::bhttp::status::bad_request, "bad request");
}

// ---- configuration ----

// ---- YAML 1.2 core schema, for the one number this service reads ----

bool allOf(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}
constexpr std::string_view kDec = "0123456789";

bool isInteger(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), "01234567");
  if (s.starts_with("0x")) return allOf(s.substr(2), "0123456789abcdefABCDEF");
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, kDec);
}

bool isSpecialFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isFloat(std::string_view s) {
  if (isSpecialFloat(s)) return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  auto digits = [&] {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n;
  };
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      digits();
    }
  }
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return s.empty();
}

bool isBool(std::string_view s) {
  for (std::string_view w : {"true", "True", "TRUE", "false", "False", "FALSE"})
    if (s == w) return true;
  return false;
}

// The short tag a node resolves to: plain scalars by the core schema, quoted
// ones as texts, explicit tags as written.
std::string resolvedTag(const YAML::Node& n) {
  if (n.IsNull()) return "!!null";
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == "?") {
    if (isInteger(s)) return "!!int";
    if (isFloat(s)) return "!!float";
    if (isBool(s)) return "!!bool";
    return "!!str";
  }
  if (tag == "!") return "!!str";
  if (tag.starts_with("tag:yaml.org,2002:")) return "!!" + tag.substr(18);
  return tag;
}

std::string cannot(const YAML::Node& n, std::string_view into) {
  std::string text =
      fmt::format("yaml: line {}: cannot unmarshal {}", n.Mark().line + 1, resolvedTag(n));
  if (n.IsScalar()) text += fmt::format(" `{}`", n.Scalar());
  return text + fmt::format(" into {}", into);
}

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

std::string decodeConfig(const std::string& text, std::int64_t& maxClients) {
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return "";
    if (!doc.IsMap()) return cannot(doc, "Config");
    std::vector<YAML::Node> keys;
    const YAML::Node* value = nullptr;
    YAML::Node found;
    for (const auto& kv : doc) {
      const YAML::Node& key = kv.first;
      if (key.IsScalar()) {
        for (const auto& seen : keys)
          if (seen.Scalar() == key.Scalar())
            return fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                               key.Mark().line + 1, key.Scalar(), seen.Mark().line + 1);
        keys.push_back(key);
        if (key.Scalar() == "max_clients_per_stream") {
          found = kv.second;
          value = &found;
        }
      }
    }
    if (value) return decodeCap(*value, maxClients);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Reads the whole file; false when it cannot (missing, no permission, a folder).
bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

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
void startLocked(const std::string& clientID, const std::string& stream, const std::string& cidKey,
                 SteadyTime now, http::Response& res) {
  cleanupExpiredLocked(now);
  ClientSet& clients = streams.try_emplace(stream).first->second;
  if (clients.contains(clientID)) {
    touchLocked(cidKey, stream.size(), now, false);
    metrics::note(metrics::Counted::startRepeated);
    queueLine(fmt::format("on_start repeat: stream={} client={} count={}\n", stream, clientID,
                          clients.size()));
    return writeOK(res);
  }
  std::int64_t cap = maxClientsPerStream.load(std::memory_order_relaxed);
  if (static_cast<std::int64_t>(clients.size()) < cap) {
    clients.insert(clientID);
    touchLocked(cidKey, stream.size(), now, true);
    metrics::note(metrics::Counted::startAdmitted);
    queueLine(fmt::format("on_start ok: stream={} client={} count={}\n", stream, clientID,
                          clients.size()));
    return writeOK(res);
  }
  metrics::note(metrics::Counted::startRefused);
  queueLine(fmt::format("on_start reject: stream={} client={} current={} max={}\n", stream,
                        clientID, clients.size(), cap));
  http::writeError(res, http::bhttp::status::forbidden, "too many clients");
}

void stopLocked(const std::string& clientID, const std::string& stream) {
  auto it = streams.find(stream);
  if (it == streams.end()) return;
  ClientSet& clients = it->second;
  if (auto c = clients.find(clientID); c != clients.end()) {
    clients.erase(c);
    forgetLocked(makeCidKey(stream, clientID), stream.size());
    queueLine(fmt::format("on_stop cleanup: stream={} client={} count={}\n", stream, clientID,
                          clients.size()));
  }
  if (clients.empty()) streams.erase(it);
}

}  // namespace

void onStartHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  std::string stream = streamKey(hook);
  std::string cidKey = makeCidKey(stream, hook.ClientID);
  SteadyTime now = platform::clock::steadyNow();

  {
    std::lock_guard lock(mu);
    startLocked(hook.ClientID, stream, cidKey, now, res);
  }
  flushLog();
}

void onStopHandler(const http::Request& req, http::Response& res) {
  HookRequest hook;
  if (!decodeHookRequest(req.body(), hook).empty()) return writeBadRequest(res);
  metrics::note(metrics::Counted::stop);
  std::string stream = streamKey(hook);

  {
    std::lock_guard lock(mu);
    stopLocked(hook.ClientID, stream);
  }
  flushLog();
  writeOK(res);
}

void expireAt(SteadyTime now) {
  std::lock_guard lock(mu);
  cleanupExpiredLocked(now);
}

void loadConfig() {
  const char* env = std::getenv("SEATCAP_CONFIG");
  std::string path = env && *env ? env : "config.yaml";
  std::string text;
  if (!readFile(path, text)) {
    logPrint(fmt::format("config not found ({}), use default max_clients_per_stream={}", path, 1));
    maxClientsPerStream = 1;
    return;
  }
  std::int64_t cap = 1;
  if (auto err = decodeConfig(text, cap); !err.empty()) {
    logPrint(fmt::format("config parse error ({}): {}, use default max_clients_per_stream={}", path,
                         err, 1));
    maxClientsPerStream = 1;
    return;
  }
  if (cap <= 0) {
    logPrint(fmt::format("config max_clients_per_stream={} invalid, fallback to 1", cap));
    cap = 1;
  }
  maxClientsPerStream = cap;
  logPrint(fmt::format("config loaded: max_clients_per_stream={}", cap));
}

std::int64_t maxClients() {
  return maxClientsPerStream.load();
}

std::pair<std::size_t, std::size_t> presence() {
  std::lock_guard lock(mu);
  std::size_t clients = 0;
  for (const auto& [stream, set] : streams) clients += set.size();
  return {clients, streams.size()};
}

void startExpiryTask() {
  std::thread([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += kExpiryPeriod;
      std::this_thread::sleep_until(next);
      expireAt(platform::clock::steadyNow());
    }
  }).detach();
}

void registerRoutes(http::Server& server) {
  server.handle("/api/v1/on_start", onStartHandler);
  server.handle("/api/v1/on_stop", onStopHandler);
  server.handle("/metrics", metrics::MetricsHandler);
}

int run() {
  loadConfig();
  startExpiryTask();
  http::Server server;
  registerRoutes(server);
  logPrint(fmt::format("HTTP hook server listening on {}", ":8085"));
  logPrint(server.listenAndServe(":8085"));
  return 1;
}

void logPrint(std::string_view text) {
  queueLine(text);
  flushLog();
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
