#include "sync/logs/logs.hpp"

#include "platform/clock.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

using namespace tavro;
using testutil::Captured;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = 52428800;
constexpr std::int64_t kTarget = 10485760;

// `n` bytes of numbered lines, the last one cut to fit.
std::string numberedLines(std::size_t n, std::size_t first = 0) {
  std::string s;
  for (std::size_t i = first; s.size() < n; ++i)
    s += "frame=" + std::to_string(i) + " fps=25 speed=1x\n";
  s.resize(n);
  return s;
}

// Whether `after` is what a trim to `target` leaves of `before`: at most the
// last `target` bytes, whole lines (a torn first line blanked), losing less
// than a file system block and a line.
::testing::AssertionResult keptTail(const std::string& after, const std::string& before,
                                    std::size_t target) {
  if (after.size() > target) return ::testing::AssertionFailure() << "kept " << after.size();
  if (after.size() + 4096 + 64 < std::min(target, before.size()))
    return ::testing::AssertionFailure() << "kept only " << after.size();
  std::size_t start = 0;
  if (!after.empty() && after[0] == ' ') {
    start = after.find('\n') + 1;
    if (after.find_first_not_of(' ') != start - 1)
      return ::testing::AssertionFailure() << "a torn line not blanked";
  }
  std::size_t at = before.size() - (after.size() - start);
  if (before.compare(at, std::string::npos, after, start) != 0)
    return ::testing::AssertionFailure() << "not the file's tail";
  if (at > 0 && before[at - 1] != '\n')
    return ::testing::AssertionFailure() << "starts inside a line";
  return ::testing::AssertionSuccess();
}

class TrimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    platform::clock::setUnixNowForTest([] { return 1781827200; });
    tool::resetLogForTest();
    tool::ConfigLog(agentLogs / "agent.log", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
  }
  void TearDown() override {
    tool::setStdoutSinkForTest(nullptr);
    tool::resetLogForTest();
    platform::clock::setUnixNowForTest(nullptr);
  }
  // The captured lines without their time heads.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = Captured::take();
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = text.find('\n', i);
      std::string line = text.substr(i, j - i);
      out.push_back(line.rfind("2026-06-19 00:00:00 ", 0) == 0 ? line.substr(20) : line);
      i = j == std::string::npos ? text.size() : j + 1;
    }
    return out;
  }
  testutil::TempDir agentLogs;
  testutil::TempDir dir;
};

TEST_F(TrimTest, BadArgumentsChangeNothing) {
  struct Case {
    std::string dir;
    std::int64_t max, target;
    std::string err;
  };
  const Case cases[] = {
      {"", kMax, kTarget, "日志目录不能为空"},
      {"", 0, 0, "日志目录不能为空"},
      {dir.path(), 0, kTarget, "最大大小必须大于0"},
      {dir.path(), -1, -1, "最大大小必须大于0"},
      {dir.path(), kMax, 0, "目标大小必须大于0"},
      {dir.path(), kMax, kMax, "目标大小(52428800)必须小于最大大小(52428800)"},
      {dir.path(), 10, 11, "目标大小(11)必须小于最大大小(10)"},
  };
  testutil::writeFile(dir / "a.log", std::string(20, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(sync::CleanupLogFiles(c.dir, c.max, c.target), c.err);
    EXPECT_EQ(Captured::take(), "");
  }
  EXPECT_EQ(fs::file_size(dir / "a.log"), 20u);
}

TEST_F(TrimTest, MissingOrEmptyDirectory) {
  EXPECT_EQ(sync::CleanupLogFiles(dir / "gone", kMax, kTarget), "");
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("INFO : CleanupLogFiles() 日志目录不存在: " + (dir / "gone")));

  testutil::writeFile(dir / "notes.txt", "x");
  testutil::writeFile(dir / "x.log.1", "x");
  EXPECT_EQ(sync::CleanupLogFiles(dir.path() + "/", kMax, kTarget), "");
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "INFO : CleanupLogFiles() 开始清理日志，目录: " + dir.path() + "/",
                           "INFO : 限制: 超过 50.00MB 的文件将缩减到 10.00MB",
                           "INFO : CleanupLogFiles() 没有找到日志文件"));

  // Brackets in the directory text are part of the pattern; an open one is
  // refused as malformed.
  fs::create_directories(dir / "a[b");
  EXPECT_EQ(sync::CleanupLogFiles(dir / "a[b", kMax, kTarget),
            "获取日志文件列表失败: syntax error in pattern");
}

TEST_F(TrimTest, TrimsWhatIsAboveTheLimitToItsLastBytes) {
  // Exactly at the limit: sparse, never read.
  {
    int fd = ::open((dir / "at-limit.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, kMax), 0);
    ::close(fd);
  }
  // Lines of one text, the last one cut to fit.
  std::string big;
  big.reserve(kMax + 32);
  while (big.size() <= static_cast<std::size_t>(kMax)) big += "frame=1 fps=25 speed=1x\n";
  big.resize(kMax + 1);
  testutil::writeFile(dir / "big.log", big);
  fs::create_directories(dir / "sub.log");
  fs::create_directories(dir / "sub");
  testutil::writeFile(dir / "sub/deep.log", std::string(100, 'd'));  // never trimmed
  testutil::writeFile(dir / ".hidden.log", "h");
  fs::create_symlink(dir / "missing", dir / "dangling.log");
  // Links to a large file elsewhere: a symbolic one and a second name. The
  // file is no push log and stays whole.
  std::string outside = agentLogs / "outside.bin";
  {
    int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, kMax + 4096), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ::close(fd);
  }
  fs::create_symlink(outside, dir / "link.log");
  fs::create_hard_link(outside, dir / "second-name.log");

  // The writer keeps its append descriptor: after the cut its output goes on
  // at the new end.
  int writer = ::open((dir / "big.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);

  EXPECT_EQ(sync::CleanupLogFiles(dir.path(), kMax, kTarget), "");
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "INFO : CleanupLogFiles() 开始清理日志，目录: " + dir.path(),
                           "INFO : 限制: 超过 50.00MB 的文件将缩减到 10.00MB",
                           "INFO : CleanupLogFiles() 跳过: .hidden.log (0.00MB) 小于限制",
                           "INFO : CleanupLogFiles() 跳过: at-limit.log (50.00MB) 小于限制",
                           "INFO : CleanupLogFiles() 处理: big.log (50.00MB)",
                           "INFO : CleanupLogFiles() 完成: big.log -> 10.00MB",
                           "INFO : CleanupLogFiles() 跳过非普通文件: dangling.log",
                           "INFO : CleanupLogFiles() 跳过非普通文件: link.log",
                           "INFO : CleanupLogFiles() 跳过非普通文件: second-name.log",
                           "INFO : CleanupLogFiles() 跳过非普通文件: sub.log",
                           "INFO : CleanupLogFiles() 清理完成: 处理了 7 个文件，裁剪了 1 "
                           "个，跳过了 6 个，失败了 0 个"));
  EXPECT_EQ(fs::file_size(outside), static_cast<std::uintmax_t>(kMax + 4096));
  char head[4] = {};
  int fd = ::open(outside.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, head, 4, 0), 4);
  ::close(fd);
  EXPECT_EQ(std::string(head, 4), "head");

  std::string after = testutil::readFile(dir / "big.log");
  EXPECT_TRUE(keptTail(after, big, kTarget));
  EXPECT_EQ(fs::file_size(dir / "at-limit.log"), static_cast<std::uintmax_t>(kMax));
  EXPECT_EQ(fs::file_size(dir / "sub/deep.log"), 100u);

  ASSERT_EQ(::write(writer, "tail", 4), 4);
  ::close(writer);
  EXPECT_EQ(fs::file_size(dir / "big.log"), after.size() + 4);
}

TEST_F(TrimTest, PathsAreNeverCommands) {
  std::string odd = dir / "it's a; touch pwned ;'x.log";
  std::string data = numberedLines(1000);
  testutil::writeFile(odd, data);
  EXPECT_EQ(sync::CleanupLogFiles(dir.path(), 500, 100), "");
  EXPECT_TRUE(keptTail(testutil::readFile(odd), data, 100));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  auto out = lines();
  EXPECT_THAT(out, ::testing::Contains("INFO : CleanupLogFiles() 完成: it's a; touch pwned ;'x.log "
                                       "-> 0.00MB"));
}

TEST_F(TrimTest, TrimOfOneFile) {
  std::string path = dir / "one.log";
  std::string data = numberedLines(5000);
  testutil::writeFile(path, data);
  // Bytes appended after the size was read are kept: the file as it is now
  // is cut to its last whole lines within the target.
  EXPECT_EQ(sync::trimLogFileShell(path, 4000, 1500), "");
  EXPECT_TRUE(keptTail(testutil::readFile(path), data, 1500));

  // Shrunk by someone else meanwhile: its present last bytes are kept.
  testutil::writeFile(path, "abcdef");
  EXPECT_EQ(sync::trimLogFileShell(path, 10, 4), "");
  EXPECT_EQ(testutil::readFile(path), "cdef");
  EXPECT_EQ(sync::trimLogFileShell(path, 10, 4), "");
  EXPECT_EQ(testutil::readFile(path), "cdef");

  EXPECT_EQ(sync::trimLogFileShell(dir / "none.log", 10, 4),
            "执行命令失败: open " + (dir / "none.log") + ": no such file or directory, 输出: ");
  // Handed a link, even one that appeared after the listing, it cuts nothing.
  fs::create_symlink(path, dir / "link.log");
  EXPECT_EQ(
      sync::trimLogFileShell(dir / "link.log", 4, 2),
      "执行命令失败: open " + (dir / "link.log") + ": too many levels of symbolic links, 输出: ");
  EXPECT_EQ(testutil::readFile(path), "cdef");
}

// A push writing fast while its log is trimmed: every line it wrote is in
// the file afterwards or was older than the kept part, and none is torn.
TEST_F(TrimTest, TrimUnderAWriterLosesNoLine) {
  std::string path = dir / "busy.log";
  std::string before = numberedLines(6 << 20);
  before.resize(before.rfind('\n') + 1);
  testutil::writeFile(path, before);
  std::size_t firstNew = std::count(before.begin(), before.end(), '\n');
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{firstNew};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    while (!stop) {
      std::string line = "frame=" + std::to_string(written.load()) + " fps=25 speed=1x\n";
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ++written;
    }
    ::close(fd);
  });
  while (written < firstNew + 1000) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    // A cut on a block boundary may leave less than the target: the writer
    // first grows the file past it again, as a log must be before a trim.
    ASSERT_TRUE(testutil::eventually([&] { return fs::file_size(path) > (1u << 20) + (64u << 10); },
                                     std::chrono::seconds(20)));
    auto size = static_cast<std::int64_t>(fs::file_size(path));
    EXPECT_EQ(sync::trimLogFileShell(path, size, 1 << 20), "");
  }
  stop = true;
  writer.join();
  std::string after = testutil::readFile(path);
  // Every line after the blanked or first one carries the next number. A
  // cut just before a line feed leaves an empty fragment: the file then
  // begins with the line feed alone.
  std::size_t pos = after[0] == ' ' || after[0] == '\n' ? after.find('\n') + 1 : 0;
  std::size_t expect = 0;
  bool first = true;
  int lines = 0;
  while (pos < after.size()) {
    std::size_t nl = after.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "a torn last line";
    std::string line = after.substr(pos, nl - pos);
    pos = nl + 1;
    ASSERT_EQ(line.rfind("frame=", 0), 0u) << line;
    std::size_t n = std::stoul(line.substr(6));
    if (!first) {
      ASSERT_EQ(n, expect) << "a line lost before " << line;
    }
    first = false;
    expect = n + 1;
    ++lines;
  }
  EXPECT_EQ(expect, written.load());
  EXPECT_GT(lines, 1000);
}

}  // namespace
