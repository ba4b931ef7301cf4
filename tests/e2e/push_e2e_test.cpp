// The agent pushing real media with Debian's FFmpeg (as ffmpeg_live) to a
// real nginx-rtmp station that checks the signatures, with a stand-in portal
// deciding the list. Everything listens on 127.0.0.1.

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "sync/ffmpeg.hpp"
#include "test_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

namespace tavro::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "e2eSecret0123";

// A file that does not exist reads as an empty string, so tests can poll for text in a log or
// record that has yet to appear.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the rename. A process that polls the file then sees the old content or the
  // new, never a part.
  std::ofstream(p.string() + ".tmp") << text;
  fs::rename(p.string() + ".tmp", p);
}

// The first directory of PATH holding `name`.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// True when "sign=" is followed by a whole MD5 digest somewhere in the text.
bool holdsSignature(const std::string& text) {
  // Only 32 lower-case hex digits count, so a command line with a masked or shortened signature
  // passes. The search moves on by one character after each miss, so a whole digest behind a
  // masked one is still found.
  for (auto at = text.find("sign="); at != std::string::npos; at = text.find("sign=", at + 1)) {
    std::string digest = text.substr(at + 5, 32);
    if (digest.size() == 32 && digest.find_first_not_of("0123456789abcdef") == std::string::npos)
      return true;
  }
  return false;
}

// Splits at white space and knows no quoting, so an argument with a blank in it has to be added to
// the result afterwards, as the media path is.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

using testutil::eventually;
using testutil::freePort;
using testutil::Started;

// The agent with its standard output read line by line on a thread.
struct Agent {
  pid_t pid = -1;
  int fd = -1;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void start(const fs::path& program) {
    int p[2];
    // Close-on-exec keeps both ends out of the programs that the test starts later; a copy of the
    // write end held there would keep read from ever reporting the end.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string error;
    // Standard output and standard error share the write end. The test closes its own copy right
    // after the spawn, since the reader sees the end of the output only when no writer is left.
    pid = platform::process::spawn({program.string()}, -1, p[1], p[1], error);
    ::close(p[1]);
    ASSERT_GT(pid, 0) << error;
    fd = p[0];
    reader = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        std::lock_guard lock(mu);
        // The rest after the last newline stays in buf for the next read, so a log line split over
        // two chunks is stored whole and once.
        while ((nl = buf.find('\n')) != std::string::npos) {
          lines.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
        cv.notify_all();
      }
    });
  }

  // Index of the first line from `from` on holding `part`, or -1.
  long waitLine(const std::string& part, std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mu);
    long found = -1;
    // The condition is tested before any waiting, so a limit of 0s still finds a line that has
    // already arrived. Callers pass the index of an earlier find as from to prove the order of
    // events.
    cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return (found = static_cast<long>(i)) >= 0;
      return false;
    });
    return found;
  }

  std::vector<std::string> snapshot() {
    // Returns a copy made under the lock. Lines are only appended while the agent runs, so the
    // size of a copy marks a point in time and its indices stay valid for waitLine.
    std::lock_guard lock(mu);
    return lines;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    // The reader still uses fd, so it must have finished before the descriptor is closed. It
    // finishes when the killed agent's end of the pipe is gone.
    if (reader.joinable()) reader.join();
    ::close(fd);
    fd = -1;
  }
};

struct Stream {
  std::int64_t id;
  const char* name;
  const char* key;  // the station's stream part
  // Acts as the version of the stream: it is part of the pushed address, and raising it makes the
  // agent replace the running push.
  std::int64_t updateTime;
  std::int64_t recode;
  std::string source = "";  // the test media file when empty
};

class PushE2E : public ::testing::Test {
 protected:
  static fs::path media;

  static void SetUpTestSuite() {
    media = fs::temp_directory_path() / ("tavro-push-media-" + std::to_string(::getpid()) + ".flv");
    // Plain 4:2:0 video, so that every push variant (baseline profile
    // included) can use it.
    std::vector<std::string> argv = words(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440 -t 120 -c:v libx264 -pix_fmt yuv420p -preset ultrafast "
        "-g 50 -c:a aac");
    argv.push_back(media.string());
    auto r = platform::process::run(
        argv, {platform::process::Output::Capture, platform::process::Output::Merge, 120s});
    ASSERT_TRUE(r.ok()) << r.describe() << r.out;
  }
  static void TearDownTestSuite() { fs::remove(media); }

  // The helpers come first because their ports go into the configurations of nginx and the agent.
  // The agent is not started here: a test that needs it writes its list first.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tavro-push-e2e-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "station");

    checker.start({"python3", std::string(TAVRO_SOURCE_DIR) + "/demo/station/sign_check.py",
                   kSecret, (dir / "record").string(), (dir / "check.port").string()},
                  dir / "checker.out");
    writeAll(dir / "list.json", R"({"errorCode":0,"desc":"","data":[]})");
    portal.start({"python3", std::string(TAVRO_SOURCE_DIR) + "/tests/e2e/push_portal.py",
                  (dir / "list.json").string(), (dir / "portal.port").string()},
                 dir / "portal.out");
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "check.port"); }, 10s));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "portal.port"); }, 10s));

    rtmpPort = freePort();
    httpPort = freePort();
    std::string conf = readAll(std::string(TAVRO_SOURCE_DIR) + "/demo/station/nginx-rtmp.conf.in");
    auto put = [&conf](const std::string& key, const std::string& value) {
      // Each round searches from the start again, so a value must not contain its own placeholder
      // or the loop would not end.
      for (auto at = conf.find(key); at != std::string::npos; at = conf.find(key))
        conf.replace(at, key.size(), value);
    };
    put("@RTMP_MODULE@", "/usr/lib/nginx/modules/ngx_rtmp_module.so");
    put("@PREFIX@", (dir / "station").string());
    put("@RTMP_PORT@", std::to_string(rtmpPort));
    put("@HTTP_PORT@", std::to_string(httpPort));
    put("@CHECK_PORT@", readAll(dir / "check.port"));
    writeAll(dir / "station" / "nginx.conf", conf);
    nginx.start(
        {"nginx", "-p", (dir / "station").string(), "-e", (dir / "station" / "error.log").string(),
         "-c", (dir / "station" / "nginx.conf").string()},
        dir / "nginx.out");
    ASSERT_TRUE(eventually([&] { return stat().status == 200; }, 10s))
        << readAll(dir / "nginx.out");

    fs::create_symlink(std::string(TAVRO_BINARY_DIR) + "/bin/tavro", dir / "tavro");
    std::string ffmpeg = findProgram("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    // The agent starts the real FFmpeg through this link, and the link's path in a command line is
    // what pushes() recognises this test's processes by.
    fs::create_symlink(ffmpeg, dir / "ffmpeg_live");
    writeAll(dir / "config.json",
             R"({"host":"e2e-node","portalApi":"http://127.0.0.1:)" + readAll(dir / "portal.port") +
                 R"(","audioTranscode":0,"segmentPath":")" + (dir / "segments").string() +
                 R"(","tgEnable":0,"logLevel":2,"signSecret":")" + kSecret + R"("})");
  }

  void TearDown() override {
    agent.stop();
    // A pass cut short may have launched a push a moment ago: sweep twice.
    for (int sweep = 0; sweep < 2; ++sweep) {
      for (const auto& p : pushes()) ::kill(std::stoi(p.pid), SIGKILL);
      std::this_thread::sleep_for(300ms);
    }
    nginx.stop();
    portal.stop();
    checker.stop();
    if (!HasFailure()) fs::remove_all(dir);
  }

  std::string station(const char* key) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/" + key;
  }

  void setList(const std::vector<Stream>& streams) {
    std::string data;
    for (const auto& s : streams) {
      if (!data.empty()) data += ',';
      // The text is put together without escaping, so names and sources must not contain quotes or
      // backslashes.
      data += R"({"updateTime":)" + std::to_string(s.updateTime) + R"(,"id":)" +
              std::to_string(s.id) + R"(,"status":1,"name":")" + s.name + R"(","source":")" +
              (s.source.empty() ? media.string() : s.source) + R"(","stationUrl":")" +
              station(s.key) + R"(","recode":)" + std::to_string(s.recode) +
              R"(,"volumeType":1,"volume":10,"fps":25,"definition":"320x240","bitRate":300,)"
              R"("maxRate":400,"bufSize":600,"avProfile":"baseline"})";
    }
    writeAll(dir / "list.json", R"({"errorCode":0,"desc":"","data":[)" + data + "]}");
  }

  platform::http::ClientResponse stat() const {
    platform::http::ClientOptions options;
    options.timeout = 2s;
    return platform::http::get("http://127.0.0.1:" + std::to_string(httpPort) + "/stat", options);
  }

  bool publishing(const std::string& key) const {
    std::string body = stat().body;
    auto at = body.find("<name>" + key + "</name>");
    if (at == std::string::npos) return false;
    auto end = body.find("</stream>", at);
    // Only the part between this stream's name and its closing tag is searched, so another
    // stream's publishing mark does not count, and a stream that has players but no publisher
    // gives false.
    return body.substr(at, end - at).find("<publishing/>") != std::string::npos;
  }

  // This test's pushes in the process table.
  std::vector<pushInfo> pushes() const {
    auto all = allPushing();
    std::vector<pushInfo> mine;
    // An empty optional from allPushing counts as no pushes here. dir holds the process id and the
    // test's name, so the filter below passes over pushes that belong to another test.
    if (!all) return mine;
    for (auto& p : *all)
      if (p.content.find((dir / "ffmpeg_live").string()) != std::string::npos) mine.push_back(p);
    return mine;
  }

  std::set<std::string> pushPids() const {
    std::set<std::string> pids;
    for (const auto& p : pushes()) pids.insert(p.pid);
    return pids;
  }

  fs::path dir;
  Started checker, portal, nginx;
  Agent agent;
  int rtmpPort = 0, httpPort = 0;
};

fs::path PushE2E::media;

TEST_F(PushE2E, TwoStreamsArePushedWithSignedAddresses) {
  // The names hold a blank and Chinese characters, and the log files checked at the end show what
  // becomes of them: id 1 with Live One gives 1_Live_One.log.
  setList({{1, "Live One", "live1", 1001, 0}, {2, "直播 二", "live2", 1002, 1}});
  agent.start(dir / "tavro");
  ASSERT_GE(agent.waitLine("syncStream() 开启2个新推流:", 30s), 0);
  EXPECT_TRUE(eventually([&] { return publishing("live1") && publishing("live2"); }, 30s))
      << stat().body;

  std::string record = readAll(dir / "record");
  EXPECT_THAT(record, HasSubstr("ok live1 1001\n"));
  EXPECT_THAT(record, HasSubstr("ok live2 1002\n"));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("refused")));

  auto running = pushes();
  ASSERT_EQ(running.size(), 2u);
  std::set<std::string> targets;
  for (const auto& p : running) {
    // pushTargetOf reads station and version back from the command line; collecting them in a set
    // makes the order of the process table irrelevant.
    auto t = pushTargetOf(p.content);
    targets.insert(std::string(t.station) + " " + std::string(t.version));
  }
  EXPECT_EQ(targets,
            (std::set<std::string>{station("live1") + " 1001", station("live2") + " 1002"}));

  // The command lines are logged without the signature.
  int runLines = 0;
  for (const auto& line : agent.snapshot()) {
    EXPECT_FALSE(holdsSignature(line)) << line;
    if (line.find("will run cmd=nohup '") != std::string::npos) ++runLines;
  }
  EXPECT_EQ(runLines, 2);
  EXPECT_GE(agent.waitLine(
                "syncStream() 新开启推流={UpdateTime:1001 ID:1 Status:1 SID: Name:Live One", 1s),
            0);

  // FFmpeg's progress reaches the push logs as separate lines.
  EXPECT_TRUE(eventually(
      [&] {
        return readAll(dir / "logs" / "1_Live_One.log").find("fps=") != std::string::npos &&
               readAll(dir / "logs" / "2_直播_二.log").find("speed=") != std::string::npos;
      },
      20s));
}

TEST_F(PushE2E, DroppedAndChangedStreamsAreHandledInOnePass) {
  setList({{1, "one", "live1", 5, 0}, {2, "two", "live2", 15, 0}});
  agent.start(dir / "tavro");
  ASSERT_TRUE(eventually([&] { return publishing("live1") && publishing("live2"); }, 30s));
  auto before = pushPids();
  ASSERT_EQ(before.size(), 2u);

  std::size_t mark = agent.snapshot().size();
  setList({{1, "one", "live1", 6, 0}});
  long updated = agent.waitLine("syncFromPortal() 推流信息有更新", 25s, mark);
  ASSERT_GE(updated, 0);
  // The pass under way may have taken the old list: the next one comes 10 s
  // after it ends, and each lists the processes first, slow on a busy machine.
  long stopped = agent.waitLine("syncStream() 停掉2个过期推流", 30s, updated);
  ASSERT_GE(stopped, 0);
  // The same pass starts the new version of the changed stream.
  long opened = agent.waitLine("syncStream() 开启1个新推流:", 10s, stopped);
  ASSERT_GE(opened, 0);
  EXPECT_GE(agent.waitLine("syncStream() 新开启推流={UpdateTime:6 ID:1", 2s, opened), 0);
  auto lines = agent.snapshot();
  EXPECT_EQ(agent.waitLine("syncStream() 开启", 0s, updated), opened);
  int kills = 0;
  for (long i = updated; i < stopped; ++i)
    if (lines[i].find("####### syncStream() will kill ") != std::string::npos) ++kills;
  EXPECT_EQ(kills, 2);

  ASSERT_TRUE(eventually([&] { return pushes().size() == 1; }, 5s));
  auto now = pushes();
  EXPECT_FALSE(before.count(now[0].pid));
  EXPECT_EQ(pushTargetOf(now[0].content).station, station("live1"));
  EXPECT_EQ(pushTargetOf(now[0].content).version, "6");
  EXPECT_TRUE(eventually([&] { return publishing("live1") && !publishing("live2"); }, 20s));
}

TEST_F(PushE2E, ARestartedAgentTakesThePushesOver) {
  setList({{1, "one", "live1", 7, 0}, {2, "two", "live2", 8, 0}});
  agent.start(dir / "tavro");
  ASSERT_TRUE(eventually([&] { return publishing("live1") && publishing("live2"); }, 30s));
  auto before = pushPids();
  ASSERT_EQ(before.size(), 2u);

  // Only the agent is killed here. Its pushes run on as detached processes, and the new agent has
  // to find them in the process table.
  agent.stop();
  // The reader thread has ended, so lines can be cleared without the lock; the checks below then
  // see the second run alone.
  agent.lines.clear();
  agent.start(dir / "tavro");
  ASSERT_GE(agent.waitLine("tavro version=", 10s), 0);
  // Two passes: the first one at start and the next one ten seconds later.
  std::this_thread::sleep_for(12s);
  for (const auto& line : agent.snapshot()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("will run")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("will kill")));
  }
  EXPECT_EQ(pushPids(), before);
  EXPECT_TRUE(publishing("live1") && publishing("live2"));
}

TEST_F(PushE2E, TheStationRefusesWrongAndExpiredSignatures) {
  // GConfig and the clock belong to this test process, which signs the addresses itself; no agent
  // runs in this test. The secret is put back at the end for later tests.
  std::string saved = config::GConfig.SignSecret;
  struct Case {
    const char* key;
    const char* secret;
    std::int64_t clockShift;
    const char* verdict;
  } cases[] = {
      {"good", kSecret, 0, "ok good 3\n"},
      {"wrong", "otherSecret01", 0, "refused wrong bad-sign\n"},
      {"expired", kSecret, -2 * 86400, "refused expired expired\n"},
  };
  for (const auto& c : cases) {
    config::GConfig.SignSecret = c.secret;
    // The expired case shifts the clock by -172800 seconds, two days back, so the address is
    // signed with the right secret but for a time long past. The other cases sign with the present
    // time.
    std::int64_t now = ::time(nullptr) + c.clockShift;
    // The fake clock is needed only while the address is built; the empty function puts the real
    // one back before FFmpeg runs.
    platform::clock::setUnixNowForTest([now] { return now; });
    std::string address = originStationRtmpUrl(station(c.key), 3);
    platform::clock::setUnixNowForTest({});
    auto r = platform::process::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", media.string(), "-t", "2",
         "-c", "copy", "-f", "flv", address},
        {platform::process::Output::Capture, platform::process::Output::Merge, 30s});
    // A refused publish makes FFmpeg exit with an error, so the exit status must agree with the
    // verdict that the checker recorded.
    EXPECT_EQ(r.ok(), std::string(c.verdict).starts_with("ok")) << c.key << ": " << r.out;
    EXPECT_THAT(readAll(dir / "record"), HasSubstr(c.verdict));
  }
  config::GConfig.SignSecret = saved;
}

// The agent's own view of one monitor in /monitor, or null.
boost::json::value monitorOf(const std::string& stationUrl) {
  platform::http::ClientOptions options;
  options.timeout = 2s;
  auto r = platform::http::get("http://127.0.0.1:9091/monitor", options);
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_array()) return nullptr;
  for (const auto& m : v.as_array())
    if (m.as_object().at("stationUrl") == stationUrl.c_str()) return m;
  return nullptr;
}

std::int64_t field(const boost::json::value& m, const char* key) {
  return m.is_object() ? m.as_object().at(key).as_int64() : -1;
}

TEST_F(PushE2E, AFailingSourceIsAlertedKilledAndRestarted) {
  Started telegram, source;
  telegram.start({"python3", std::string(TAVRO_SOURCE_DIR) + "/demo/telegram.py",
                  (dir / "alerts").string(), (dir / "tg.port").string()},
                 dir / "tg.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "tg.port"); }, 10s));
  writeAll(dir / "config.json",
           R"({"host":"e2e-node","portalApi":"http://127.0.0.1:)" + readAll(dir / "portal.port") +
               R"(","tgEnable":1,"tgToken":"e2e:TOKEN","tgChatID":"42","tgFreq":600,)"
               R"("tgWhitelist":"no-such-stream","tgApi":"http://127.0.0.1:)" +
               readAll(dir / "tg.port") + R"(","logLevel":2,"signSecret":")" + kSecret + R"("})");
  std::string camera = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/src/cam1";
  auto feed = [&] {
    source.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                  media.string(), "-c", "copy", "-f", "flv", camera},
                 dir / "source.out");
  };
  feed();
  ASSERT_TRUE(eventually([&] { return publishing("cam1"); }, 15s));
  setList({{9, "camera", "cam", 900, 0, camera}});
  agent.start(dir / "tavro");

  // Healthy once the grace is over.
  ASSERT_TRUE(eventually([&] { return field(monitorOf(station("cam")), "status") == 1; }, 60s));
  platform::http::ClientOptions options;
  options.timeout = 2s;
  auto report = platform::http::get("http://127.0.0.1:9091/stream?query=camera", options);
  EXPECT_THAT(report.body, HasSubstr("节目: camera\n"));
  EXPECT_THAT(report.body, HasSubstr("\n未发现异常\n"));
  std::size_t mark = agent.snapshot().size();

  // The source goes away: the silence rule fails, the push is killed and
  // started again, and one alert goes out.
  source.stop();
  long killed = agent.waitLine(
      "checkStream() kill success, streamName=camera, StationURL=" + station("cam"), 60s, mark);
  ASSERT_GE(killed, 0);
  EXPECT_GE(agent.waitLine("syncStream() 开启1个新推流:", 30s, killed), 0);
  auto faulted = monitorOf(station("cam"));
  EXPECT_GE(field(faulted, "errCount"), 1);
  EXPECT_THAT(boost::json::serialize(faulted), HasSubstr("ffmpeg拉流失败，请检查节目源"));
  report = platform::http::get("http://127.0.0.1:9091/stream?query=vexa_cam", options);
  EXPECT_THAT(report.body, HasSubstr("\n发现异常:\n"));
  // The alerts the stand-in recorded, a line each: it makes its record file
  // before it writes the line, so the lines are waited for.
  auto recorded = [&](std::string& text) {
    text = readAll(dir / "alerts");
    return std::count(text.begin(), text.end(), '\n');
  };
  std::string alerts;
  EXPECT_TRUE(eventually([&] { return recorded(alerts) >= 1; }, 10s));
  EXPECT_EQ(std::count(alerts.begin(), alerts.end(), '\n'), 1) << alerts;
  EXPECT_THAT(alerts,
              HasSubstr(R"({"chat_id":"42","text":"推流报警[e2e-node]\n推流名称[camera]: )"));

  // The source comes back: the restarted push writes to the same log, which
  // the same monitor follows, and the stream is healthy again.
  feed();
  EXPECT_TRUE(eventually(
      [&] {
        auto m = monitorOf(station("cam"));
        return field(m, "status") == 1 && field(m, "errCount") >= 1;
      },
      90s));
  for (const auto& line : agent.snapshot()) {
    EXPECT_THAT(line, Not(HasSubstr("scanStreamLog() 退出, StationURL=" + station("cam"))));
    EXPECT_FALSE(holdsSignature(line)) << line;
    EXPECT_THAT(line, Not(HasSubstr("e2e:TOKEN")));
  }
  // The end of the announced fault is told once, whatever the quiet period;
  // the quiet period holds back every further fault alert about the stream.
  std::string later;
  EXPECT_TRUE(eventually([&] { return recorded(later) >= 2; }, 10s));
  EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 2) << later;
  EXPECT_THAT(
      later,
      HasSubstr(
          "\n"
          R"({"chat_id":"42","text":"推流恢复[e2e-node]\n推流名称[camera]: 已恢复正常，中断时长=)"));
  source.stop();
  telegram.stop();
}

}  // namespace
}  // namespace tavro::sync
