// The built seatcap program, each test but the one that gives it no settings
// on a free port of 127.0.0.1: configuration through SEATCAP_CONFIG, the
// recorded callbacks, the expiry task in real time, and the exit when the
// port is taken.

#include "e2e/hostile_heads.hpp"
#include "e2e/service_manager.hpp"
#include "platform/process.hpp"
#include "seatcap/seatcap_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace seatcap_test;
using namespace std::chrono_literals;

// Where the program listens when the configuration gives it nothing.
constexpr std::uint16_t kDefaultPort = 8085;
const std::string kBinary = std::string(TAVRO_BINARY_DIR) + "/bin/seatcap";

// Whether the program could bind its default wildcard address now.
bool defaultPortFree() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kDefaultPort);
  a.sin6_addr = in6addr_any;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Listens on 127.0.0.1:`port` while alive; -1 when something else holds it.
int holdPort(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string listenOn(std::uint16_t port) {
  return "listen: \"" + address(port) + "\"\n";
}

// A file per test: ctest runs them at once.
std::string writeConfig(const std::string& text) {
  fs::path path = fs::path(TAVRO_BINARY_DIR) /
                  (std::string("seatcap-e2e-") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".yaml");
  std::ofstream(path) << text;
  return path.string();
}

// Checks the "YYYY/MM/DD HH:MM:SS " head and returns the message after it.
std::string message(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  EXPECT_GE(line.size(), shape.size()) << line;
  for (std::size_t i = 0; i < shape.size() && i < line.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    EXPECT_TRUE(shape[i] == 'd' ? digit : line[i] == shape[i]) << "bad head: " << line;
  }
  return line.size() > shape.size() ? line.substr(shape.size()) : "";
}

std::string nextMessage(platform::process::Child& child) {
  auto line = child.readLine(10s);
  EXPECT_TRUE(line.has_value()) << "no log line within 10 s";
  return line ? message(*line) : "";
}

// Connects once the program accepts; -1 if it never does within 10 s.
int connectWhenUp(std::uint16_t port) {
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = connectTo(port);
    if (fd < 0) std::this_thread::sleep_for(50ms);
  }
  return fd;
}

// Starts `prefix` + the program with SEATCAP_CONFIG set to `config`.
void startWith(platform::process::Child& child, const std::string& config,
               std::vector<std::string> prefix = {}) {
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  prefix.push_back(kBinary);
  ASSERT_EQ(child.start(prefix), "");
  ::unsetenv("SEATCAP_CONFIG");
}

TEST(SeatcapProgram, ServesTheRecordedCallbacksAndExpiresIdleClients) {
  std::uint16_t port = testutil::freePort();
  ::setenv("SEATCAP_CONFIG", writeConfig("max_clients_per_stream: 1\n" + listenOn(port)).c_str(),
           1);
  platform::process::Child child;
  ASSERT_EQ(child.start({kBinary}), "");
  ::unsetenv("SEATCAP_CONFIG");
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child), "config loaded: listen=" + address(port));
  EXPECT_EQ(nextMessage(child), "HTTP hook server listening on " + address(port));
  int fd = connectWhenUp(port);
  ASSERT_GE(fd, 0) << "seatcap never accepted a connection";
  ::close(fd);

  const std::string start = "/api/v1/on_start", stop = "/api/v1/on_stop";
  // As the media server calls: one connection per callback.
  const std::string srs = "Connection: Keep-Alive\r\n";
  Reply r = post(port, start, srsBody("on_play-rtmp.json"), srs);
  auto admittedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"msg":"ok"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(nextMessage(child),
            "on_start ok: stream=__defaultVhost__/live/demo client=p43m727v count=1");

  r = post(port, start, srsBody("on_play-http-flv.json"), srs);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "too many clients\n");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(nextMessage(child),
            "on_start reject: stream=__defaultVhost__/live/demo client=ai959339 current=1 max=1");

  r = post(port, start, srsBody("on_play-hls.json"), srs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nextMessage(child),
            "on_start ok: stream=__defaultVhost__/live/demo.m3u8 client=920d9806 count=1");

  EXPECT_EQ(post(port, "/api/v1/on_publish", srsBody("on_play-rtmp.json")).status, 404);
  EXPECT_EQ(post(port, start, "not json").status, 400);

  // No start comes for 26 s: the expiry task (every 5 s) must have removed
  // the client by then, so its stop finds nothing and logs nothing.
  std::this_thread::sleep_until(admittedAt + 26s);
  r = post(port, stop, srsBody("on_stop-rtmp.json"), srs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"msg":"ok"})");
  r = post(port, start, srsBody("on_play-http-flv.json"), srs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nextMessage(child),
            "on_start ok: stream=__defaultVhost__/live/demo client=ai959339 count=1");
  r = post(port, stop, srsBody("on_play-http-flv.json"), "Connection: close\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(nextMessage(child),
            "on_stop cleanup: stream=__defaultVhost__/live/demo client=ai959339 count=0");
  child.kill();
}

// The first message holding `part` within 10 s; "" if none.
std::string messageWith(platform::process::Child& child, const std::string& part) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline)
    if (auto line = child.readLine(100ms); line && line->find(part) != std::string::npos)
      return message(*line);
  return "";
}

TEST(SeatcapProgram, ReloadChangesTheCapAndKeepsTheTable) {
  std::uint16_t port = testutil::freePort();
  std::string config = writeConfig("max_clients_per_stream: 2\n" + listenOn(port));
  platform::process::Child child;
  startWith(child, config);
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=2");
  int fd = connectWhenUp(port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto call = [port](const char* route, const char* client) {
    return post(port, std::string("/api/v1/") + route, hookBody("v", "live", "s", client)).status;
  };
  EXPECT_EQ(call("on_start", "a"), 200);
  EXPECT_EQ(call("on_start", "b"), 200);

  writeConfig("max_clients_per_stream: 1\n" + listenOn(port));
  ::kill(child.pid(), SIGHUP);
  EXPECT_EQ(messageWith(child, "config reload"),
            "config reloaded: max_clients_per_stream=1, changed: [max_clients_per_stream]");
  // Both stay admitted; a newcomer waits until the stream is below the cap.
  EXPECT_EQ(call("on_start", "a"), 200);
  EXPECT_EQ(call("on_start", "c"), 403);
  EXPECT_EQ(call("on_stop", "a"), 200);
  EXPECT_EQ(call("on_start", "c"), 403);
  EXPECT_EQ(call("on_stop", "b"), 200);
  EXPECT_EQ(call("on_start", "c"), 200);

  // A broken or empty file (an editor's truncate, then write) is refused
  // and the cap in force kept.
  for (const char* text : {"max_clients_per_stream: [\n", "", "# soon\n"}) {
    writeConfig(text);
    ::kill(child.pid(), SIGHUP);
    std::string refused = messageWith(child, "config reload");
    EXPECT_TRUE(refused.starts_with("config reload refused (" + config + "): ")) << refused;
    EXPECT_TRUE(refused.ends_with("; old settings kept")) << refused;
    EXPECT_EQ(call("on_start", "d"), 403);
  }
  child.kill();
}

// A SIGHUP while the store still waits for a Sentinel primary neither ends
// the service nor is lost.
TEST(SeatcapProgram, AReloadSignalDuringTheStartIsAppliedOnceReady) {
  std::string config = writeConfig(
      "max_clients_per_stream: 2\nlisten: \"127.0.0.1:0\"\n"
      "redis: \"redis-sentinel://127.0.0.1:" +
      std::to_string(testutil::freePort()) + "/0#none\"\n");
  platform::process::Child child;
  startWith(child, config);
  EXPECT_TRUE(messageWith(child, "config loaded: listen").starts_with("config loaded: listen="));
  ::kill(child.pid(), SIGHUP);
  EXPECT_EQ(messageWith(child, "config reload"),
            "config reload deferred: the service is still starting");
  EXPECT_EQ(messageWith(child, "config reload"),
            "config reloaded: max_clients_per_stream=2, changed: []");
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  child.kill();
}

// What the service manager hears: ready once it serves, the start and end
// of a reload, watchdog pings while its event loops go round, and the stop.
TEST(SeatcapProgram, TellsTheServiceManagerItsStates) {
  std::uint16_t port = testutil::freePort();
  ::setenv("SEATCAP_CONFIG", writeConfig("max_clients_per_stream: 2\n" + listenOn(port)).c_str(),
           1);
  testutil::NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  platform::process::Child child;
  ASSERT_EQ(manager.start(child, {kBinary}, 3'000'000), "");
  ::unsetenv("SEATCAP_CONFIG");
  ASSERT_EQ(manager.next(10s), "READY=1");
  int fd = connectTo(port);
  EXPECT_GE(fd, 0) << "ready before it accepts";
  if (fd >= 0) ::close(fd);
  // A 3 s watchdog: a ping every second while the loops went round within
  // 1.5 s. A busy machine may skip one; none within the 3 s would end it.
  EXPECT_EQ(manager.next(3s), "WATCHDOG=1");
  ::kill(child.pid(), SIGHUP);
  auto reloading = manager.waitFor("RELOADING=1", 10s);
  ASSERT_TRUE(reloading);
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *reloading;
  EXPECT_TRUE(manager.waitFor("READY=1", 10s));
  EXPECT_EQ(messageWith(child, "config reload"),
            "config reloaded: max_clients_per_stream=2, changed: []");
  ::kill(child.pid(), SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1", 10s));
  EXPECT_EQ(messageWith(child, "stopped"), "HTTP hook server stopped on SIGTERM");
  child.kill();
}

// Started as its unit starts it, a SIGHUP within the program's first
// millisecond waits for the handler and is applied as a reload.
TEST(SeatcapProgram, ASighupInItsFirstMillisecondIsAReload) {
  ::setenv("SEATCAP_CONFIG",
           writeConfig("max_clients_per_stream: 2\nlisten: \"127.0.0.1:0\"\n").c_str(), 1);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    testutil::NotifySocket manager;
    platform::process::Child child;
    ASSERT_EQ(manager.start(child, testutil::asTheUnitStartsIt({kBinary})), "");
    ASSERT_TRUE(testutil::waitUntilRunning(child.pid(), kBinary));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 5));
    ::kill(child.pid(), SIGHUP);
    ASSERT_TRUE(manager.waitFor("READY=1", 10s)) << "ended by a SIGHUP " << i * 5 << " us in";
    EXPECT_TRUE(messageWith(child, "config reloaded").starts_with("config reloaded:"));
    child.kill();
  }
  ::unsetenv("SEATCAP_CONFIG");
}

TEST(SeatcapProgram, EveryLimitIsAnsweredAndItServesOn) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  startWith(child, writeConfig(listenOn(port)));
  int fd = connectWhenUp(port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  hostile::expectEveryLimitAnswered(
      port, "/api/v1/on_start", "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  child.kill();
}

TEST(SeatcapProgram, OutsideTextCannotForgeLogLines) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  startWith(child, writeConfig("max_clients_per_stream: 1\n" + listenOn(port)));
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child), "config loaded: listen=" + address(port));
  EXPECT_EQ(nextMessage(child), "HTTP hook server listening on " + address(port));
  int fd = connectWhenUp(port);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // A viewer's client id and a stream name that try to end the line and
  // write one that looks like the service's own.
  std::string body = hookBody("v", "live", "s\\r\\u001b[2K",
                              "a\\n2024/01/01 00:00:00 config loaded: max_clients_per_stream=99");
  EXPECT_EQ(post(port, "/api/v1/on_start", body).status, 200);
  EXPECT_EQ(post(port, "/api/v1/on_stop", body).status, 200);
  const std::string who =
      "stream=v/live/s\\r\\x1b[2K "
      "client=a\\n2024/01/01 00:00:00 config loaded: max_clients_per_stream=99";
  EXPECT_EQ(nextMessage(child), "on_start ok: " + who + " count=1");
  EXPECT_EQ(nextMessage(child), "on_stop cleanup: " + who + " count=0");
  child.kill();
}

// A file it cannot read gives it no settings, so this one test serves on the
// default port.
TEST(SeatcapProgram, ConfigurationIsReadOnlyFromARegularFile) {
  if (!defaultPortFree()) GTEST_SKIP() << "port 8085 is in use by another program";
  fs::path fifo = fs::path(TAVRO_BINARY_DIR) / "seatcap-e2e-config.fifo";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string big = writeConfig("max_clients_per_stream: 3\n" + std::string(1 << 20, '#'));
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      // Neither fills the memory nor holds the start for ever.
      {"/dev/zero", "config not found (/dev/zero), use default max_clients_per_stream=1"},
      {fifo.string(),
       "config not found (" + fifo.string() + "), use default max_clients_per_stream=1"},
      {big, "config parse error (" + big + "): read " + big +
                ": file is larger than 1048576 bytes, use default max_clients_per_stream=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::process::Child child;
    startWith(child, c.path);
    EXPECT_EQ(nextMessage(child), c.line);
    EXPECT_EQ(nextMessage(child), "HTTP hook server listening on :8085");
    int fd = connectWhenUp(kDefaultPort);
    EXPECT_GE(fd, 0) << "not serving";
    if (fd >= 0) ::close(fd);
    child.kill();
  }
  fs::remove(fifo);
}

TEST(SeatcapProgram, DescriptorLimitAndKeepAliveOnARunningService) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  startWith(child, writeConfig("max_clients_per_stream: 1\n" + listenOn(port)),
            {"prlimit", "--nofile=1024:4096"});
  int fd = connectWhenUp(port);
  ASSERT_GE(fd, 0);
  // The soft limit was raised to the hard one at start.
  EXPECT_EQ(testutil::openFileLimits(child.pid()),
            std::make_pair(std::string("4096"), std::string("4096")));
  sendAll(fd, request("/api/v1/on_stop", "{}"));
  EXPECT_EQ(readReply(fd).status, 200);
  auto o = testutil::serverEndOptions(child.pid(), fd);
  ASSERT_TRUE(o.found);
  EXPECT_EQ(o.keepAlive, 1);
  EXPECT_EQ(o.keepIdle, 15);
  ::close(fd);
  child.kill();
}

TEST(SeatcapProgram, AcceptFailuresAreLoggedAtMostOnceASecond) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  startWith(child, writeConfig("max_clients_per_stream: 1\n" + listenOn(port)));
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child), "config loaded: listen=" + address(port));
  EXPECT_EQ(nextMessage(child), "HTTP hook server listening on " + address(port));
  int first = connectWhenUp(port);
  ASSERT_GE(first, 0);
  // A service that has served.
  EXPECT_EQ(post(port, "/api/v1/on_stop", "{}").status, 200);
  // Its limit is then set a few descriptors above what it holds: what it
  // holds at start grows with the machine's cores (a loop each).
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
    ++open;
  const std::string limit = std::to_string(open + 8);
  auto lowered = platform::process::run(
      {"prlimit", "--pid", std::to_string(child.pid()), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(lowered.error, "");
  ASSERT_EQ(lowered.status, 0) << lowered.err;
  // More clients than the service has descriptors: the kernel completes
  // their connections, the service cannot accept them all.
  std::vector<int> clients{first};
  for (int i = 0; i < 60; ++i)
    if (int fd = connectTo(port); fd >= 0) clients.push_back(fd);
  std::vector<std::string> failures;
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until)
    if (auto line = child.readLine(100ms)) failures.push_back(message(*line));
  ASSERT_FALSE(failures.empty());
  EXPECT_LE(failures.size(), 3u) << ::testing::PrintToString(failures);
  for (const auto& f : failures)
    EXPECT_EQ(f, "http: Accept error: accept tcp " + address(port) +
                     ": accept4: too many open files; retrying in 50ms");
  // Descriptors back: it serves again.
  for (int fd : clients) ::close(fd);
  Reply r;
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    r = post(port, "/api/v1/on_stop", "{}");
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200);
  child.kill();
}

TEST(SeatcapProgram, ConnectionDeadlinesUnknownBodiesAndAnOrderlyStop) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  // Through a shell that reports the service's pid and, at the end, its status.
  ::setenv("SEATCAP_CONFIG", writeConfig("max_clients_per_stream: 1\n" + listenOn(port)).c_str(),
           1);
  ASSERT_EQ(
      child.start({"/bin/sh", "-c", "'" + kBinary + "' & echo pid=$!; wait $!; echo status=$?"}),
      "");
  ::unsetenv("SEATCAP_CONFIG");
  auto first = child.readLine(10s);
  ASSERT_TRUE(first && first->rfind("pid=", 0) == 0);
  pid_t pid = std::stoi(first->substr(4));
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child), "config loaded: listen=" + address(port));
  EXPECT_EQ(nextMessage(child), "HTTP hook server listening on " + address(port));
  int slow = connectWhenUp(port);
  ASSERT_GE(slow, 0);
  // A head begun and never ended is closed 10 s after its first byte.
  sendAll(slow, "P");
  auto sent = std::chrono::steady_clock::now();
  // A body whose end is unknown is refused, not read as the next request.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(
      fd,
      "POST /api/v1/on_stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
          request("/api/v1/on_stop", "{}"));
  Reply refused = readReply(fd);
  EXPECT_EQ(refused.status, 400);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the connection should be closed after the 400";
  ::close(fd);
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(slow, &c, 1, 0), 0);
  auto held = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 15s);
  ::close(slow);

  // A stop right after a callback: its line is written, then the last one.
  EXPECT_EQ(post(port, "/api/v1/on_start", srsBody("on_play-rtmp.json")).status, 200);
  ::kill(pid, SIGTERM);
  auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(nextMessage(child),
            "on_start ok: stream=__defaultVhost__/live/demo client=p43m727v count=1");
  EXPECT_EQ(nextMessage(child), "HTTP hook server stopped on SIGTERM");
  EXPECT_EQ(child.readLine(10s).value_or(""), "status=0");
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
}

TEST(SeatcapProgram, PortTakenLogsAndExitsWithStatus1) {
  std::uint16_t port = testutil::freePort();
  int holder = holdPort(port);  // when -1, another program holds it: just as good
  ::setenv("SEATCAP_CONFIG", writeConfig("max_clients_per_stream: 3\n" + listenOn(port)).c_str(),
           1);
  platform::process::Options options;
  options.timeout = 30s;
  auto result = platform::process::run({kBinary}, options);
  ::unsetenv("SEATCAP_CONFIG");
  if (holder >= 0) ::close(holder);
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> messages;
  std::istringstream in(result.err);
  for (std::string line; std::getline(in, line);) messages.push_back(message(line));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "config loaded: max_clients_per_stream=3",
                          "config loaded: listen=" + address(port),
                          "HTTP hook server listening on " + address(port),
                          "listen tcp " + address(port) + ": bind: address already in use",
                      }));
  EXPECT_EQ(result.out, "");
}

// Standard error as the journal (JOURNAL_STREAM names it): each line
// begins with its priority, which journald strips; otherwise the bytes stay.
TEST(SeatcapProgram, PrioritiesOnlyWhenStandardErrorIsTheJournal) {
  std::uint16_t port = testutil::freePort();
  int holder = holdPort(port);
  std::string config = writeConfig("max_clients_per_stream: 3\ncap: 9\n" + listenOn(port));
  std::string name = fs::path(config).filename().string();
  struct Case {
    const char* name;
    std::string env;
    std::string info, warn, error;
  };
  const Case cases[] = {
      {"the journal", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2)", "<6>", "<4>", "<3>"},
      {"another stream", "JOURNAL_STREAM=1:2", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::process::run(
        {"/bin/sh", "-c",
         "exec 2>&1; SEATCAP_CONFIG='" + config + "' " + c.env + " exec '" + kBinary + "'"},
        {platform::process::Output::Capture, platform::process::Output::Discard, 30s});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // The priority, then the line as ever.
      std::size_t p = line.starts_with("<") ? 3 : 0;
      lines.push_back(line.substr(0, p) + message(line.substr(p)));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         c.info + "config loaded: max_clients_per_stream=3",
                         c.info + "config loaded: listen=" + address(port),
                         c.warn + name + ": unknown key \"cap\" ignored",
                         c.info + "HTTP hook server listening on " + address(port),
                         c.error + "listen tcp " + address(port) + ": bind: address already in use",
                     }));
  }
  if (holder >= 0) ::close(holder);
}

// The operator's commands answer and leave: no port, no folder, no file.
TEST(SeatcapProgram, OperatorCommands) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string args;
    const char* yaml;  // config.yaml in the working folder; nullptr for none
    int status;
    std::vector<std::string> lines;  // "{path}" for the file's path
  };
  const std::string stop = "; not starting";
  const std::vector<Case> cases = {
      {"version", "--version", nullptr, 0, {"0.0.5"}},
      {"sound", "--check-config", "max_clients_per_stream: 2\nhook_token: S3CRET\n", 0, {}},
      {"a wrong type",
       "--check-config",
       "redis_fail_open: maybe\n",
       1,
       {"config error (config.yaml): setting redis_fail_open: yaml: line 1: cannot unmarshal "
        "!!str `maybe` into bool" +
        stop}},
      {"a misspelt key is ignored and named",
       "--check-config",
       "max_client_per_stream: 2\n",
       0,
       {"config.yaml: unknown key \"max_client_per_stream\" ignored"}},
      {"not YAML",
       "--check-config",
       "max_clients_per_stream: [\n",
       1,
       {"config parse error (config.yaml): yaml-cpp: error at line 2, column 1: end of sequence "
        "flow "
        "not found, use default max_clients_per_stream=1"}},
      {"a bad redis, shown without its password, and a bad listen: both named",
       "--check-config",
       "redis: \"redis://:pw-91@h:x\"\nlisten: [1]\n",
       1,
       {"config error (config.yaml): setting redis: yaml: line 1: redis address "
        "\"redis://:***@h:x\": bad port" +
            stop,
        "config error (config.yaml): setting listen: yaml: line 2: cannot unmarshal !!seq into "
        "string" +
            stop}},
      {"a cap that falls back to 1",
       "--check-config",
       "max_clients_per_stream: many\n",
       1,
       {"config parse error (config.yaml): yaml: line 1: cannot unmarshal !!str `many` into int, "
        "use default max_clients_per_stream=1"}},
      {"a cap of 0",
       "--check-config",
       "max_clients_per_stream: 0\n",
       1,
       {"config max_clients_per_stream=0 invalid, fallback to 1"}},
      {"no file",
       "--check-config",
       nullptr,
       1,
       {"config not found (config.yaml), use default max_clients_per_stream=1"}},
      {"a file named", "--check-config other.yaml", nullptr, 0, {}},
      {"an unknown option",
       "--listen",
       nullptr,
       2,
       {"usage: seatcap [--version | --help | --check-config [PATH]]"}},
  };
  testutil::writeFile(dir / "other.yaml", "max_clients_per_stream: 3\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "config.yaml");
    if (c.yaml) testutil::writeFile(dir / "config.yaml", c.yaml);
    auto t = testutil::traced("cd '" + (dir / "") + "' && '" + kBinary + "' " + c.args);
    EXPECT_EQ(t.status, c.status) << t.out;
    EXPECT_EQ(t.lines(), c.lines);
    EXPECT_EQ(t.sideEffects, std::vector<std::string>{});
  }
  // SEATCAP_CONFIG names the file the check reads and the help shows.
  auto help = testutil::traced("cd '" + (dir / "") + "' && SEATCAP_CONFIG=other.yaml '" + kBinary +
                               "' --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("(here: other.yaml)"), std::string::npos) << help.out;
  EXPECT_EQ(help.sideEffects, std::vector<std::string>{});
}

// Callbacks over TLS with a real client, a renewed certificate taken at a
// reload, a bad one refused with the old kept; plain text to the TLS port
// ends at once, and the service serves on.
TEST(SeatcapProgram, ServesTlsAndTakesARenewedCertificateAtAReload) {
  testutil::TestCa ca;
  ca.issue("one");
  ca.issue("two");
  const std::string cert = ca.dir() / "hook.pem", key = ca.dir() / "hook.key";
  fs::copy_file(ca.cert("one"), cert);
  fs::copy_file(ca.key("one"), key);
  std::uint16_t port = testutil::freePort();
  const std::string text = "max_clients_per_stream: 1\n" + listenOn(port) + "tls_cert: \"" + cert +
                           "\"\ntls_key: \"" + key + "\"\n";
  std::string config = writeConfig(text);
  platform::process::Child child;
  startWith(child, config);
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child),
            "config loaded: listen=" + address(port) + " tls_cert=" + cert + " tls_key=" + key);
  ::close(connectWhenUp(port));
  const std::string url = "https://" + address(port) + "/api/v1/on_start";
  auto start = [&](const std::string& client) {
    return testutil::curl({"-v", "--cacert", ca.ca(), "--data-binary",
                           hookBody("v", "live", "s", client), url})
        .out;
  };
  std::string out = start("a");
  EXPECT_THAT(out, ::testing::HasSubstr("subject: CN=one"));
  EXPECT_THAT(out, ::testing::EndsWith(R"({"code":0,"msg":"ok"})"));
  EXPECT_THAT(start("b"), ::testing::HasSubstr("< HTTP/1.1 403 "));
  // Plain HTTP to the TLS port: closed, no reply of ours.
  EXPECT_EQ(post(port, "/api/v1/on_start", hookBody("v", "live", "s", "c")).status, 0);

  fs::copy_file(ca.cert("two"), cert, fs::copy_options::overwrite_existing);
  fs::copy_file(ca.key("two"), key, fs::copy_options::overwrite_existing);
  ::kill(child.pid(), SIGHUP);
  EXPECT_EQ(messageWith(child, "config reload"),
            "config reloaded: max_clients_per_stream=1, changed: []");
  out = start("a");
  EXPECT_THAT(out, ::testing::HasSubstr("subject: CN=two"));
  EXPECT_THAT(out, ::testing::EndsWith(R"({"code":0,"msg":"ok"})"));  // the table was kept

  fs::copy_file(ca.key("one"), key, fs::copy_options::overwrite_existing);
  ::kill(child.pid(), SIGHUP);
  std::string refused = messageWith(child, "config reload");
  EXPECT_THAT(refused, ::testing::StartsWith("config reload refused (" + config +
                                             "): setting tls_cert: key " + key + ": "));
  EXPECT_THAT(refused, ::testing::EndsWith("; old settings kept"));
  EXPECT_THAT(start("a"), ::testing::HasSubstr("subject: CN=two"));
  child.kill();

  // A certificate that cannot serve stops the start, as any wrong setting.
  ::setenv("SEATCAP_CONFIG", config.c_str(), 1);
  platform::process::Options options;
  options.timeout = 30s;
  options.stderrMode = platform::process::Output::Merge;
  auto result = platform::process::run({kBinary}, options);
  ::unsetenv("SEATCAP_CONFIG");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, ::testing::HasSubstr(" config error (" + config +
                                               "): setting tls_cert: key " + key + ": "));
}

// Beyond max_connections a new connection is closed at once and counted;
// the callbacks on connections already open are answered.
TEST(SeatcapProgram, ConnectionsBeyondTheCapAreClosedAndCounted) {
  std::uint16_t port = testutil::freePort();
  platform::process::Child child;
  startWith(child,
            writeConfig("max_clients_per_stream: 1\n" + listenOn(port) + "max_connections: 16\n"));
  EXPECT_EQ(nextMessage(child), "config loaded: max_clients_per_stream=1");
  EXPECT_EQ(nextMessage(child), "config loaded: listen=" + address(port) + " max_connections=16");
  int kept = connectWhenUp(port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(sendAll(kept, request("/api/v1/on_stop", "{}")));
  EXPECT_EQ(readReply(kept).status, 200);
  std::vector<int> flood;
  for (int i = 0; i < 100; ++i)
    if (int fd = connectTo(port); fd >= 0) flood.push_back(fd);
  EXPECT_THAT(
      messageWith(child, "connection limit"),
      ::testing::StartsWith("http: connection limit of 16 reached on " + address(port) + ": "));
  // The line comes with the first refusal; the accept loop closes the rest
  // of the flood after it.
  const auto refusedMany =
      ::testing::ContainsRegex("\nseatcap_http_connections_refused_total [0-9]{2}\n");
  Reply r;
  EXPECT_TRUE(testutil::eventually(
      [&] {
        r = sendAll(kept, request("/metrics", "", "", "GET")) ? readReply(kept) : Reply{};
        return r.status != 200 || ::testing::Value(r.body, refusedMany);
      },
      10s));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::HasSubstr("\nseatcap_http_connections_open 16\n"));
  EXPECT_THAT(r.body, refusedMany);
  for (int fd : flood) ::close(fd);
  ::close(kept);
  child.kill();
}

}  // namespace
