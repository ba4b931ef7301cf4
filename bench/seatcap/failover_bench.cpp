// A failover under load: seatcap (fail-closed, Redis behind a password and
// three sentinels) takes 200 starts a second, each a new client on a new
// connection as SRS makes them, while the primary is killed. Prints the
// sentinels' promotion time, the time from the primary's death to the first
// admission on the new primary, and the longest callback meanwhile.
//
// argv[1]: the seatcap program. Every process it starts is ended by its pid.

#include "platform/process.hpp"
#include "redis_link.hpp"
#include "test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testutil::connectTo;
using testutil::freePort;

// The data servers, the sentinels' auth-pass lines and the address given to seatcap all use this
// one password; they must agree for replication and failover to work.
constexpr const char* kPassword = "bench-data-pw";
constexpr int kRate = 200;  // starts a second
constexpr int kSenders = 4;

// Tries to connect up to 400 times with 25 ms between tries, so it gives up after roughly ten
// seconds.
bool waitListening(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The status of one start callback, 0 when the exchange failed.
int start(std::uint16_t port, const std::string& client) {
  // The stream name ends in the last character of the client id, so client "c2-37" plays "s7" and
  // the load spreads over ten streams. The id must not be empty.
  std::string body = R"({"action":"on_play","client_id":")" + client +
                     R"(","ip":"127.0.0.1","vhost":"__defaultVhost__","app":"live","stream":"s)" +
                     client.substr(client.size() - 1) + R"("})";
  std::string req =
      "POST /api/v1/on_start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = connectTo(port);
  if (fd < 0) return 0;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // The status code fills bytes 9 to 11, after "HTTP/1.1 ", so fewer than 12 bytes cannot hold it
  // and count as a failed exchange.
  if (n < 12) return 0;
  return std::atoi(std::string(buf + 9, 3).c_str());
}

// One command on a fresh connection; the reply's elements or text.
std::vector<std::string> ask(const seatcap::LinkSetup& setup,
                             const std::vector<std::string>& command) {
  // A failed connection or exchange gives an empty list instead of an error, so the polling
  // callers simply take it as "not yet" and ask again.
  seatcap::RedisLink link;
  std::string error;
  std::vector<seatcap::RedisReplyPtr> replies;
  if (seatcap::openLink(setup, link, error) != seatcap::LinkFailure::None ||
      !link.exchange({command}, replies, error))
    return {};
  const redisReply& r = *replies[0];
  std::vector<std::string> out;
  if (r.type == REDIS_REPLY_ARRAY)
    for (std::size_t i = 0; i < r.elements; ++i)
      out.emplace_back(seatcap::replyText(*r.element[i]));
  else
    out.emplace_back(seatcap::replyText(r));
  return out;
}

// With data set, the link logs in with the password as the data servers demand; without it, it
// talks to a sentinel, which is started here with no password.
seatcap::LinkSetup setupFor(std::uint16_t port, bool data) {
  seatcap::LinkSetup s;
  s.node = {"127.0.0.1", port};
  s.auth = data;
  s.password = data ? kPassword : "";
  s.timeout = 500ms;
  return s;
}

// The time is taken before connecting, so at + took is the moment the answer was in hand. A status
// of 0 means the exchange failed.
struct Call {
  Clock::time_point at;
  std::chrono::microseconds took;
  int status;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seatcap program>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("seatcap-failover-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The order matters: the primary is launched first, and the kill later picks it as children[0].
  std::vector<std::unique_ptr<platform::process::Child>> children;
  auto launch = [&](std::vector<std::string> argv) {
    children.push_back(std::make_unique<platform::process::Child>());
    // start returns an error text, and an empty one means the process was started.
    return children.back()->start(argv, false) == "";
  };
  std::uint16_t primary = freePort(), replica = freePort(), service = freePort();
  std::vector<std::uint16_t> sentinels{freePort(), freePort(), freePort()};
  auto data = [&](std::uint16_t port, std::uint16_t of) {
    std::vector<std::string> a{"redis-server",
                               "--port",
                               std::to_string(port),
                               "--bind",
                               "127.0.0.1",
                               "--save",
                               "",
                               "--appendonly",
                               "no",
                               "--requirepass",
                               kPassword,
                               "--masterauth",
                               kPassword,
                               "--repl-diskless-sync-delay",
                               "0"};
    // The replica writes the copy it receives to dump.rdb in its folder.
    a.insert(a.end(), {"--dir", dir.string()});
    // A port of 0 stands for "replica of nobody", which makes the server the primary.
    if (of) a.insert(a.end(), {"--replicaof", "127.0.0.1", std::to_string(of)});
    return launch(a);
  };
  bool ok = data(primary, 0) && data(replica, primary);
  std::string address = "redis-sentinel://:" + std::string(kPassword) + "@";
  for (std::size_t i = 0; i < sentinels.size(); ++i) {
    std::string conf = (dir / ("sentinel" + std::to_string(i) + ".conf")).string();
    // Two of the three sentinels must agree that the primary is down, and it has to be unreachable
    // for 1000 ms before a sentinel thinks so; the promotion time includes that wait. The
    // temporary stream closes at the end of this statement, so the file is complete before the
    // sentinel reads it.
    std::ofstream(conf) << "sentinel monitor main 127.0.0.1 " << primary << " 2\n"
                        << "sentinel auth-pass main " << kPassword << "\n"
                        << "sentinel down-after-milliseconds main 1000\n"
                        << "sentinel failover-timeout main 2000\n";
    ok = ok && launch({"redis-server", conf, "--sentinel", "--port", std::to_string(sentinels[i]),
                       "--bind", "127.0.0.1"});
    address += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(sentinels[i]);
  }
  address += "/0#main";
  for (auto port : sentinels) ok = ok && waitListening(port);
  // The replica copied the primary and the sentinels know it.
  auto ready = [&] {
    // Killing the primary before the replica has synchronised, or before the sentinel has
    // discovered it, would leave nothing to promote.
    auto info = ask(setupFor(replica, true), {"INFO", "replication"});
    auto known = ask(setupFor(sentinels[0], false), {"SENTINEL", "replicas", "main"});
    return !info.empty() && info[0].find("master_link_status:up") != std::string::npos &&
           !known.empty();
  };
  for (int i = 0; i < 200 && ok && !ready(); ++i) std::this_thread::sleep_for(50ms);
  std::string config = (dir / "seatcap.yaml").string();
  std::ofstream(config) << "max_clients_per_stream: 1000000\nlisten: \"127.0.0.1:" << service
                        << "\"\nredis_fail_open: false\nredis: \"" << address << "\"\n";
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  // ready is asked once more because the wait above also ends when its 200 tries run out.
  ok = ok && ready() && launch({argv[1]}) && waitListening(service);
  // A cluster that cannot be started is reported as skipped with exit code 0, not as a failed
  // benchmark.
  if (!ok) {
    std::printf("SKIP: the Redis cluster or seatcap did not start\n");
    fs::remove_all(dir);
    return 0;
  }

  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      // The senders begin 5 ms apart (0, 5, 10 and 15 ms), so their calls interleave instead of
      // arriving in bursts of four.
      auto next = Clock::now() + std::chrono::milliseconds(t * 1000 / kRate);
      // 1,000,000 * 4 / 200 = 20,000 microseconds between the calls of one sender, which makes 200
      // a second over all four.
      const auto period = std::chrono::microseconds(1'000'000 * kSenders / kRate);
      for (int n = 0; !stop; ++n) {
        // The schedule is absolute: after a slow callback the missed slots are made up at once,
        // without sleeping. A sender still has one call open at a time, so the rate drops while
        // callbacks hang.
        std::this_thread::sleep_until(next);
        next += period;
        auto at = Clock::now();
        // Sender number and round together make the id unique, so no call repeats an earlier
        // client.
        int status = start(service, "c" + std::to_string(t) + "-" + std::to_string(n));
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at);
        // The lock is taken after the duration has been measured, so waiting for another sender
        // does not count as callback time.
        std::lock_guard lock(mu);
        calls.push_back({at, took, status});
      }
    });
  // One second of undisturbed load gives the longest callback before the death, for comparison.
  std::this_thread::sleep_for(1s);
  auto killed = Clock::now();
  children[0]->kill();
  Clock::time_point promoted{};
  while (Clock::now() - killed < 30s) {
    auto named =
        ask(setupFor(sentinels[0], false), {"SENTINEL", "get-master-addr-by-name", "main"});
    // The reply is the host and port of the current primary, so the replica's port in second place
    // shows that the promotion has happened. Polling every 5 ms limits how exactly its time is
    // known.
    if (named.size() == 2 && named[1] == std::to_string(replica)) {
      promoted = Clock::now();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Two more seconds after the promotion, or to the limit without one.
  std::this_thread::sleep_until((promoted == Clock::time_point{} ? killed + 30s : promoted) + 2s);
  stop = true;
  // Once the senders are joined nobody else touches calls, so the code below reads it without the
  // lock.
  for (auto& s : senders) s.join();
  for (auto& c : children) c->kill();
  fs::remove_all(dir);

  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // The largest time point stands for "no admission". The calls are stored in the order they
  // finished across threads, so the earliest admission is found as a minimum.
  Clock::time_point firstAdmission = Clock::time_point::max();
  for (const auto& c : calls)
    if (c.at >= killed && c.status == 200) firstAdmission = std::min(firstAdmission, c.at + c.took);
  std::chrono::microseconds longest{0}, longestBefore{0};
  std::size_t refused = 0, failed = 0, during = 0;
  for (const auto& c : calls) {
    if (c.at < killed) longestBefore = std::max(longestBefore, c.took);
    // What counts as "meanwhile" is a call begun between the kill and the answer of the first
    // admission; later calls would dilute the figures.
    if (c.at < killed || c.at > firstAdmission) continue;
    ++during;
    longest = std::max(longest, c.took);
    if (c.status == 503) ++refused;
    // Refusals with 503 are the fail-closed answer and are counted apart; this counter takes other
    // statuses and failed exchanges, which have status 0.
    if (c.status != 200 && c.status != 503) ++failed;
  }
  if (firstAdmission == Clock::time_point::max() || promoted == Clock::time_point{}) {
    std::printf("failover: no %s within 30 s\n",
                promoted == Clock::time_point{} ? "promotion" : "admission");
    return 1;
  }
  // Both times count from the kill, so with a promotion at 1500 ms an admission by 2500 ms meets
  // the goal.
  double promotion = ms(promoted - killed), admission = ms(firstAdmission - killed);
  std::printf("sentinels' promotion after the primary's death  %8.0f ms\n", promotion);
  std::printf(
      "first admission on the new primary after death  %8.0f ms  (goal: promotion + "
      "1000 ms %s)\n",
      admission, admission <= promotion + 1000 ? "MET" : "NOT MET");
  std::printf(
      "longest callback meanwhile                      %8.1f ms  (goal: 250 ms %s; "
      "%.1f ms before the death)\n",
      ms(longest), ms(longest) <= 250 ? "MET" : "NOT MET", ms(longestBefore));
  std::printf("callbacks meanwhile: %zu, answered 503: %zu, other: %zu (%d starts/s)\n", during,
              refused, failed, kRate);
  // A missed goal is only printed; the exit code is 1 when no promotion or no admission was seen.
  return 0;
}
