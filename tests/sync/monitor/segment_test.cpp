// The segment rule over a real folder of .tsinfo files.

#include "sync/monitor/health.hpp"
#include "sync/monitor/monitor.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "test_util.hpp"
#include "tool/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace tavro;
using namespace tavro::sync;
using ::testing::HasSubstr;
using testutil::Captured;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1700000000;

std::string tsinfo(std::int64_t start, const std::string& extinf) {
  // `extinf` goes in unquoted, so the caller decides how the number is written, such as 25 or
  // 19.999.
  return R"({"#EXT-START-TIME":)" + std::to_string(start) + R"(,"#EXTINF":)" + extinf + "}";
}

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::setUnixNowForTest([] { return kNow; });
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    Captured::take();
    config::GConfig = config::configure{};
    config::GConfig.SegmentPath = tmp.path();
    fs::create_directories(live);
  }
  void TearDown() override {
    platform::clock::setUnixNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
  }
  testutil::TempDir tmp;
  // Must stay declared after `tmp`, since members are initialised in the order of their
  // declaration and this one reads its path.
  fs::path live = fs::path(tmp.path()) / "live";
};

TEST_F(SegmentTest, ListsDepthFirstInByteOrderWithoutFollowingLinks) {
  // Only names ending in .tsinfo count: the bare ".tsinfo" is listed and "x.tsinfo.bak" is not.
  for (const char* name : {"b.tsinfo", "a.tsinfo", ".tsinfo", "B.tsinfo", "x.tsinfo.bak"})
    testutil::writeFile(live / name, "{}");
  fs::create_directories(live / "sub" / "deeper");
  testutil::writeFile(live / "sub" / "c.tsinfo", "{}");
  testutil::writeFile(live / "sub" / "deeper" / "d.tsinfo", "{}");
  // A folder with a matching name must not be listed as a file.
  fs::create_directories(live / "dir.tsinfo");
  // This link points back at the folder that holds it, so following it would walk in circles. The
  // link to a file below is listed like a file.
  fs::create_directory_symlink(live, live / "loop");
  fs::create_symlink(live / "a.tsinfo", live / "link.tsinfo");
  auto [files, err] = GetTsinfoFiles(live);
  EXPECT_EQ(err, "");
  std::string base = live.string() + "/";
  // Byte order puts '.' before 'B' and capitals before small letters. A subfolder's files come
  // where its name falls in that order.
  EXPECT_EQ(files, (std::vector<std::string>{base + ".tsinfo", base + "B.tsinfo", base + "a.tsinfo",
                                             base + "b.tsinfo", base + "link.tsinfo",
                                             base + "sub/c.tsinfo", base + "sub/deeper/d.tsinfo"}));
  auto missing = GetTsinfoFiles(live / "none");
  EXPECT_TRUE(missing.first.empty());
  EXPECT_THAT(missing.second, HasSubstr("no such file or directory"));
}

TEST_F(SegmentTest, ReadsOnlyWellFormedDescriptions) {
  // Keys match without regard to case, unknown ones are ignored and missing ones read as 0. A
  // start time must be a whole number, and text after the object spoils the file.
  struct Case {
    const char* content;
    bool ok;
    std::int64_t start;
    float extinf;
  } cases[] = {
      {R"({"#EXT-START-TIME":100,"#EXTINF":25.6,"other":"x"})", true, 100, 25.6f},
      {R"({"#ext-start-time":7,"#extinf":2})", true, 7, 2.0f},
      {R"({"#EXTINF":"25.6"})", false, 0, 0},
      {R"({"#EXT-START-TIME":1.5})", false, 0, 0},
      {R"({"#EXT-START-TIME":"100"})", false, 0, 0},
      {R"([1,2])", false, 0, 0},
      {"not json", false, 0, 0},
      {R"({"#EXTINF":1} trailing)", false, 0, 0},
      {R"({})", true, 0, 0},
  };
  for (const auto& c : cases) {
    testutil::writeFile(live / "x.tsinfo", c.content);
    auto r = parseTsinfoFile(live / "x.tsinfo");
    EXPECT_EQ(r.error.empty(), c.ok) << c.content << " " << r.error;
    if (!c.ok) {
      EXPECT_THAT(r.error, HasSubstr("解析 JSON 失败: ")) << c.content;
    }
    // The refused rows expect zeros, so nothing of a bad file reaches the caller.
    EXPECT_EQ(r.value.ExtStartTime, c.start) << c.content;
    EXPECT_EQ(r.value.Extinf, c.extinf) << c.content;
  }
  EXPECT_THAT(parseTsinfoFile(live / "none.tsinfo").error, HasSubstr("读取文件失败: "));
  // A FIFO is refused at once instead of holding the check pass.
  ASSERT_EQ(::mkfifo((live / "pipe.tsinfo").c_str(), 0600), 0);
  EXPECT_THAT(parseTsinfoFile(live / "pipe.tsinfo").error, HasSubstr("读取文件失败: "));
}

TEST_F(SegmentTest, OverLongRecentSegmentsFail) {
  // The second-to-last part of the address, "live", names the folder under SegmentPath.
  const std::string station = "rtmp://h/live/stream";
  // A segment fails when it started less than 60 s ago and lasts 20 s or more. 59 s with 25 fails
  // and 60 s with 25 passes. A start 5 s in the future counts as recent.
  struct Case {
    std::int64_t age;
    const char* extinf;
    int code;
  } cases[] = {
      {59, "25", 2}, {60, "25", 1}, {0, "20.0", 2}, {0, "19.999", 1}, {-5, "30", 2},
  };
  for (const auto& c : cases) {
    // The folder is emptied for each row, so the verdict rests on a single segment.
    fs::remove_all(live);
    fs::create_directories(live);
    testutil::writeFile(live / "seg.tsinfo", tsinfo(kNow - c.age, c.extinf));
    EXPECT_EQ(checkEXTINFTooBig("a", station).code, c.code) << c.age << " " << c.extinf;
  }
  // The first over-long segment in listing order is reported; unreadable
  // files on the way are skipped.
  fs::remove_all(live);
  fs::create_directories(live / "b");
  testutil::writeFile(live / "a0.tsinfo", R"({"#EXTINF":"text"})");
  testutil::writeFile(live / "a1.tsinfo", tsinfo(kNow - 10, "4"));
  testutil::writeFile(live / "a2.tsinfo", tsinfo(kNow - 10, "25.6"));
  // Longer than the 25.6 s of a2 but later in the listing, so it must not be the one reported.
  testutil::writeFile(live / "b" / "c.tsinfo", tsinfo(kNow - 10, "40"));
  Captured::take();
  auto r = checkEXTINFTooBig("a", station);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.extinf, 25.6f);
  EXPECT_EQ(r.desc, "@@@@@@@@@@@@@@@@@@@@@ 推流名称[a]: 切片过大[25.600]秒");
  std::string out = Captured::take();
  EXPECT_THAT(out,
              HasSubstr("checkEXTINFTooBig() streamName=a, segmentPath=" + tmp.path() + "/live\n"));
  // Segments of normal length are logged on the way too, with three decimals.
  EXPECT_THAT(out, HasSubstr("@@@@@@@@@@@@@@@@@@@@@ 推流名称[a]: 切片[4.000]秒, segmentPath=" +
                             tmp.path() + "/live\n"));
}

TEST_F(SegmentTest, OffOrWithoutASegmentKey) {
  // A missing folder counts as a pass, because no segment there can be too long.
  EXPECT_EQ(checkEXTINFTooBig("a", "rtmp://h/other/s").code, 1);  // no such folder
  struct Case {
    const char* station;
    int code;
  } cases[] = {{"rtmp://h", -1}, {"rtmp://h/../s", -1}, {"a/b/c", -1}};
  for (const auto& c : cases) {
    Captured::take();
    EXPECT_EQ(checkEXTINFTooBig("a", c.station).code, c.code) << c.station;
    EXPECT_THAT(Captured::take(), HasSubstr(std::string("checkEXTINFTooBig() split stationURL=") +
                                            c.station + " is bad"));
  }
  config::GConfig.SegmentPath = "";
  Captured::take();
  // With the path cleared the rule gives 0, no verdict, and stays silent, while a bad address is
  // logged.
  EXPECT_EQ(checkEXTINFTooBig("a", "rtmp://h/live/stream").code, 0);
  EXPECT_EQ(Captured::take(), "");
}

}  // namespace
