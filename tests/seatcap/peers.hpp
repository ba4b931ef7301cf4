#pragma once
// The real peers of the shared store and the presence refresh: a real
// redis-server on a free loopback port without persistence, and a local SRS
// HTTP API serving the recorded replies, paged as SRS pages them.

#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "seatcap_test_util.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace seatcap_test {

using testutil::freePort;

/// redis-server on 127.0.0.1 and a free port, no snapshots, no append-only
/// file; killed by its pid when stopped or destroyed. `args` are added to its
/// command line; `config`, when given, is the file it starts from (a
/// sentinel's, which the sentinel rewrites); `cliAuth` are redis-cli's
/// options to log in.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> args = {}, std::string config = "",
                       std::vector<std::string> cliAuth = {})
      : dir_(),
        port_(freePort()),
        args_(std::move(args)),
        config_(std::move(config)),
        cliAuth_(std::move(cliAuth)) {
    // As the service does: a reset connection must fail a command, not end
    // the test program.
    ::signal(SIGPIPE, SIG_IGN);
    start();
  }
  ~RedisServer() { stop(); }

  void start() {
    std::vector<std::string> argv{"redis-server"};
    if (!config_.empty()) argv.push_back(config_);
    for (const char* a : {"--port", "", "--bind", "127.0.0.1", "--loglevel", "warning"})
      argv.emplace_back(*a ? a : std::to_string(port_));
    // A folder of its own: a replica writes the copy it receives to dump.rdb,
    // which any later server started in the same folder would load.
    argv.insert(argv.end(), {"--dir", dir_.path()});
    if (config_.empty()) argv.insert(argv.end(), {"--save", "", "--appendonly", "no"});
    argv.insert(argv.end(), args_.begin(), args_.end());
    ASSERT_EQ(child_.start(argv), "");
    for (int i = 0; i < 200; ++i) {
      int fd = testutil::connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "redis-server did not listen on " << port_;
  }
  void stop() { child_.kill(); }
  /// Freezes the server as SIGSTOP does, or lets it go on.
  void freeze() { ::kill(child_.pid(), SIGSTOP); }
  void thaw() { ::kill(child_.pid(), SIGCONT); }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Its command line from now on (for a restart as someone else's replica).
  void setArgs(std::vector<std::string> args) { args_ = std::move(args); }

  /// Runs one command with redis-cli; its output.
  std::string cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), cliAuth_.begin(), cliAuth_.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::process::run(argv).out;
  }

 private:
  testutil::TempDir dir_;
  std::uint16_t port_;
  std::vector<std::string> args_;
  std::string config_;
  std::vector<std::string> cliAuth_;
  platform::process::Child child_;
};

/// A password-protected primary, its replica and three sentinels that watch
/// them as "seatcap", ask for a password of their own and take a node for
/// dead after three seconds (one second let a loaded machine's late pings
/// fail the primary over unasked); all on free loopback ports, each ended by
/// its pid.
class SentinelCluster {
 public:
  static constexpr const char* kPassword = "data-pw-4f1c";
  static constexpr const char* kSentinelPassword = "sentinel-pw-9a2e";
  static constexpr const char* kMaster = "seatcap";

  SentinelCluster() {
    nodes_.push_back(std::make_unique<RedisServer>(dataArgs(), "", cliAuth(kPassword)));
    nodes_.push_back(
        std::make_unique<RedisServer>(dataArgs(nodes_[0].get()), "", cliAuth(kPassword)));
    for (int i = 0; i < 3; ++i) {
      std::string config = dir_ / ("sentinel" + std::to_string(i) + ".conf");
      testutil::writeFile(config, "sentinel monitor " + std::string(kMaster) + " 127.0.0.1 " +
                                      std::to_string(nodes_[0]->port()) +
                                      " 2\n"
                                      "sentinel auth-pass seatcap " +
                                      kPassword +
                                      "\n"
                                      "sentinel down-after-milliseconds seatcap 3000\n"
                                      "sentinel failover-timeout seatcap 2000\n"
                                      "requirepass " +
                                      kSentinelPassword + "\nsentinel sentinel-pass " +
                                      kSentinelPassword + "\n");
      sentinels_.push_back(std::make_unique<RedisServer>(std::vector<std::string>{"--sentinel"},
                                                         config, cliAuth(kSentinelPassword)));
    }
    waitReplicaSynced(1);
  }

  RedisServer& node(int i) { return *nodes_[static_cast<std::size_t>(i)]; }
  RedisServer& sentinel(int i) { return *sentinels_[static_cast<std::size_t>(i)]; }

  /// The `redis` setting for this cluster; `password` in place of the right one.
  std::string address(const std::string& password = kPassword) const {
    std::string hosts;
    for (const auto& s : sentinels_) hosts += (hosts.empty() ? "" : ",") + s->address();
    return "redis-sentinel://:" + password + "@" + hosts + "/0#" + kMaster;
  }

  /// Waits until every sentinel names node `i` as the primary.
  bool waitPrimary(int i, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string want = "127.0.0.1\n" + std::to_string(node(i).port()) + "\n";
    return testutil::eventually(
        [&] {
          for (const auto& s : sentinels_)
            if (s->cli({"SENTINEL", "get-master-addr-by-name", kMaster}) != want) return false;
          return true;
        },
        limit);
  }

  /// Starts node `i` again, as a replica of node `of`, and waits until it
  /// has copied it and the sentinels count it as a replica in good health.
  void rejoinAsReplica(int i, int of) {
    node(i).setArgs(dataArgs(&node(of)));
    node(i).start();
    waitReplicaSynced(i);
  }

 private:
  static std::vector<std::string> cliAuth(const char* password) {
    return {"-a", password, "--no-auth-warning"};
  }
  static std::vector<std::string> dataArgs(const RedisServer* primary = nullptr) {
    // No five-second pause before a replica's first copy.
    std::vector<std::string> a{
        "--requirepass", kPassword, "--masterauth", kPassword, "--repl-diskless-sync-delay", "0"};
    if (primary) a.insert(a.end(), {"--replicaof", "127.0.0.1", std::to_string(primary->port())});
    return a;
  }
  void waitReplicaSynced(int i) {
    std::string port = std::to_string(node(i).port());
    std::string seen;  // what held it back last, for the failure message
    EXPECT_TRUE(testutil::eventually(
        [&] {
          seen = node(i).cli({"INFO", "replication"});
          if (seen.find("master_link_status:up") == std::string::npos) return false;
          for (const auto& s : sentinels_) {
            std::string replicas = s->cli({"SENTINEL", "replicas", kMaster});
            seen = replicas;
            auto at = replicas.find("\n" + port + "\n");
            if (at == std::string::npos) return false;
            auto flags = replicas.find("flags\n", at);
            if (flags == std::string::npos || replicas.compare(flags + 6, 6, "slave\n") != 0)
              return false;
          }
          return true;
        },
        // Sentinels ask each node for its INFO every 10 s, so a node that
        // came back is seen as a sound replica one or two rounds later; on
        // a loaded machine their timers run late.
        std::chrono::seconds(90)))
        << "node " << i << " did not become a healthy replica: " << seen;
  }

  testutil::TempDir dir_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

inline std::string srsApiFile(const std::string& name) {
  std::string text = readFile(std::string(TAVRO_SOURCE_DIR) + "/tests/seatcap/srs-api/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

/// SRS's HTTP API as recorded: /api/v1/vhosts/ as it answered, and
/// /api/v1/clients/ over the clients of a recorded listing, sorted by id,
/// `start` and `count` as SRS reads them (default and least count 10).
/// With SRS's habits: a player's `alive` counts from its join on the
/// service's clock, `send_bytes` grows for a session SRS keeps serving
/// (one whose player chose its own hls_ctx is served after a refusal), and
/// departed HLS sessions go one per tick() of SRS's own 5-s timer.
class FakeSrsApi {
 public:
  /// `listing`: a recorded clients reply whose clients are served.
  explicit FakeSrsApi(const std::string& listing = "api-clients.json") : listing_(listing) {
    reset();
    vhosts_ = srsApiFile("api-vhosts.json");
    server_.server().handle("/api/v1/vhosts/", [this](const auto&, auto& res) {
      std::lock_guard lock(mu_);
      reply(res, vhosts_);
    });
    server_.server().handle("/api/v1/clients/", [this](const auto& req, auto& res) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(listingDelayMs_.load()));
      std::lock_guard lock(mu_);
      reply(res, page(req.target()));
      // A client that leaves between two page requests shifts the later
      // pages, as it does in SRS.
      auto start = platform::http::queryValue(req.target(), "start");
      if (!leaving_.empty() && (!start || *start == "0")) {
        clients_.erase(leaving_);
        leaving_.clear();
      }
    });
    // DELETE /api/v1/clients/<id> ends a client, as SRS does; routes match
    // whole paths, so the ids that can be ended are known up front.
    std::vector<std::string> ids;
    for (const char* p : {"p", "h"})
      for (int i = 1; i <= 9; ++i) ids.push_back(p + std::to_string(i));
    for (const auto& [id, c] : clients_) ids.push_back(id);
    for (const auto& id : ids)
      server_.server().handle("/api/v1/clients/" + id, [this, id](const auto& req, auto& res) {
        {
          std::lock_guard lock(mu_);
          if (req.method() != platform::http::bhttp::verb::delete_ || !clients_.erase(id))
            return reply(res, R"({"code":2049})");
          ended_.push_back(id);
          reply(res, R"({"code":0})");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(deleteDelayMs_.load()));
      });
    server_.start();
  }

  std::string base() const { return server_.base(); }

  /// A player `id` (p1 to p9 can be ended) of the stream of recorded client
  /// `ofId`, connected `alive` seconds ago.
  void addPlayer(const std::string& id, const std::string& ofId, double alive) {
    std::lock_guard lock(mu_);
    boost::json::value c = clients_.at(ofId);
    c.as_object()["id"] = id;
    c.as_object()["alive"] = alive;
    c.as_object()["publish"] = false;
    c.as_object()["type"] = "rtmp-play";
    clients_[id] = c;
    shown_.insert(id);
  }
  /// A player `id` (p1 to p9, h1 to h9 can be ended) of the stream of
  /// recorded client `ofId` joining now on the service's clock, as `type`
  /// ("rtmp-play", "flv-play", "hls-play") on `url`; `served`: SRS sends it
  /// media between listings.
  void join(const std::string& id, const std::string& type, bool served = true,
            const std::string& url = "/live/demo", const std::string& ofId = "8vt6nd04") {
    std::lock_guard lock(mu_);
    boost::json::value c = clients_.at(ofId);
    auto& o = c.as_object();
    o["id"] = id;
    o["type"] = type;
    o["url"] = url;
    o["publish"] = false;
    o["send_bytes"] = 0;
    clients_[id] = c;
    shown_.insert(id);
    joined_[id] = nowMs();
    served_[id] = served;
  }
  /// Whether SRS keeps sending `id` media.
  void serve(const std::string& id, bool on) {
    std::lock_guard lock(mu_);
    served_[id] = on;
  }
  /// The client is gone: an RTMP or FLV one at once, an HLS session once
  /// tick() gets to it, in the order they left.
  void leave(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    served_[id] = false;
    if (it->second.at("type").as_string() == "hls-play")
      departed_.push_back(id);
    else
      clients_.erase(it);
  }
  /// SRS's own 5-s timer: it gives up one departed HLS session.
  void tick() {
    std::lock_guard lock(mu_);
    if (departed_.empty()) return;
    clients_.erase(departed_.front());
    departed_.erase(departed_.begin());
  }
  bool listed(const std::string& id) {
    std::lock_guard lock(mu_);
    return clients_.contains(id);
  }

  /// A restart of SRS: a new "service", and every player gone (the
  /// publisher comes back at once).
  void restart(const std::string& service) {
    std::lock_guard lock(mu_);
    envelope_["service"] = service;
    std::erase_if(clients_, [](const auto& kv) { return !kv.second.at("publish").as_bool(); });
  }
  /// Each page of the client list is answered this much later.
  void delayListing(std::chrono::milliseconds d) { listingDelayMs_ = d.count(); }
  /// Each DELETE is answered this much later (a server that hangs).
  void delayDeletes(std::chrono::milliseconds d) { deleteDelayMs_ = d.count(); }
  /// The ids ended through the API, in order.
  /// The clients ended so far, sorted: seatcap hands its DELETEs over at
  /// once, so they arrive in any order.
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = ended_;
    std::sort(out.begin(), out.end());
    return out;
  }

  /// Back to the recorded listing, as at construction.
  void reset() {
    std::lock_guard lock(mu_);
    boost::json::value v = boost::json::parse(srsApiFile(listing_));
    envelope_ = v.as_object();
    clients_.clear();
    for (const auto& c : envelope_["clients"].as_array())
      clients_[std::string(c.as_object().at("id").as_string())] = c;
    envelope_.erase("clients");
    shown_.clear();
    joined_.clear();
    served_.clear();
    departed_.clear();
    all_ = true;
    nonsense_.clear();
    leaving_.clear();
    ended_.clear();
  }

  /// Lists only these ids from now on (all recorded ones at first).
  void show(const std::set<std::string>& ids) {
    std::lock_guard lock(mu_);
    shown_ = ids;
    all_ = false;
  }
  /// Adds copies of a recorded client under new ids, as more viewers of it.
  void addCopies(const std::string& ofId, std::size_t n) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      boost::json::value c = clients_.at(ofId);
      std::string id = "x" + std::to_string(100000 + i);
      c.as_object()["id"] = id;
      clients_[id] = c;
    }
  }
  /// The client leaves once the next listing's first page has been served.
  void leaveDuringListing(const std::string& id) {
    std::lock_guard lock(mu_);
    leaving_ = id;
  }
  /// The ids listed, in the order SRS pages them.
  std::vector<std::string> idsInOrder() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, c] : clients_)
      if (all_ || shown_.contains(id)) out.push_back(id);
    return out;
  }
  /// Answers every request with this body instead (a broken server).
  void answerNonsense(std::string body) {
    std::lock_guard lock(mu_);
    nonsense_ = std::move(body);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  /// The clients reply for a request target, as SRS would give it.
  std::string page(std::string_view target) {
    auto number = [&](const char* key, long dflt) {
      auto v = platform::http::queryValue(target, key);
      return v ? std::atol(v->c_str()) : dflt;
    };
    long start = std::max(0L, number("start", 0));
    long count = std::max(10L, number("count", 10));
    if (start == 0) advance();
    boost::json::array out;
    long at = 0;
    for (const auto& [id, c] : clients_) {  // std::map: sorted by id as text
      if (!all_ && !shown_.contains(id)) continue;
      if (at++ >= start && static_cast<long>(out.size()) < count) out.push_back(c);
    }
    boost::json::object reply = envelope_;
    reply["clients"] = out;
    return boost::json::serialize(reply);
  }

 private:
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform::clock::steadyNow().time_since_epoch())
        .count();
  }
  // What SRS did since the last listing: each player's age, and the bytes
  // of the sessions it serves.
  void advance() {
    for (auto& [id, c] : clients_) {
      auto& o = c.as_object();
      if (auto j = joined_.find(id); j != joined_.end())
        o["alive"] = static_cast<double>(nowMs() - j->second) / 1000.0;
      if (served_[id]) o["send_bytes"] = o["send_bytes"].to_number<std::int64_t>() + 250000;
    }
  }

  void reply(platform::http::Response& res, const std::string& body) {
    res.set(platform::http::bhttp::field::content_type, "application/json");
    res.body() = nonsense_.empty() ? body : nonsense_;
  }

  std::mutex mu_;
  std::string listing_;
  boost::json::object envelope_;
  std::map<std::string, boost::json::value> clients_;
  std::set<std::string> shown_;
  bool all_ = true;
  std::string vhosts_;
  std::string nonsense_;
  std::string leaving_;
  std::vector<std::string> ended_;
  std::map<std::string, std::int64_t> joined_;
  std::map<std::string, bool> served_;
  std::vector<std::string> departed_;
  int requests_ = 0;
  std::atomic<std::int64_t> deleteDelayMs_{0};
  std::atomic<std::int64_t> listingDelayMs_{0};
  // Enough loops that DELETEs held up leave the listing its own.
  testutil::LocalServer server_{{.threads = 8}};
};

}  // namespace seatcap_test
