// Monitors following real push logs through the one follower loop: the
// registry, filing, trims and cuts, renames, deleted logs, many logs at
// once, and every way a monitor ends.

#include "sync/ffmpeg.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/push_logs.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "sync/logs/logs.hpp"
#include "test_util.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;
namespace fs = std::filesystem;

namespace {

// The loop sweeps every 250 ms at most; a loaded machine gets ten seconds.
template <class Pred>
bool eventually(Pred pred) {
  return testutil::eventually(pred, 10s, 20ms);
}

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "logs");
    testutil::writeFile(dir / "tavro", "");
    fs::permissions(dir / "tavro", fs::perms::owner_all);
    tool::SetProgramPath(dir / "tavro");
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
    setTailDeadlineForTest(300ms);
    resetMonitorsForTest();
    // Made after the settings, as the agent makes it: the loop reads them.
    ASSERT_TRUE(startFollowing());
  }
  void TearDown() override {
    // Every follower ends once its stream is no longer listed.
    setStreamsForTest(std::vector<StreamInfo>{});
    for (const auto& s : streams)
      EXPECT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
    setTailDeadlineForTest(10s);
    platform::clock::setSteadyNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
    if (HasFailure()) std::cerr << Captured::take();
  }

  StreamInfo stream(std::int64_t id, const std::string& name, std::int64_t status,
                    const std::string& key) {
    StreamInfo s;
    s.ID = id;
    s.Name = name;
    s.Status = status;
    s.StationURL = "rtmp://st/live/" + key + "-" + std::to_string(::getpid());
    streams.push_back(s);
    return s;
  }

  static void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  std::vector<std::string> filed(const std::string& station) {
    std::vector<std::string> out;
    if (auto m = monitorForTest(station))
      for (const auto& l : m->lines) out.push_back(l.line);
    return out;
  }

  testutil::TempDir tmp;
  fs::path dir = tmp.path();
  std::vector<StreamInfo> streams;
  std::atomic<long long> aheadSeconds{0};
};

TEST_F(FollowTest, RegistryFollowsPushedStreamsAndFilesTrimmedLines) {
  auto a = stream(1, "one", 1, "a");
  auto shared = a;
  shared.Name = "same station";
  auto off = stream(2, "off", 2, "off");
  auto idle = stream(3, "idle", 0, "idle");
  auto b = stream(4, "four", 3, "b");
  append(pushLogPath(a), "  first line \t\n   \n");
  append(pushLogPath(b), "");
  setStreamsForTest(std::vector<StreamInfo>{a, shared, off, idle, b});
  syncLogScanRoutine();
  EXPECT_THAT(Captured::take(), HasSubstr("syncLogScanRoutine() 总推流3个，被监测推流2个"));
  EXPECT_FALSE(monitorForTest(off.StationURL));
  ASSERT_TRUE(eventually([&] { return filed(a.StationURL).size() == 1; }));
  EXPECT_EQ(filed(a.StationURL)[0], "first line");
  EXPECT_EQ(monitorForTest(a.StationURL)->status, 3);

  std::string longLine(100 * 1024, 'f');
  std::string signedAddress =
      "Output #0, flv, to 'rtmp://st/live/a?sign=" + std::string(32, 'e') + "&t=1&sync_version=2':";
  append(pushLogPath(a), longLine + "\n" + signedAddress + "\n");
  ASSERT_TRUE(eventually([&] { return filed(a.StationURL).size() == 3; }));
  EXPECT_EQ(filed(a.StationURL)[1], longLine);
  EXPECT_EQ(filed(a.StationURL)[2], signedAddress);
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("[one] Output #0, flv, to 'rtmp://st/live/a?sign=&t=1"));
  EXPECT_THAT(out, Not(HasSubstr(std::string(32, 'e'))));

  // A later pass leaves existing monitors as they are: renamed on the
  // portal, the stream's push runs on into its old log.
  auto renamed = a;
  renamed.Name = "renamed";
  setStreamsForTest(std::vector<StreamInfo>{renamed, b});
  syncLogScanRoutine();
  EXPECT_EQ(monitorForTest(a.StationURL)->stream.Name, "one");
  EXPECT_EQ(monitorForTest(a.StationURL)->logPath, pushLogPath(a));

  // Dropped by the portal: the monitor ends after the silence.
  setStreamsForTest(std::vector<StreamInfo>{b});
  ASSERT_TRUE(eventually([&] { return !monitorForTest(a.StationURL); }));
  // The exit line follows the monitor's end: wait for it rather than race it.
  out.clear();
  eventually([&] {
    out += Captured::take();
    return out.find("scanStreamLog() 退出, StationURL=" + a.StationURL) != std::string::npos;
  });
  EXPECT_THAT(out, HasSubstr("tailWithTimeout() 推流已过期，退出监测, StationURL=" + a.StationURL));
  EXPECT_THAT(out, HasSubstr("scanStreamLog() 退出, StationURL=" + a.StationURL));
  EXPECT_TRUE(monitorForTest(b.StationURL));
}

TEST_F(FollowTest, AMissingLogEndsTheMonitorAndTheNextPassStartsAgain) {
  auto s = stream(5, "missing", 1, "missing");
  std::string path = pushLogPath(s);
  setStreamsForTest(std::vector<StreamInfo>{s});
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("tailWithTimeout() 日志文件不存在: " + path));
  EXPECT_THAT(out, HasSubstr("scanStreamLog() 监控错误=stat " + path +
                             ": no such file or directory, StationURL=" + s.StationURL));
  append(path, "now it exists\n");
  syncLogScanRoutine();
  EXPECT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
}

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "frame=" + std::to_string(i) + " fps=25 speed=1x\n";
  return text;
}

std::vector<std::string> numberedLines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("frame=" + std::to_string(i) + " fps=25 speed=1x");
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The follower loop's cases, all followed at once by the one loop: each
// log's lines must be filed once and in order, whatever is done to it.
TEST_F(FollowTest, EveryLogIsFollowedLikeTailF) {
  setTailDeadlineForTest(3s);
  std::string longLine(200 * 1024, 'L');
  struct Case {
    std::string name;
    std::string initial;     // the log when the follower starts
    std::size_t firstFiled;  // lines filed from it (at most its last ten)
    // Done to the log once those are filed; `filed(n)` waits for n lines.
    std::function<void(const std::string& path, const std::function<void(std::size_t)>& filed)> act;
    std::vector<std::string> want;  // every line filed, in order
  } cases[] = {
      {"append",
       "a\n  spaced \t\n   \n",
       2,
       [](const std::string& path, auto&) { append(path, "c\r\nd\n"); },
       {"a", "spaced", "c", "d"}},
      {"last ten lines first", numbered(0, 15), 10,
       [](const std::string& path, auto&) { append(path, "x\n"); },
       concat(numberedLines(5, 15), {"x"})},
      {"cut in place by another",
       "first line\nsecond line\nX\n",
       3,
       [](const std::string& path, auto&) {
         // Cut to nothing and written again from a line equal to the last
         // one read: read from its start, as tail -F reads it.
         fs::resize_file(path, 0);
         append(path, "A\nB\nX\nC\n");
       },
       {"first line", "second line", "X", "A", "B", "X", "C"}},
      {"cut and written again as far within one sweep",
       "first line\nsecond line\n",
       2,
       [](const std::string& path, auto& filed) {
         // No shrink to see: the same size, then more, in one step each,
         // the second once the first was read.
         std::ofstream(path, std::ios::trunc) << "third line\nfourth line\n";
         filed(4);
         std::ofstream(path, std::ios::trunc) << "fifth line\nsixth line\nseventh line\n";
       },
       {"first line", "second line", "third line", "fourth line", "fifth line", "sixth line",
        "seventh line"}},
      {"own trim, copied", numbered(0, 30), 10,
       [](const std::string& path, auto& filed) {
         append(path, numbered(30, 40));
         filed(20);
         auto size = static_cast<std::int64_t>(fs::file_size(path));
         ASSERT_EQ(trimLogFileShell(path, size, numbered(35, 40).size()), "");
         append(path, numbered(40, 42));
       },
       numberedLines(20, 42)},
      {"own trim, blocks removed", numbered(0, 3000), 10,
       [](const std::string& path, auto& filed) {
         append(path, numbered(3000, 3010));
         filed(20);
         auto size = static_cast<std::int64_t>(fs::file_size(path));
         ASSERT_EQ(trimLogFileShell(path, size, 20000), "");
         append(path, numbered(3010, 3012));
       },
       numberedLines(2990, 3012)},
      {"renamed and recreated",
       "old\n",
       1,
       [](const std::string& path, auto&) {
         fs::rename(path, path + ".1");
         append(path, "new\n");
       },
       {"old", "new"}},
      {"deleted, then back",
       "before\n",
       1,
       [](const std::string& path, auto&) {
         fs::remove(path);
         std::this_thread::sleep_for(400ms);  // the follower waits for it
         append(path, "after\n");
       },
       {"before", "after"}},
      {"a line longer than a read",
       "short\n",
       1,
       [&longLine](const std::string& path, auto&) {
         // Written in pieces, so reads see it unfinished.
         for (std::size_t at = 0; at < longLine.size(); at += 70 * 1024) {
           append(path, longLine.substr(at, 70 * 1024));
           std::this_thread::sleep_for(100ms);
         }
         append(path, "\nafter\n");
       },
       {"short", longLine, "after"}},
      {"a line without end",
       "short\n",
       1,
       [](const std::string& path, auto&) {
         // Kept up to 1 MiB, the rest dropped as it comes.
         for (int i = 0; i < 6; ++i) {
           append(path, std::string(300 * 1024, 'E'));
           std::this_thread::sleep_for(100ms);
         }
         append(path, "\nafter\n");
       },
       {"short", std::string(1 << 20, 'E'), "after"}},
  };
  std::vector<StreamInfo> list;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    list.push_back(stream(100 + i, "case" + std::to_string(i), 1, "case" + std::to_string(i)));
    append(pushLogPath(list.back()), cases[i].initial);
  }
  setStreamsForTest(list);
  syncLogScanRoutine();
  std::vector<std::thread> actors;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    actors.emplace_back([&, i] {
      const auto& c = cases[i];
      const std::string station = list[i].StationURL;
      auto filedAtLeast = [&](std::size_t n) {
        ASSERT_TRUE(eventually([&] { return filed(station).size() >= n; })) << c.name;
      };
      filedAtLeast(c.firstFiled);
      c.act(pushLogPath(list[i]), filedAtLeast);
      filedAtLeast(c.want.size());
    });
  }
  for (auto& t : actors) t.join();
  std::this_thread::sleep_for(800ms);  // a line filed twice would come meanwhile
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(filed(list[i].StationURL), cases[i].want) << cases[i].name;
}

TEST_F(FollowTest, ManyLogsAppendedAtOnce) {
  setTailDeadlineForTest(3s);
  std::vector<StreamInfo> list;
  for (int i = 0; i < 40; ++i) {
    list.push_back(stream(200 + i, "many" + std::to_string(i), 1, "many" + std::to_string(i)));
    append(pushLogPath(list.back()), "");
  }
  setStreamsForTest(list);
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(list.begin(), list.end(), [&](const StreamInfo& s) {
      return monitorForTest(s.StationURL).has_value();
    });
  }));
  // A monitor is listed before the loop opens its log, at its last ten
  // lines: a first line filed from every log shows each one open.
  for (const auto& s : list) append(pushLogPath(s), numbered(0, 1));
  for (const auto& s : list)
    ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; })) << s.Name;
  // Rounds of one line to every log, the logs' rounds interleaved.
  for (int round = 1; round < 50; ++round)
    for (const auto& s : list) append(pushLogPath(s), numbered(round, round + 1));
  for (const auto& s : list) {
    ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() >= 50; })) << s.Name;
  }
  std::this_thread::sleep_for(500ms);
  for (const auto& s : list) EXPECT_EQ(filed(s.StationURL), numberedLines(0, 50)) << s.Name;
}

TEST_F(FollowTest, AMonitorMovesToTheLogOfTheReplacedPush) {
  auto s = stream(8, "old name", 1, "moved");
  append(pushLogPath(s), "old line\n");
  setStreamsForTest(std::vector<StreamInfo>{s});
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
  // Renamed on the portal with a new version: the reconciliation starts the
  // new push into the log of the new name.
  auto renamed = s;
  renamed.Name = "new name";
  renamed.UpdateTime = 2;
  setStreamsForTest(std::vector<StreamInfo>{renamed});
  append(pushLogPath(renamed), "new line\n");
  notePushLog(renamed.StationURL, pushLogPath(renamed));
  ASSERT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
  EXPECT_EQ(filed(s.StationURL)[0], "new line");
  EXPECT_EQ(monitorForTest(s.StationURL)->logPath, pushLogPath(renamed));
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("tailWithTimeout() 推流日志已更换为" + pushLogPath(renamed)));
  EXPECT_THAT(out, Not(HasSubstr("kill")));
  EXPECT_THAT(out, Not(HasSubstr("监控错误")));
}

TEST_F(FollowTest, APushWritingADeletedLogIsRestarted) {
  // Monotonic time runs ahead at will; the wall clock is left alone.
  platform::clock::setSteadyNowForTest([this] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(aheadSeconds.load());
  });
  auto s = stream(9, "deleted", 1, "deleted");
  auto other = stream(10, "kept", 1, "kept");
  append(pushLogPath(other), "");
  // Stand-ins for the two pushes: their command lines hold the push address.
  platform::process::Child push, otherPush;
  ASSERT_EQ(push.start({"sh", "-c", "sleep 60", s.StationURL + "?sign=x&sync_version=1"}), "");
  ASSERT_EQ(otherPush.start({"sh", "-c", "sleep 60", other.StationURL + "?sign=x"}), "");
  setStreamsForTest(std::vector<StreamInfo>{s, other});
  syncLogScanRoutine();
  aheadSeconds = 29;
  syncLogScanRoutine();
  EXPECT_THAT(Captured::take(), Not(HasSubstr("停掉推流")));
  aheadSeconds = 30;
  syncLogScanRoutine();
  auto state = [](pid_t pid) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 'X' : stat[paren + 2];
  };
  EXPECT_TRUE(eventually([&] { return state(push.pid()) == 'Z'; }));
  EXPECT_NE(state(otherPush.pid()), 'Z');
  std::string out = Captured::take();
  EXPECT_THAT(out,
              HasSubstr("syncLogScanRoutine() 推流日志文件已丢失30秒, 停掉推流以便重新开启, log=" +
                        pushLogPath(s) + ", StationURL=" + s.StationURL));
  EXPECT_THAT(out, Not(HasSubstr("log=" + pushLogPath(other))));
}

}  // namespace
