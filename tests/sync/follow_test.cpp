// Monitors following real push logs with tail: the registry, filing, and
// every way a follower ends.

#include "sync/ffmpeg.hpp"
#include "sync/monitor.hpp"

#include "config/config.hpp"
#include "platform/process.hpp"
#include "test_util.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
  }
  void TearDown() override {
    // Every follower ends once its stream is no longer listed.
    setStreamsForTest(std::vector<StreamInfo>{});
    for (const auto& s : streams)
      EXPECT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
    setTailDeadlineForTest(10s);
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

  // A later pass leaves existing monitors as they are.
  auto renamed = a;
  renamed.Name = "renamed";
  setStreamsForTest(std::vector<StreamInfo>{renamed, b});
  syncLogScanRoutine();
  EXPECT_EQ(monitorForTest(a.StationURL)->stream.Name, "one");

  // Dropped by the portal: the monitor ends after the silence.
  setStreamsForTest(std::vector<StreamInfo>{b});
  ASSERT_TRUE(eventually([&] { return !monitorForTest(a.StationURL); }));
  out = Captured::take();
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

TEST_F(FollowTest, AFollowerKilledFromOutsideEndsTheMonitor) {
  auto s = stream(6, "killed", 1, "killed");
  std::string path = pushLogPath(s);
  append(path, "line\n");
  setStreamsForTest(std::vector<StreamInfo>{s});
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
  auto r = platform::process::run({"pkill", "-9", "-f", "^tail -F " + tool::escapeERE(path) + "$"});
  ASSERT_TRUE(r.ok()) << r.describe();
  ASSERT_TRUE(eventually([&] { return !monitorForTest(s.StationURL); }));
  EXPECT_THAT(Captured::take(), HasSubstr("scanStreamLog() 监控错误=tailWithTimeout() 读取失败: "
                                          "EOF, StationURL=" +
                                          s.StationURL));
}

TEST_F(FollowTest, TruncatedLogsAreFollowedOn) {
  auto s = stream(7, "trimmed", 1, "trimmed");
  std::string path = pushLogPath(s);
  append(path, "before\n");
  setStreamsForTest(std::vector<StreamInfo>{s});
  syncLogScanRoutine();
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 1; }));
  fs::resize_file(path, 0);
  append(path, "after\n");
  ASSERT_TRUE(eventually([&] { return filed(s.StationURL).size() == 2; }));
  EXPECT_EQ(filed(s.StationURL)[1], "after");
}

}  // namespace
