// A reconciliation pass whose process listing fails must leave everything
// as it is: no kill, no start.

#include "sync/ffmpeg.hpp"
#include "sync/sync.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tavro::sync {
namespace {

namespace fs = std::filesystem;

std::string& captured() {
  static std::string s;
  return s;
}

TEST(SyncStream, AFailedListingEndsThePassWithoutStartingAnything) {
  StreamInfo s;
  s.Status = 1;
  s.UpdateTime = 3;
  s.StationURL = "rtmp://127.0.0.1:9/live/never";
  s.Source = "rtmp://127.0.0.1:9/live/in";
  setStreamsForTest(std::vector<StreamInfo>{s});

  captured().clear();
  tool::SetLevel(2);
  tool::setStdoutSinkForTest([](std::string_view line) { captured() += line; });
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::path empty = fs::temp_directory_path() / ("tavro-nops-pass-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  syncStream();
  ::setenv("PATH", savedPath.c_str(), 1);
  tool::setStdoutSinkForTest(nullptr);
  fs::remove_all(empty);
  setStreamsForTest(std::vector<StreamInfo>{});

  // The failure alone: neither "will run", nor a kill, nor a count line.
  EXPECT_THAT(captured(), ::testing::StartsWith("命令执行错误: "));
  EXPECT_EQ(std::count(captured().begin(), captured().end(), '\n'), 1) << captured();
}

}  // namespace
}  // namespace tavro::sync
