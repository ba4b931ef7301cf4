// The built agent, started from a temporary folder through a symbolic link,
// against a fake portal on 127.0.0.1.

#include "e2e/hostile_heads.hpp"
#include "e2e/service_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

namespace {

const char* kPortalReply =
    R"({"errorCode":0,"desc":"","data":[{"updateTime":1,"id":5,"status":2,"name":"idle",)"
    R"("source":"rtmp://127.0.0.1:1/live/in","stationUrl":"rtmp://127.0.0.1:1/live/out"}]})";

class AgentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "node");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(std::string(TAVRO_BINARY_DIR) + "/bin/tavro", dir / "node/tavro");
    portal.server().handle("/api/node-streams", [this](const auto&, auto& res) {
      ++polls;
      res.body() = reply;
    });
    portal.server().handle("/api/node-status", [this](const auto&, auto& res) {
      ++posts;
      res.body() = "ok";
    });
    portal.start();
  }
  void writeConfig(const std::string& extra) {
    testutil::writeFile(dir / "node/config.json",
                        R"({"host":"n1","portalApi":")" + portal.base() +
                            R"(","logLevel":2,"tgToken":"TOKEN-NOT-SHOWN")" + extra + "}");
  }
  // Started by a relative path from another folder, through the link;
  // `launcher` runs before it, as in "prlimit --nofile=1024:4096".
  std::string start(const std::string& launcher = "") {
    return agent.start(
        {"/bin/sh", "-c", "cd " + (dir / "elsewhere") + " && exec " + launcher + " ../node/tavro"});
  }
  std::vector<std::string> lines(std::size_t n, std::chrono::milliseconds within) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      auto l = agent.readLine(100ms);
      if (l) out.push_back(*l);
      if (agent.eof()) break;
    }
    return out;
  }

  // Reads lines into `got` until one holds `part`; false at the end of the
  // output or after `within`.
  bool readUntil(std::vector<std::string>& got, const std::string& part,
                 std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = agent.readLine(100ms);
      if (l) got.push_back(*l);
      if (l && l->find(part) != std::string::npos) return true;
      if (agent.eof()) return false;
    }
    return false;
  }

  std::string reply = kPortalReply;  // set before the agent starts
  std::atomic<int> polls{0}, posts{0};
  testutil::TempDir dir;
  testutil::LocalServer portal;
  platform::process::Child agent;
};

TEST_F(AgentStart, StartsPollsAndServes) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  ASSERT_EQ(start(), "");
  auto got = lines(12, 10s);
  ASSERT_GE(got.size(), 5u);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_THAT(got[0], MatchesRegex(stamp + " INFO : ###### cur=" + stamp));
  EXPECT_THAT(got[1],
              MatchesRegex(stamp + R"( INFO : ###### tavro version=0\.0\.5 running\.\.\.)"));
  EXPECT_THAT(got[2], HasSubstr(" INFO : Load config.json success : {n1 " + portal.base() +
                                " 0   0  0 2 https://api.telegram.org}"));
  EXPECT_THAT(got[3], HasSubstr(" ERROR : loadStreams() failed : open " + (dir / "node/") +
                                "streams.json: no such file or directory"));
  // Then the periodic tasks start together; the poll is one of them.
  EXPECT_THAT(got, Contains(HasSubstr(" INFO : syncFromPortal() 推流信息有更新 : ")));
  for (const auto& l : got) EXPECT_THAT(l, ::testing::Not(HasSubstr("TOKEN-NOT-SHOWN")));

  // The list is kept beside the executable, not in the working folder.
  for (int i = 0; i < 50 && !fs::exists(dir / "node/streams.json"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_THAT(testutil::readFile(dir / "node/streams.json"), HasSubstr("\"stationUrl\": "));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/streams.json"));
  EXPECT_TRUE(fs::is_directory(dir / "node/logs"));
  EXPECT_THAT(testutil::readFile(dir / "node/logs/tavro.log"), HasSubstr("main.cpp:"));

  // Routes match exactly: any other path is 404, without the cross-origin headers.
  platform::http::ClientResponse r;
  for (int i = 0; i < 50; ++i) {
    r = platform::http::get("http://127.0.0.1:9091/monitor/");
    if (r.error.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(AgentStart, BadConfigurationEndsWithStatusOne) {
  struct Case {
    std::string extra;
    std::string line;
    std::size_t lines = 3;  // the error line is the last
  };
  for (const Case& c :
       {Case{"", " ERROR : Load config.json failed: signSecret is empty"},
        Case{R"(,"signSecret":"x","audioTranscode":"1")",
             " ERROR : json Decoder config.json failed: "},
        Case{R"(,"signSecret":"x","httpListen":"9091")",
             " ERROR : Load config.json failed: httpListen: listen tcp 9091: missing port in "
             "address"},
        // The certificate is read by the server, after the file was taken.
        Case{R"(,"signSecret":"x","httpTlsCert":")" + (dir / "node/c.pem") +
                 R"(","httpTlsKey":"k.pem")",
             " ERROR : Load config.json failed: httpTlsCert: certificate: open " +
                 (dir / "node/c.pem") + ": no such file or directory",
             4}}) {
    writeConfig(c.extra);
    ASSERT_EQ(start(), "");
    auto got = lines(10, 10s);
    ASSERT_EQ(got.size(), c.lines);
    EXPECT_THAT(got.back(), HasSubstr(c.line));
    auto status = platform::process::run(
        {"sh", "-c", "cd " + (dir / "elsewhere") + " && ../node/tavro >/dev/null; echo $?"});
    EXPECT_EQ(status.out, "1\n");
  }
  EXPECT_FALSE(fs::exists(dir / "node/streams.json"));
}

TEST_F(AgentStart, ConfigurationIsReadOnlyFromARegularFile) {
  std::string config = dir / "node/config.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string line;
  };
  const Case cases[] = {
      // Neither fills the memory nor holds the start for ever.
      {"an endless device", [&] { fs::create_symlink("/dev/zero", config); },
       " ERROR : Open config.json failed [Err:open " + config + ": not a regular file]"},
      {"a FIFO", [&] { ::mkfifo(config.c_str(), 0644); },
       " ERROR : Open config.json failed [Err:open " + config + ": not a regular file]"},
      {"beyond 1 MiB",
       [&] {
         writeConfig(R"(,"signSecret":"s3cr3t-13char")");
         testutil::writeFile(config, testutil::readFile(config) + std::string(1 << 20, ' '));
       },
       " ERROR : json Decoder config.json failed: read " + config +
           ": file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config);
    c.make();
    ASSERT_EQ(start(), "");
    auto got = lines(10, 10s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(got[2], ::testing::EndsWith(c.line));
  }
}

TEST_F(AgentStart, OutsideInputOnARunningAgent) {
  // A portal reason that tries to add a line of the agent's own, and a list
  // file that is a FIFO.
  reply = R"({"errorCode":3,"desc":"busy\n2024-01-01 00:00:00 INFO : loadStreams() success"})";
  ::mkfifo((dir / "node/streams.json").c_str(), 0644);
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  ASSERT_EQ(start("prlimit --nofile=1024:4096"), "");
  auto got = lines(12, 10s);
  ASSERT_GE(got.size(), 5u);
  EXPECT_THAT(got[3], ::testing::EndsWith(" ERROR : loadStreams() failed : open " +
                                          (dir / "node/") + "streams.json: not a regular file"));
  EXPECT_THAT(got, Contains(::testing::EndsWith(
                       " ERROR : syncFromPortal() api returned error: 3 - "
                       "busy\\n2024-01-01 00:00:00 INFO : loadStreams() success")));

  // The soft limit of descriptors was raised to the hard one; connections
  // carry TCP keep-alive.
  EXPECT_EQ(testutil::openFileLimits(agent.pid()),
            std::make_pair(std::string("4096"), std::string("4096")));
  int fd = -1;
  for (int i = 0; i < 50 && fd < 0; ++i) {
    fd = testutil::connectTo(9091);
    if (fd < 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(fd, 0);
  std::string head = "HEAD /monitor HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[512];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  auto o = testutil::serverEndOptions(agent.pid(), fd);
  ASSERT_TRUE(o.found);
  EXPECT_EQ(o.keepAlive, 1);
  EXPECT_EQ(o.keepIdle, 15);
  ::close(fd);
}

TEST_F(AgentStart, TakenPortEndsWithTheTwoLinesAndStatusOne) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Connections of the agents that earlier tests ended may linger in
  // TIME_WAIT on the port; a listener still takes it, as the agent's would.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(9091);
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto r = platform::process::run(
      {"sh", "-c", "cd " + (dir / "elsewhere") + " && ../node/tavro; echo status=$?"},
      {platform::process::Output::Capture, platform::process::Output::Merge, 20s});
  ::close(fd);
  EXPECT_THAT(r.out, HasSubstr(" ERROR : tavro服务启动失败:listen tcp :9091: bind: address "
                               "already in use\n"));
  EXPECT_THAT(r.out, HasSubstr(" INFO : ###### tavro exit...\nstatus=1\n"));
}

// Sends `bytes` on a fresh connection to the agent and reads until it closes.
std::string exchangeUntilClosed(const std::string& bytes) {
  int fd = testutil::connectTo(9091);
  if (fd < 0) return "no connection";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return in;
}

TEST_F(AgentStart, AStopFinishesTheTrimUnderWayAndEndsWithTheExitLine) {
  // A push log above the limit: the first trimming pass cuts it, and the
  // stop arrives while it does.
  fs::create_directories(dir / "node/logs");
  std::string big(60 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + i / 4096 % 26);
  testutil::writeFile(dir / "node/logs/big.log", big);
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  // Through a shell that reports the agent's pid and, at the end, its status.
  ASSERT_EQ(agent.start({"/bin/sh", "-c",
                         "cd " + (dir / "node") +
                             " && ./tavro & echo pid=$!; wait $!; "
                             "echo status=$?"}),
            "");
  auto first = agent.readLine(5s);
  ASSERT_TRUE(first && first->rfind("pid=", 0) == 0);
  pid_t pid = std::stoi(first->substr(4));
  std::vector<std::string> got;
  ASSERT_TRUE(readUntil(got, "CleanupLogFiles() 处理: big.log", 20s));
  ::kill(pid, SIGTERM);
  auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(readUntil(got, "status=", 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  EXPECT_EQ(got.back(), "status=0");
  EXPECT_THAT(got[got.size() - 2], ::testing::EndsWith(" INFO : ###### tavro exit..."));
  // The log is its last 10 MiB, whole.
  std::string after = testutil::readFile(dir / "node/logs/big.log");
  EXPECT_EQ(after.size(), 10u << 20);
  EXPECT_TRUE(after == big.substr(big.size() - (10u << 20)));
}

// The logs folder is made before the tasks start: the first trimming pass
// finds it however the writer's thread is scheduled, and trims what an
// earlier run left there.
TEST_F(AgentStart, TheFirstTrimPassFindsTheLogsFolder) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(dir / "node/logs");
    bool leftover = run == 3;
    if (leftover) {
      // A push log of the previous run above 50 MiB; sparse costs nothing.
      fs::create_directories(dir / "node/logs");
      testutil::writeFile(dir / "node/logs/old.log", "tail\n");
      fs::resize_file(dir / "node/logs/old.log", 60u << 20);
    }
    ASSERT_EQ(start(), "");
    std::vector<std::string> got;
    ASSERT_TRUE(readUntil(got, "CleanupLogFiles() ", 10s));
    EXPECT_THAT(got.back(),
                HasSubstr(" INFO : CleanupLogFiles() 开始清理日志，目录: " + (dir / "node/logs/")));
    if (leftover) {
      EXPECT_TRUE(readUntil(got, "CleanupLogFiles() 处理: old.log", 10s));
      for (int i = 0; i < 100 && fs::file_size(dir / "node/logs/old.log") != 10u << 20; ++i)
        std::this_thread::sleep_for(100ms);
      EXPECT_EQ(fs::file_size(dir / "node/logs/old.log"), 10u << 20);
    }
    agent.kill();
  }
}

// The operator's commands answer and leave: no port, no folder, no file.
TEST_F(AgentStart, OperatorCommands) {
  const std::string agent = dir / "node/tavro";
  const std::string sound =
      R"({"host":"n1","signSecret":"s3cr3t-13char","tgToken":"TOKEN-NOT-SHOWN"})";
  struct Case {
    const char* name;
    std::string args;
    const char* config;  // config.json beside the agent; nullptr for none
    int status;
    std::vector<std::string> lines;  // what it prints, both streams
  };
  const std::string decoder = "json Decoder config.json failed: json: cannot unmarshal ";
  const std::vector<Case> cases = {
      {"version", "--version", nullptr, 0, {"0.0.5"}},
      {"sound", "--check-config", sound.c_str(), 0, {}},
      {"a wrong type, every one named, no secret shown",
       "--check-config",
       R"({"signSecret":"s3cr3t-13char","audioTranscode":"1","tgToken":4711,"logLevel":true})",
       1,
       {decoder + "string into struct field configure.audioTranscode of type int64",
        decoder + "number into struct field configure.tgToken of type string",
        decoder + "bool into struct field configure.logLevel of type int64"}},
      {"no signSecret",
       "--check-config",
       R"({"host":"n1"})",
       1,
       {"Load config.json failed: signSecret is empty"}},
      {"a misspelt key is ignored and named",
       "--check-config",
       R"({"signSecret":"s3cr3t-13char","tgFrq":300})",
       0,
       {"config.json: unknown key \"tgFrq\" ignored"}},
      {"an empty tgApi takes the default",
       "--check-config",
       R"({"signSecret":"s3cr3t-13char","tgApi":""})",
       1,
       {"config.json: tgApi is empty, \"https://api.telegram.org\" used"}},
      {"not JSON",
       "--check-config",
       "{\"signSecret\":",
       1,
       {"json Decoder config.json failed: unexpected EOF"}},
      {"no file",
       "--check-config",
       nullptr,
       1,
       {"Open config.json failed [Err:open " + (dir / "node/config.json") +
        ": no such file or directory]"}},
      {"a file named", "--check-config ../node/other.json", nullptr, 0, {}},
      {"an unknown option",
       "--serve",
       nullptr,
       2,
       {"usage: tavro [--version | --help | --check-config [PATH]]"}},
      {"one argument too many",
       "--version now",
       nullptr,
       2,
       {"usage: tavro [--version | --help | --check-config [PATH]]"}},
  };
  testutil::writeFile(dir / "node/other.json", sound);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "node/config.json");
    if (c.config) testutil::writeFile(dir / "node/config.json", c.config);
    auto t = testutil::traced("cd " + (dir / "elsewhere") + " && ../node/tavro " + c.args);
    EXPECT_EQ(t.status, c.status) << t.out;
    EXPECT_EQ(t.lines(), c.lines);
    EXPECT_EQ(t.sideEffects, std::vector<std::string>{});
  }
  // Help names the file the agent reads.
  auto help = testutil::traced("cd " + (dir / "elsewhere") + " && ../node/tavro --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr(dir / "node/config.json"));
  EXPECT_EQ(help.sideEffects, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "node/logs"));
}

// Standard output as the journal (JOURNAL_STREAM names it): each line
// begins with its priority, which journald strips. Otherwise, and in the
// log file, the lines keep their bytes.
TEST_F(AgentStart, PrioritiesOnlyWhenStandardOutputIsTheJournal) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char","tgFrq":1)");
  struct Case {
    const char* name;
    std::string env;
    const char *info, *warn, *error;
  };
  const Case cases[] = {
      {"the journal", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)", "<6>", "<4>", "<3>"},
      {"another stream", "JOURNAL_STREAM=1:2", "", "", ""},
  };
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  const std::string log = dir / "node/logs/tavro.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run's own log, not the one its start rotates away; and no list
    // that the run before may have taken from the portal meanwhile.
    fs::remove(log);
    fs::remove(dir / "node/streams.json");
    ASSERT_EQ(start("env " + c.env), "");
    auto got = lines(5, 10s);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_THAT(got[0], MatchesRegex(c.info + stamp + " INFO : ###### cur=" + stamp));
    EXPECT_THAT(got[3], MatchesRegex(c.warn + stamp +
                                     R"( WARN : config\.json: unknown key "tgFrq" ignored)"));
    EXPECT_THAT(got[4], MatchesRegex(c.error + stamp + " ERROR : loadStreams\\(\\) failed : .*"));
    // The file is written just after standard output: its lines are waited
    // for before the agent is ended.
    std::string file;
    EXPECT_TRUE(testutil::eventually(
        [&] {
          file = testutil::readFile(log);
          return file.find(" ERROR : loadStreams() failed") != std::string::npos;
        },
        10s));
    EXPECT_THAT(file, HasSubstr(" INFO : ###### cur="));
    EXPECT_THAT(file, ::testing::Not(HasSubstr("<6>")));
    agent.kill();
  }
}

TEST_F(AgentStart, ReloadAppliesASoundFileAndKeepsTheOldOnABrokenOne) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  ASSERT_EQ(start(), "");  // exec: the child is the agent
  std::vector<std::string> got;
  // A reload asked while the agent starts is not fatal, and is applied
  // once the agent is ready.
  ASSERT_TRUE(readUntil(got, "###### cur=", 10s));
  ::kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(), HasSubstr(" INFO : Reload config.json success, changed: []"));
  EXPECT_THAT(got, Contains(HasSubstr("Load config.json success : ")));

  // A lower level and a new whitelist and token: the line names the keys,
  // never the new token, and is shown although the new level hides INFO.
  testutil::writeFile(dir / "node/config.json",
                      R"({"host":"n1","portalApi":")" + portal.base() +
                          R"(","logLevel":1,"tgToken":"NEW-TOKEN-NOT-SHOWN",)"
                          R"("tgWhitelist":"room-a","signSecret":"s3cr3t-13char"})");
  ::kill(agent.pid(), SIGHUP);
  got.clear();
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(),
              HasSubstr(" INFO : Reload config.json success, changed: [tgToken, tgWhitelist, "
                        "logLevel]"));
  // The tasks log an INFO line every 5 s at level 2; none shows now.
  std::this_thread::sleep_for(6s);
  // A broken file, and an empty one as an editor leaves it between its
  // truncate and its write, are refused alike.
  for (const char* broken : {R"({"host":"n1",)", ""}) {
    SCOPED_TRACE(broken);
    testutil::writeFile(dir / "node/config.json", broken);
    ::kill(agent.pid(), SIGHUP);
    got.clear();
    ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
    for (const auto& l : got) EXPECT_THAT(l, ::testing::Not(HasSubstr(" INFO : "))) << l;
    EXPECT_THAT(got.back(),
                HasSubstr(" ERROR : Reload config.json refused, old settings kept: json Decoder "
                          "config.json failed: "));
  }

  // Back to level 2: the tasks' lines return, and the agent kept running.
  writeConfig(R"(,"signSecret":"s3cr3t-13char","tgWhitelist":"room-a")");
  ::kill(agent.pid(), SIGHUP);
  got.clear();
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(), HasSubstr("Reload config.json success, changed: [tgToken, logLevel]"));
  EXPECT_TRUE(readUntil(got, "syncLogScanRoutine()", 10s));
  for (const auto& l : got) EXPECT_THAT(l, ::testing::Not(HasSubstr("TOKEN-NOT-SHOWN")));
}

// What the service manager hears: ready once port 9091 serves, the start and
// end of a reload, the stop; and watchdog pings only while both the check
// pass (every second) and the reconciliation (every 10 s) went round within
// half the interval: with a 3 s watchdog, only just after a reconciliation.
TEST_F(AgentStart, TellsTheServiceManagerItsStates) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  testutil::NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  ASSERT_EQ(manager.start(agent, {dir / "node/tavro"}, 3'000'000), "");
  ASSERT_EQ(manager.next(20s), "READY=1");
  EXPECT_TRUE(platform::http::get("http://127.0.0.1:9091/monitor").error.empty())
      << "ready before it serves";
  int pings = 0;
  auto until = std::chrono::steady_clock::now() + 15s;  // two reconciliations
  while (manager.waitFor("WATCHDOG=1", std::chrono::duration_cast<std::chrono::milliseconds>(
                                           until - std::chrono::steady_clock::now())))
    ++pings;
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, 4) << "pinged while the reconciliation had not gone round";

  ::kill(agent.pid(), SIGHUP);
  auto reloading = manager.waitFor("RELOADING=1", 10s);
  ASSERT_TRUE(reloading);
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *reloading;
  EXPECT_TRUE(manager.waitFor("READY=1", 10s));
  std::vector<std::string> got;
  EXPECT_TRUE(readUntil(got, "Reload config.json success", 10s));
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1", 10s));
  EXPECT_TRUE(readUntil(got, "###### tavro exit...", 10s));
}

// Started as its unit starts it, a SIGHUP within the agent's first
// millisecond waits for the handler and is applied once the agent is ready.
TEST_F(AgentStart, ASighupInItsFirstMillisecondIsAReload) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  const std::string binary = std::string(TAVRO_BINARY_DIR) + "/bin/tavro";
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    testutil::NotifySocket manager;
    ASSERT_EQ(manager.start(agent, testutil::asTheUnitStartsIt({dir / "node/tavro"})), "");
    ASSERT_TRUE(testutil::waitUntilRunning(agent.pid(), binary));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
    ::kill(agent.pid(), SIGHUP);
    ASSERT_TRUE(manager.waitFor("READY=1", 20s)) << "ended by a SIGHUP " << i * 10 << " us in";
    std::vector<std::string> got;
    EXPECT_TRUE(readUntil(got, "Reload config.json success", 10s));
    agent.kill();
  }
}

TEST_F(AgentStart, EveryLimitIsAnsweredAndTheAgentServesOn) {
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  ASSERT_EQ(start(), "");
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = testutil::connectTo(9091);
    if (fd < 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(fd, 0);
  ::close(fd);
  hostile::expectEveryLimitAnswered(
      9091, "/monitor", "GET /monitor HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
}

TEST_F(AgentStart, HostileInputOnARunningAgent) {
  // A stream whose name holds control bytes (it names its push log), and a
  // portal whose reply to the status report tries to add a coloured line.
  reply = R"({"errorCode":0,"desc":"","data":[{"updateTime":1,"id":5,"status":1,)"
          R"("name":"cam\n2024-01-01 00:00:00 INFO : x\u001b[31m",)"
          R"("source":"rtmp://127.0.0.1:1/live/in","stationUrl":"rtmp://127.0.0.1:1/live/out"}]})";
  portal.server().handle("/api/node-status", [](const auto&, auto& res) {
    res.body() = "ok\n2024-01-01 00:00:00 INFO : forged\x1b[31m";
  });
  writeConfig(R"(,"signSecret":"s3cr3t-13char")");
  ASSERT_EQ(start(), "");
  std::vector<std::string> got;
  ASSERT_TRUE(readUntil(got, "REPORT DEVICE STATUS RESULT", 20s));
  EXPECT_THAT(got.back(),
              ::testing::EndsWith("####### REPORT DEVICE STATUS RESULT: ret=true, "
                                  "resp=ok\\n2024-01-01 00:00:00 INFO : forged\\x1b[31m"));

  // A head begun and never ended is closed at its deadline, 10 s after its
  // first byte.
  int slow = testutil::connectTo(9091);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "G", 1, MSG_NOSIGNAL), 1);
  auto sent = std::chrono::steady_clock::now();
  // Meanwhile: a body whose end is unknown is refused, not read as the
  // next request.
  std::string r = exchangeUntilClosed(
      "POST /monitor HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
      "GET /nodePush HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r;
  EXPECT_EQ(r.find("200 OK"), std::string::npos) << r;
  timeval tv{20, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(slow, &c, 1, 0), 0);
  auto held = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(held, 9s);
  EXPECT_LT(held, 15s);
  ::close(slow);

  // By now a pass has started the push, whose log is named without the
  // control bytes; the trimming pass has named it in its lines.
  ASSERT_TRUE(readUntil(got, "CleanupLogFiles() 跳过: 5_cam", 15s));
  EXPECT_TRUE(fs::exists(dir / "node/logs/5_cam_2024-01-01_00_00_00_INFO_x_31m.log"));
  // No line of the peers' own: none begins with their forged stamp, none
  // holds their colour.
  for (const auto& l : got) {
    EXPECT_NE(l.rfind("2024-01-01 00:00:00", 0), 0u) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

// The interface on an address of its own, behind a token and TLS: every
// route refused without the token, none of it ever logged; a renewed
// certificate taken at a reload; a reload that moves the address refused.
TEST_F(AgentStart, TheInterfaceBehindATokenAndTls) {
  testutil::TestCa ca;
  ca.issue("one");
  ca.issue("two");
  fs::copy_file(ca.cert("one"), dir / "node/cert.pem");
  fs::copy_file(ca.key("one"), dir / "node/key.pem");
  const std::uint16_t port = testutil::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string settings = R"(,"signSecret":"s3cr3t-13char","apiToken":"tok-E2E-never-shown",)"
                               R"("httpTlsCert":")" +
                               (dir / "node/cert.pem") + R"(","httpTlsKey":")" +
                               (dir / "node/key.pem") + R"(")";
  writeConfig(settings + R"(,"httpListen":")" + listen + "\"");
  ASSERT_EQ(start(), "");
  const std::string base = "https://" + listen;
  auto get = [&](const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-v", "--cacert", ca.ca()};
    a.insert(a.end(), args.begin(), args.end());
    return testutil::curl(a).out;
  };
  ASSERT_TRUE(testutil::eventually(
      [&] { return get({base + "/monitor"}).find("< HTTP/1.1 401") != std::string::npos; }, 10s));
  struct Case {
    std::vector<std::string> args;
    const char* status;
  };
  const std::string bearer = "Authorization: Bearer tok-E2E-never-shown";
  for (const Case& c : {
           Case{{base + "/nodePush"}, "401"},
           Case{{base + "/metrics"}, "401"},
           Case{{base + "/dashboard"}, "401"},
           Case{{base + "/nowhere"}, "401"},
           Case{{"-H", "Authorization: Bearer wrong", base + "/stream?query=all"}, "401"},
           Case{{"-H", bearer, base + "/monitor"}, "200"},
           Case{{"-H", bearer, base + "/metrics"}, "200"},
           Case{{base + "/stream?query=all&token=tok-E2E-never-shown"}, "200"},
           Case{{base + "/dashboard?token=tok-E2E-never-shown"}, "200"},
           Case{{"-H", bearer, base + "/nowhere"}, "404"},
       }) {
    SCOPED_TRACE(c.args.back());
    std::string out = get(c.args);
    EXPECT_THAT(out, HasSubstr(std::string("< HTTP/1.1 ") + c.status + " ")) << out;
    if (std::string_view(c.status) == "401") {
      EXPECT_THAT(out, HasSubstr("< WWW-Authenticate: Bearer\r\n"));
    }
  }
  // Plain HTTP is not served beside TLS.
  EXPECT_NE(platform::http::get("http://" + listen + "/monitor").status, 200);

  // A renewed certificate under the same names, taken at a reload.
  EXPECT_THAT(get({"-H", bearer, base + "/monitor"}), HasSubstr("subject: CN=one"));
  fs::copy_file(ca.cert("two"), dir / "node/cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(ca.key("two"), dir / "node/key.pem", fs::copy_options::overwrite_existing);
  std::vector<std::string> got;
  ASSERT_TRUE(readUntil(got, "syncFromPortal()", 10s));  // ready for reloads
  ::kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(), HasSubstr(" INFO : Reload config.json success, changed: []"));
  EXPECT_THAT(get({"-H", bearer, base + "/monitor"}), HasSubstr("subject: CN=two"));

  // Moving the address, or a key that does not fit, refuses the whole file:
  // the old token still serves.
  writeConfig(R"(,"signSecret":"s3cr3t-13char","apiToken":"other","httpListen":":9091")");
  ::kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(), HasSubstr(" ERROR : Reload config.json refused, old settings kept: "
                                    "httpListen :9091 differs from " +
                                    listen + ", which stays until a restart"));
  fs::copy_file(ca.key("one"), dir / "node/key.pem", fs::copy_options::overwrite_existing);
  writeConfig(settings + R"(,"httpListen":")" + listen + "\"");
  ::kill(agent.pid(), SIGHUP);
  ASSERT_TRUE(readUntil(got, "Reload config.json", 10s));
  EXPECT_THAT(got.back(), HasSubstr(" ERROR : Reload config.json refused, old settings kept: "
                                    "httpTlsCert: key "));
  std::string out = get({"-H", bearer, base + "/monitor"});
  EXPECT_THAT(out, HasSubstr("< HTTP/1.1 200 "));
  EXPECT_THAT(out, HasSubstr("subject: CN=two"));
  EXPECT_THAT(testutil::readFile(dir / "node/logs/tavro.log"),
              ::testing::Not(HasSubstr("tok-E2E-never-shown")));
  for (const auto& l : got) EXPECT_THAT(l, ::testing::Not(HasSubstr("tok-E2E-never-shown")));
}

// A flood of connections beyond httpMaxConnections: the new ones are closed
// at once and counted, a connection already open is answered, and the
// agent's own polls and posts go on.
TEST_F(AgentStart, AConnectionFloodLeavesTheAgentsWorkAlone) {
  const std::uint16_t port = testutil::freePort();
  writeConfig(R"(,"signSecret":"s3cr3t-13char","httpMaxConnections":64,"httpListen":"127.0.0.1:)" +
              std::to_string(port) + "\"");
  ASSERT_EQ(start(), "");
  int kept = -1;
  ASSERT_TRUE(testutil::eventually([&] { return (kept = testutil::connectTo(port)) >= 0; }, 10s));
  auto ask = [&](int fd, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    // The head, then its Content-Length of body: the connection is asked
    // again, so nothing of this reply may be left unread.
    auto whole = [&] {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      auto at = in.find("Content-Length: ");
      if (at == std::string::npos || at > end) return in.ends_with("\n");
      return in.size() >= end + 4 + std::stoul(in.substr(at + 16));
    };
    while (!whole()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  };
  EXPECT_THAT(ask(kept, "/nodePush"), HasSubstr("200 OK"));
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i)
    if (int fd = testutil::connectTo(port); fd >= 0) flood.push_back(fd);
  // The server's own lines go to the log record.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        return testutil::readFile(dir / "node/logs/tavro.log")
                   .find("http: connection limit of 64 reached on 127.0.0.1:") != std::string::npos;
      },
      5s));
  int pollsBefore = polls, postsBefore = posts;
  // A poll every 10 s and a post every 5 s, whatever the flood holds.
  EXPECT_TRUE(
      testutil::eventually([&] { return polls > pollsBefore && posts > postsBefore; }, 15s));
  // The limit's line comes with the first refusal; the accept loop closes
  // the rest of the flood after it.
  const auto refusedMany =
      MatchesRegex("(.|\n)*\ntavro_http_connections_refused_total [0-9]{3}\n(.|\n)*");
  std::string metrics;
  EXPECT_TRUE(testutil::eventually(
      [&] { return ::testing::Value(metrics = ask(kept, "/metrics"), refusedMany); }, 10s));
  EXPECT_THAT(metrics, refusedMany);
  EXPECT_THAT(metrics, HasSubstr("\ntavro_http_connections_open 64\n"));
  for (int fd : flood) ::close(fd);
  ::close(kept);
}

}  // namespace
