// Monitors following real push logs: the registry, filing, trims, renames,
// deleted logs, and every way a follower ends.

#include "sync/ffmpeg.hpp"
#include "sync/monitor.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "sync/log.hpp"
#include "test_util.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// The followers poll every 250 ms; a loaded machine gets ten seconds.
template <class Pred>
bool eventually(Pred pred) {
  return testutil::eventually(pred, 10s, 20ms);
}

// Each test gets its own temporary program directory with a logs folder, and the followers read
// real files there. Streams made through stream() are remembered so that TearDown can wait until
// their monitors are gone.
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
    // With 300 ms of allowed silence a test can watch a monitor expire. TearDown puts back 10 s
    // because the setting outlives the fixture.
    setTailDeadlineForTest(300ms);
    resetMonitorsForTest();
  }
  void TearDown() override {
    // Every follower ends once its stream is no longer listed.
    setStreamsForTest(std::vector<StreamInfo>{});
    // This wait comes before the resets below, so no listed follower is still running when the
    // deadline, clock and sink change and the temporary directory goes away.
    for (const auto& s : streams)
      EXPECT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
    setTailDeadlineForTest(10s);
    // The deleted-log test installs a clock function that captures the fixture, so it has to be
    // dropped before the fixture is destroyed.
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
    // The process id keeps addresses apart between test runs on one machine. That matters because
    // a push is found for killing by the address in its command line.
    s.StationURL = "rtmp://st/live/" + key + "-" + std::to_string(::getpid());
    streams.push_back(s);
    return s;
  }

  // Opens, appends and closes on each call, creating the file if needed. Append mode writes at the
  // current end, so the text lands correctly even after a trim.
  static void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  // A missing monitor and a monitor without lines both give an empty result, so a wait on the size
  // covers the time before the first line as well.
  std::vector<std::string> filed(const std::string& station) {
    std::vector<std::string> out;
    if (auto m = monitorForTest(station))
      for (const auto& l : m->lines) out.push_back(l.line);
    return out;
  }

  testutil::TempDir tmp;
  // Initialised from tmp, which therefore has to stay declared above it.
  fs::path dir = tmp.path();
  std::vector<StreamInfo> streams;
  // Atomic because the clock function that reads it can be called from follower threads while the
  // test changes it.
  std::atomic<long long> aheadSeconds{0};
};

TEST_F(FollowTest, RegistryFollowsPushedStreamsAndFilesTrimmedLines) {
  // Streams with status 1 and 3 count as pushed, those with 2 and 0 do not. That makes three
  // pushed streams (a, shared, b), but a and shared have one station address, and monitors are
  // kept per address, so two are monitored.
  auto a = stream(1, "one", 1, "a");
  auto shared = a;
  shared.Name = "same station";
  auto off = stream(2, "off", 2, "off");
  auto idle = stream(3, "idle", 0, "idle");
  auto b = stream(4, "four", 3, "b");
  // The text holds two raw lines. The first is filed without its surrounding blanks, the second is
  // blank and is not filed, so one entry results.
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
  // The filed line keeps the full address, while the printed copy has its sign value emptied. Code
  // that shows filed lines elsewhere has to mask them itself.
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
  out = Captured::take();
  EXPECT_THAT(out, HasSubstr("tailWithTimeout() 推流已过期，退出监测, StationURL=" + a.StationURL));
  EXPECT_THAT(out, HasSubstr("scanStreamLog() 退出, StationURL=" + a.StationURL));
  // b has been just as silent with its empty log, yet it stays: silence ends a monitor only when
  // its stream is no longer listed.
  EXPECT_TRUE(monitorForTest(b.StationURL));
}

// A follower that finds no file logs the error and takes its monitor out of the table. Because the
// entry is gone, a later pass can create a fresh one.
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

TEST_F(FollowTest, ATrimFilesNoLineTwice) {
  auto s = stream(7, "trimmed", 1, "trimmed");
  std::string path = pushLogPath(s);
  auto numbered = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "frame=" + std::to_string(i) + " fps=25 speed=1x\n";
    return text;
  };
  append(path, numbered(0, 30));
  setStreamsForTest(std::vector<StreamInfo>{s});
  syncLogScanRoutine();
  // Like tail, a new follower starts with the last ten lines.
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 10; }));
  append(path, numbered(30, 40));
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 20; }));
  // The trim keeps the file's last part, in place, then the push goes on.
  auto size = static_cast<std::int64_t>(fs::file_size(path));
  ASSERT_EQ(trimLogFileShell(path, size, numbered(35, 40).size()), "");
  ASSERT_EQ(testutil::readFile(path), numbered(35, 40));
  append(path, numbered(40, 42));
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() >= 22; }));
  std::this_thread::sleep_for(600ms);  // a replay would come meanwhile
  auto lines = filed(s.StationURL);
  std::vector<std::string> want;
  for (int i = 20; i < 42; ++i) want.push_back("frame=" + std::to_string(i) + " fps=25 speed=1x");
  EXPECT_EQ(lines, want);

  // A log cut to nothing is followed on from its start.
  fs::resize_file(path, 0);
  // The file is now 6 bytes long, far short of the 175 already read, which tells the follower to
  // begin again at offset 0.
  append(path, "after\n");
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 23; }));
  EXPECT_EQ(filed(s.StationURL).back(), "after");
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
  // The new log is written before it is announced, since a follower started on a missing file
  // would end at once with an error.
  append(pushLogPath(renamed), "new line\n");
  notePushLog(renamed.StationURL, pushLogPath(renamed));
  // The old monitor must be gone before the next pass, because a pass leaves an existing monitor
  // and its path alone.
  ASSERT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
  EXPECT_EQ(filed(s.StationURL)[0], "new line");
  EXPECT_EQ(monitorForTest(s.StationURL)->logPath, pushLogPath(renamed));
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("tailWithTimeout() 推流日志已更换为" + pushLogPath(renamed)));
  // A replaced log is a normal end, so neither a kill nor a monitoring error may be reported.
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
  // With sh -c the argument after the script becomes $0. The address thus stands in the command
  // line without the script using it.
  ASSERT_EQ(push.start({"sh", "-c", "sleep 60", s.StationURL + "?sign=x&sync_version=1"}), "");
  ASSERT_EQ(otherPush.start({"sh", "-c", "sleep 60", other.StationURL + "?sign=x"}), "");
  setStreamsForTest(std::vector<StreamInfo>{s, other});
  // This pass first sees the log missing and starts the count. The passes at 29 and 30 s then lie
  // on either side of the limit.
  syncLogScanRoutine();
  aheadSeconds = 29;
  syncLogScanRoutine();
  EXPECT_THAT(Captured::take(), Not(HasSubstr("停掉推流")));
  aheadSeconds = 30;
  syncLogScanRoutine();
  // Reads the state letter after the last closing parenthesis, since the process name in
  // parentheses may contain some itself. In "12 (sh) S 1" that gives S; an unreadable or short
  // entry gives X.
  auto state = [](pid_t pid) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 'X' : stat[paren + 2];
  };
  // A killed child stays a zombie until its parent waits for it, so Z shows that the push has
  // ended.
  EXPECT_TRUE(eventually([&] { return state(push.pid()) == 'Z'; }));
  EXPECT_NE(state(otherPush.pid()), 'Z');
  std::string out = Captured::take();
  EXPECT_THAT(out,
              HasSubstr("syncLogScanRoutine() 推流日志文件已丢失30秒, 停掉推流以便重新开启, log=" +
                        pushLogPath(s) + ", StationURL=" + s.StationURL));
  EXPECT_THAT(out, Not(HasSubstr("log=" + pushLogPath(other))));
}

}  // namespace
