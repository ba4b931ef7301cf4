#include "sync/logs/logs.hpp"

#include "platform/clock.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

using namespace tavro::tool;
using testutil::Captured;
namespace fs = std::filesystem;

namespace {

class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    platform::clock::setUnixNowForTest([this] { return now; });
    setStdoutSinkForTest(&Captured::sink);
    Captured::take();
  }
  void TearDown() override {
    setStdoutSinkForTest(nullptr);
    platform::clock::setUnixNowForTest(nullptr);
  }
  // Creates the file (or directory, for a trailing "/") last modified `hours` ago.
  void make(const std::string& rel, double hours) {
    std::string path = dir / rel;
    if (path.back() == '/') {
      fs::create_directories(path);
      path.pop_back();
    } else {
      fs::create_directories(fs::path(path).parent_path());
      testutil::writeFile(path, "x");
    }
    auto ago = static_cast<std::int64_t>(hours * 3600);
    timespec times[2] = {{now - ago, 0}, {now - ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::int64_t now = 1781827200;  // 2026-06-19 00:00:00 UTC
  testutil::TempDir dir;
};

TEST_F(ExpiryTest, RemovesDayOldLogFilesAtAnyDepth) {
  make("a/deep/nested.log", 25);
  make("a/fresh.log", 1);
  make("old.log", 25);
  make("bad\nname.log", 25);  // named by an earlier version: escaped in the line
  make("new.log", 23);
  make("UPPER.LOG", 25);
  make("x.log.1", 25);
  make("dir.log/", 48);
  make(".log", 30);
  make("edge.log", 24);  // exactly at the cut-off: not earlier than it
  // Only regular files are removed: links, dangling or not, are left.
  fs::create_symlink("/nonexistent", dir / "link.log");
  make("link.log", 26);
  testutil::TempDir elsewhere;
  testutil::writeFile(elsewhere / "real.log", "x");
  fs::create_symlink(elsewhere / "real.log", dir / "to-real.log");
  make("to-real.log", 26);

  EXPECT_EQ(CleanExpiredLogFiles(dir.path() + "/"), "");
  std::string d = dir.path();
  auto removed = [&](const std::string& rel, const char* when) {
    return "CleanExpiredLogFiles() 已删除过期文件: " + d + "/" + rel + " (修改时间: " + when +
           ")\n";
  };
  EXPECT_EQ(Captured::take(), removed(".log", "2026-06-17 18:00:00") +
                                  removed("a/deep/nested.log", "2026-06-17 23:00:00") +
                                  removed("bad\\nname.log", "2026-06-17 23:00:00") +
                                  removed("old.log", "2026-06-17 23:00:00"));
  for (const char* kept : {"a/fresh.log", "new.log", "UPPER.LOG", "x.log.1", "dir.log", "edge.log"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
  EXPECT_TRUE(fs::is_symlink(dir / "to-real.log"));
  EXPECT_TRUE(fs::exists(elsewhere / "real.log"));
}

TEST_F(ExpiryTest, MissingDirectoryIsOneLine) {
  std::string missing = dir / "logs/";
  EXPECT_EQ(CleanExpiredLogFiles(missing), "");
  EXPECT_EQ(Captured::take(),
            "访问文件 " + missing + " 时出错: lstat " + missing + ": no such file or directory\n");
}

}  // namespace
