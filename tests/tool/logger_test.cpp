#include "tool/logger.hpp"

#include "platform/clock.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace tavro::tool;
using testutil::Captured;
namespace fs = std::filesystem;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Makes the writer forget the path and time of an earlier test, so that the first record
    // counts as a first one again.
    resetLogForTest();
    setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    platform::clock::setUnixNowForTest([this] { return now; });
  }
  void TearDown() override {
    resetLogForTest();
    setStdoutSinkForTest(nullptr);
    platform::clock::setUnixNowForTest(nullptr);
  }
  std::int64_t now = 1781827200;  // 2026-06-19 00:00:00 UTC

  // The writer's path in `dir`, with a file left there by a previous run.
  static std::string leftByPreviousRun(const testutil::TempDir& dir) {
    std::string path = dir / "logs/agent.log";
    fs::create_directories(dir / "logs");
    testutil::writeFile(path, "left by the previous run\n");
    return path;
  }
};

TEST_F(LoggerTest, LevelFiltersBothCopies) {
  struct Case {
    int level;
    bool info, error;
  };
  // Information needs level 2 or more and errors need level 1 or more; 0 and below silence both.
  for (Case c : {Case{3, true, true}, Case{2, true, true}, Case{1, false, true},
                 Case{0, false, false}, Case{-1, false, false}}) {
    ConfigLog("", c.level);  // records go to standard output too
    II("info {}", 1);
    EE("error {}", 2);
    std::string out = Captured::take();
    SCOPED_TRACE(c.level);
    // Each line that passes shows twice: plain, then as a record.
    EXPECT_EQ(out.find("INFO : info 1") != std::string::npos, c.info) << out;
    EXPECT_EQ(out.find("ERROR : error 2") != std::string::npos, c.error) << out;
    std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    // The bools add up as integers: level 1 lets one message through and gives 2 lines, level 3
    // gives 4.
    EXPECT_EQ(lines, 2u * (c.info + c.error)) << out;
  }
}

TEST_F(LoggerTest, PlainLineAndRecordPrefix) {
  ConfigLog("", 3);
  // Has to stay directly above the logging call, because the record carries that call's line
  // number.
  int line = __LINE__ + 1;
  EE("loadStreams() failed : {}", "boom");
  std::string out = Captured::take();
  std::string plain = "2026-06-19 00:00:00 ERROR : loadStreams() failed : boom\n";
  // The record wraps the whole plain line, so the time appears twice, first with slashes and then
  // with dashes. The source file is given without its folder.
  std::string record = "2026/06/19 00:00:00 logger_test.cpp:" + std::to_string(line) + ": " + plain;
  EXPECT_EQ(out, plain + record);
}

TEST_F(LoggerTest, MessageEndingInNewlineGetsNoSecondOne) {
  ConfigLog("", 3);
  writeRecord("already ended\n");
  EXPECT_THAT(Captured::take(), ::testing::EndsWith("already ended\n"));
}

// Walks the clock through three rotations. The archive name carries the minute of the rotation, so
// the steps of 3600, 1 and 3601 seconds lead to 0000, 0100 and 0200.
TEST_F(LoggerTest, RotatesOnFirstRecordAndAfterMoreThanAnHour) {
  testutil::TempDir dir;
  std::string path = leftByPreviousRun(dir);
  ConfigLog(path, 3);

  II("first");
  waitArchivesForTest();
  EXPECT_EQ(logTimeForTest(), now);
  // The old file was renamed with the time, packed, and the copy removed.
  std::string rotated = path + "_20260619_0000";
  EXPECT_TRUE(fs::exists(rotated + ".tar.gz"));
  EXPECT_FALSE(fs::exists(rotated));
  EXPECT_THAT(testutil::readFile(path), ::testing::HasSubstr("INFO : first"));

  now += 3600;  // exactly one hour: same file
  II("second");
  // The stored time is when the current file was begun, so it stays an hour behind as long as no
  // rotation happens.
  EXPECT_EQ(logTimeForTest(), now - 3600);
  EXPECT_THAT(testutil::readFile(path), ::testing::HasSubstr("INFO : second"));

  now += 1;  // one second later: a new file
  II("third");
  waitArchivesForTest();
  EXPECT_EQ(logTimeForTest(), now);
  EXPECT_THAT(testutil::readFile(path), ::testing::Not(::testing::HasSubstr("first")));
  EXPECT_THAT(testutil::readFile(path), ::testing::HasSubstr("INFO : third"));
  EXPECT_TRUE(fs::exists(path + "_20260619_0100.tar.gz"));

  // A minute named twice (the repeated hour when summer time ends): the
  // earlier archive stays, the new one gets a suffix.
  testutil::writeFile(path + "_20260619_0200.tar.gz", "earlier hour");
  now += 3601;
  II("fourth");
  waitArchivesForTest();
  EXPECT_EQ(testutil::readFile(path + "_20260619_0200.tar.gz"), "earlier hour");
  EXPECT_TRUE(fs::exists(path + "_20260619_0200_1.tar.gz"));
}

// A level lowered while other tasks log holds for every line queued after
// the change's own line.
TEST_F(LoggerTest, ALoweredLevelHoldsFromTheLineThatSaysSo) {
  ConfigLog("", 2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t)
    tasks.emplace_back([&] {
      while (!stop) II("task line");
    });
  // The tasks are under way once one of their lines came.
  EXPECT_TRUE(testutil::eventually(
      [] {
        std::lock_guard lock(Captured::mu());
        return Captured::text().find("task line") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1)));
  SetLevel(1);
  logLineAnyLevel(Severity::Info, "level now 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& t : tasks) t.join();
  std::string out = Captured::take();
  auto at = out.find("INFO : level now 1\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.rfind("task line", at), std::string::npos) << "the tasks never logged";
  EXPECT_EQ(out.find("task line", at), std::string::npos);
}

// Standard output that takes nothing (a pipe nobody reads): the callers go
// on, the lines that find no room are dropped and counted, and once the
// output moves again one line tells how many; the lines that were kept
// come whole and in order.
TEST(LogQueue, AFullQueueDropsAndCountsAndNeverHoldsTheCaller) {
  resetLogForTest();
  setStdoutSinkForTest(nullptr);
  ConfigLog("", 2);  // records go to standard output too
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(p[1]);

  constexpr int kLines = 20000;
  std::uint64_t droppedBefore = droppedLines();
  auto callers = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) II("line {}", i);
  });
  bool returned = callers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::uint64_t dropped = droppedLines() - droppedBefore;

  // Read it all: the writer catches up, tells of the loss, and then writes
  // the line that marks the end.
  std::string out;
  auto reader = std::async(std::launch::async, [&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("INFO : the end\n") != std::string::npos) return;
    }
  });
  EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  II("the end");  // room again
  bool ended = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(p[0]);
  ASSERT_TRUE(returned) << "a caller waited for the output";
  ASSERT_TRUE(ended);
  ASSERT_GT(dropped, 0u);

  // The plain copies of the kept lines come whole and in order; the lines
  // that tell of the loss account for every missing one.
  std::istringstream lines(out);
  int kept = 0, last = -1;
  std::uint64_t told = 0;
  const std::string tell = " ERROR : logWriter() ";
  for (std::string l; std::getline(lines, l);) {
    if (l.size() > 19 && l.compare(19, tell.size(), tell) == 0) {
      EXPECT_THAT(l, ::testing::EndsWith(
                         " lines dropped: standard output or the log file did not keep up"));
      told += std::stoull(l.substr(19 + tell.size()));
      continue;
    }
    if (l.size() <= 19 || l.compare(19, 13, " INFO : line ") != 0) continue;  // records
    int n = std::stoi(l.substr(32));
    ASSERT_EQ(l.substr(32), std::to_string(n)) << "not whole: " << l;
    ASSERT_GT(n, last) << "out of order";
    last = n;
    ++kept;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(kLines - kept), dropped);
  EXPECT_EQ(told, dropped);
  resetLogForTest();
}

TEST_F(LoggerTest, CreatesTheFolderOfThePath) {
  testutil::TempDir dir;
  ConfigLog(dir / "a/b/logs/agent.log", 3);
  II("hello");
  EXPECT_TRUE(fs::is_regular_file(dir / "a/b/logs/agent.log"));
}

TEST_F(LoggerTest, APathThatIsNotARegularFileIsWrittenThroughNotMoved) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "target", "");
  fs::create_symlink(dir / "target", dir / "agent.log");
  // Renaming would move the link away and leave the target unwritten, so rotation has to skip a
  // path that is a link.
  ConfigLog(dir / "agent.log", 3);
  II("through the link");
  waitArchivesForTest();
  EXPECT_TRUE(fs::is_symlink(dir / "agent.log"));
  EXPECT_NE(testutil::readFile(dir / "target").find("through the link"), std::string::npos);
}

TEST_F(LoggerTest, SweepsFilesThreeDaysOldAtRotation) {
  testutil::TempDir dir;
  std::string path = dir / "logs/agent.log";
  fs::create_directories(dir / "logs/sub");
  testutil::writeFile(path, "old run\n");
  testutil::writeFile(dir / "logs/sub/old.log", "x");
  testutil::writeFile(dir / "logs/recent.log", "x");
  // One hour past the three-day limit. The file sits in a subfolder, so the sweep must descend,
  // while recent.log keeps the time it was just written.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 3 + 1);
  fs::last_write_time(dir / "logs/sub/old.log", old);
  ConfigLog(path, 3);
  II("rotate");
  waitArchivesForTest();
  EXPECT_FALSE(fs::exists(dir / "logs/sub/old.log"));
  EXPECT_TRUE(fs::exists(dir / "logs/recent.log"));
}

TEST(TimeTexts, HHMMSSS) {
  struct Case {
    std::int64_t secs;
    const char* want;
  };
  // Hours are not wrapped at 24. Division truncates toward zero, so each part of a negative value
  // carries its own sign: -61 gives 0 hours, -1 minute and -1 second. 3725 is 3600 + 2 * 60 + 5.
  for (Case c :
       {Case{0, "0:00:00"}, Case{59, "0:00:59"}, Case{3600, "1:00:00"}, Case{3725, "1:02:05"},
        Case{25 * 3600, "25:00:00"}, Case{-61, "0:-01:-01"}, Case{-3600, "-1:00:00"}}) {
    EXPECT_EQ(HHMMSSS(c.secs), c.want) << c.secs;
  }
}

TEST(TimeTexts, CurIsLocalDateAndTime) {
  std::string cur = Cur();
  ASSERT_EQ(cur.size(), 19u) << cur;
  for (std::size_t i = 0; i < cur.size(); ++i) {
    // Builds the expected pattern by position; '0' stands for any digit, the other characters for
    // themselves.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(cur[i]))) << cur;
    else
      EXPECT_EQ(cur[i], want) << cur;
  }
}

}  // namespace
