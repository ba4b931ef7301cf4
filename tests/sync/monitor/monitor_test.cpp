// The health rules, the check pass driven by a test clock, and the
// monitoring endpoints' exact replies.

#include "sync/monitor/monitor.hpp"
#include "sync/kills.hpp"
#include "sync/monitor/health.hpp"
#include "sync/monitor/table.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "sync/alert/publish.hpp"
#include "test_util.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"
#include "tool/tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using namespace tavro;
using namespace tavro::sync;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Captured;
namespace bhttp = platform::http::bhttp;

namespace {

// Test times are offsets from this second, which is 2023-11-14 22:13:20 UTC, so kNow - 10 matches
// the "22:13:10" used in the endpoint tests.
constexpr std::int64_t kNow = 1700000000;

// Lines received `age` seconds before kNow.
std::vector<lineInfo> linesOf(std::initializer_list<std::pair<std::int64_t, std::string>> entries) {
  std::vector<lineInfo> out;
  for (const auto& [age, text] : entries) out.push_back({kNow - age, text});
  return out;
}

// The default age of 1 s keeps the lines inside both the 20 s silence limit and the last minute
// that clearLines() keeps.
std::vector<lineInfo> repeated(int n, const std::string& text, std::int64_t age = 1) {
  std::vector<lineInfo> out;
  for (int i = 0; i < n; ++i) out.push_back({kNow - age, text});
  return out;
}

// Replaces the process-wide state the monitor works on: both clocks, the log output, the
// configuration, the monitor table and the stream list. A test puts monitors in with
// addMonitorForTest(), moves `now`, runs checkStream() and reads the result back with
// monitorForTest().
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = kNow;
    wallStep = 0;
    // Both clocks read `now`; the wall clock moves apart by `wallStep`.
    platform::clock::setUnixNowForTest([this] { return now + wallStep; });
    // The steady clock ignores `wallStep`, so a test can step the wall clock without any time
    // passing.
    platform::clock::setSteadyNowForTest(
        [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); });
    tool::resetLogForTest();
    tool::ConfigLog("", 2);
    tool::setStdoutSinkForTest(&Captured::sink);
    // Taking the text also empties the capture, so a test starts without the output of the one
    // before.
    Captured::take();
    config::GConfig = config::configure{};
    config::GConfig.Host = "node-1";
    initPublish();
    resetMonitorsForTest();
    setStreamsForTest(std::vector<StreamInfo>{});
  }
  // The clock functions hold `this`, and some tests install a push killer that refers to their
  // local variables. Both must be gone before the fixture is destroyed.
  void TearDown() override {
    resetMonitorsForTest();
    setPushKillerForTest({});
    platform::clock::setUnixNowForTest({});
    platform::clock::setSteadyNowForTest({});
    tool::setStdoutSinkForTest(nullptr);
  }

  // A monitor as the registry creates it at `created`.
  static streamMonitor created(const std::string& station, const std::string& name,
                               std::int64_t createdAt) {
    // The monitor starts without lines. Once its grace is over, a check pass therefore fails it by
    // the silence rule unless the test files some.
    streamMonitor m;
    m.stream.ID = 7;
    m.stream.Status = 1;
    m.stream.Name = name;
    m.stream.SID = "sid-" + name;
    m.stream.Source = "rtmp://src/live/" + name;
    m.stream.Host = "src-host";
    m.stream.StationURL = station;
    // The 30 s grace and the reported push duration both count from here. Tests pass kNow - 40 to
    // have a monitor judged by the first pass.
    m.startMonitorTime = createdAt;
    // 3 is the state before any verdict. In these tests a healthy judgement turns it into 1, and a
    // frame-rate, speed or silence fault into 4.
    m.status = 3;
    return m;
  }

  std::int64_t now = kNow;
  std::int64_t wallStep = 0;
};

// ---- values read from progress lines ----

// The text of a rule's log lines, one per line.
std::string textOf(const std::vector<logLine>& log) {
  std::string out;
  for (const auto& l : log) out += (l.error ? "ERROR " : "INFO ") + l.text + "\n";
  return out;
}

// The parsing is watched through checkFps(): thirty copies of one line are just enough for a
// verdict, and their average is the value read from that line. A fraction is cut off, so 7.5 gives
// 7.
TEST(ProgressValues, FrameRatesAsTheRuleReadsThem) {
  struct Case {
    const char* line;
    std::int64_t want;
    // An empty text means the value is readable and `want` applies. "fps= not found" only selects
    // a branch below, because the rule logs nothing for such a line.
    const char* error;
  } cases[] = {
      {"frame=  100 fps=25 q=-1.0 size=512kB", 25, ""},
      {"frame=  100 fps= 25 q=-1.0", 25, ""},
      {"fps=7.5 q=1", 7, ""},
      {"frame=1 fps=N/A q=0", 0, "no valid fps value found"},
      {"no rate here", 0, "fps= not found"},
      {"ends with fps=   ", 0, "no fps value after fps="},
      {"fps=99999999999999999999", 0,
       "failed to parse fps '99999999999999999999': strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"fps=30 then fps=10", 30, ""},
  };
  for (const auto& c : cases) {
    auto r = checkFps("a", std::vector<lineInfo>(30, lineInfo{kNow, c.line}));
    std::string error = c.error;
    if (error.empty()) {
      EXPECT_THAT(textOf(r.log), HasSubstr("平均帧率=" + std::to_string(c.want) + ",")) << c.line;
    } else if (error == "fps= not found") {
      // Lines without the key are passed over silently. With no values counted the rule gives 0,
      // meaning no verdict.
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.log.size(), 0u);
    } else {
      // Exactly one error for each of the thirty lines also shows that no average was logged after
      // them.
      ASSERT_EQ(r.log.size(), 30u) << c.line;
      EXPECT_EQ(r.log[0], (logLine{true, std::string("checkFps() 推流名称[a]: parse fps error=") +
                                             c.error + ", line=" + c.line}));
    }
  }
}

// The value's text runs up to the next 'x', wherever that is. In the "N/A elapsed=0:00:01 x" row
// the parser therefore gets everything before the x and refuses it, while 1e400 is refused because
// it exceeds the range of a double.
TEST(ProgressValues, SpeedsAsTheRuleReadsThem) {
  struct Case {
    const char* line;
    double want;
    const char* error;
  } cases[] = {
      {"size=1kB time=00:00:01 bitrate=1kbits/s speed=1.02x", 1.02, ""},
      {"speed= 0.5x", 0.5, ""},
      {"speed=1e-1x", 0.1, ""},
      {"bitrate=N/A speed=N/A", 0, "'x' not found after speed value"},
      {"speed=N/A elapsed=0:00:01 x", 0,
       "failed to parse speed 'N/A elapsed=0:00:01 ': strconv.ParseFloat: parsing \"N/A "
       "elapsed=0:00:01 \": invalid syntax"},
      {"speed=   ", 0, "no speed value after speed="},
      {"fps=25", 0, "speed= not found"},
      {"speed=1e400x", 0,
       "failed to parse speed '1e400': strconv.ParseFloat: parsing \"1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = checkSpeed("a", std::vector<lineInfo>(30, lineInfo{kNow, c.line}));
    std::string error = c.error;
    if (error.empty()) {
      // `want` is not compared with the average itself, only with the limit of 0.8: 1.02 must pass
      // with 1, while 0.5 and 0.1 must fail with 2.
      EXPECT_EQ(r.code, c.want < 0.8 ? 2 : 1) << c.line;
    } else if (error == "speed= not found") {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.log.size(), 0u);
    } else {
      ASSERT_EQ(r.log.size(), 30u) << c.line;
      EXPECT_EQ(r.log[0],
                (logLine{true, std::string("checkSpeed() 推流名称[a]: parse speed error=") +
                                   c.error + ", line=" + c.line}));
    }
  }
}

// ---- the rules ----

TEST(ExtractValues, ProgressFiguresKeepTheFraction) {
  // An empty optional stands for a figure that is missing or unreadable. "nan" and "inf" count as
  // unreadable too, although floating-point parsers commonly accept them.
  struct Case {
    const char* line;
    std::optional<double> fps;
    std::optional<double> speed;
  } cases[] = {
      {"frame=  100 fps=29.97 q=-1.0 size=512kB time=00:00:04 speed=1.02x", 29.97, 1.02},
      {"frame=1 fps= 25 q=0 speed= 0.5x", 25, 0.5},
      {"frame=1 fps=N/A q=0 speed=N/A", std::nullopt, std::nullopt},
      {"speed=nanx fps=.", std::nullopt, std::nullopt},
      {"speed=infx", std::nullopt, std::nullopt},
      {"Input #0, flv, from 'rtmp://src/live/a':", std::nullopt, std::nullopt},
      {"fps=12", 12, std::nullopt},
  };
  for (const auto& c : cases) {
    // Unlike the whole numbers checkFps() averages, progressOf() keeps 29.97 as it is.
    auto p = progressOf(c.line);
    EXPECT_EQ(p.fps, c.fps) << c.line;
    EXPECT_EQ(p.speed, c.speed) << c.line;
  }
}

TEST_F(MonitorTest, FilingKeepsTheNewestFiguresThroughFaults) {
  const std::string station = "rtmp://127.0.0.1:1/live/figures";
  auto m = created(station, "figures", kNow);
  addMonitorForTest(m);
  add2Lines("frame=1 fps=24 q=0 speed=0.98x", m.stream);
  // This line renews the frame rate but has no readable speed, so the speed of the line before
  // must stay. The next line carries neither figure and must change nothing.
  add2Lines("frame=2 fps=25.5 q=0 speed=N/A", m.stream);
  add2Lines("[flv @ 0x1] Failed to update header", m.stream);
  auto after = *monitorForTest(station);
  EXPECT_EQ(after.lastFps, 25.5);
  EXPECT_EQ(after.lastSpeed, 0.98);

  // 45 s is past the 30 s grace and leaves the newest line older than the 20 s the silence rule
  // allows, so the check pass below finds a fault.
  now = kNow + 45;
  auto figures = MonitorFigures();
  ASSERT_EQ(figures.size(), 1u);
  EXPECT_EQ(figures[0].StationURL, station);
  EXPECT_EQ(figures[0].Name, "figures");
  EXPECT_EQ(figures[0].status, 3);
  EXPECT_EQ(figures[0].pushDuration, 45);
  EXPECT_EQ(figures[0].fps, 25.5);
  EXPECT_EQ(figures[0].speed, 0.98);

  // A fault empties the lines, not what the log said last.
  checkStream();
  after = *monitorForTest(station);
  EXPECT_EQ(after.status, 4);
  EXPECT_EQ(after.lastFps, 25.5);
}

TEST_F(MonitorTest, FrameRateNeedsThirtyValuesAndAverageFifteen) {
  // 10 is far below the limit of 15, but 29 values are one short of a verdict, so the result is 0
  // and not 2.
  EXPECT_EQ(checkFps("a", repeated(29, "fps=10 speed=1x")).code, 0);
  // 30 values totalling 449: average 14.
  auto lines = repeated(29, "fps=15");
  // 29 * 15 + 14 = 449, and 449 / 30 is 14 in whole numbers, just below the limit.
  lines.push_back({kNow, "fps=14"});
  auto low = checkFps("a", lines);
  EXPECT_EQ(low.code, 2);
  EXPECT_EQ(low.desc, "推流名称[a]: 帧率异常，平均帧率=14, [total fps=449] / [count=30]");
  EXPECT_EQ(textOf(low.log), "ERROR " + low.desc + "\n");
  // 30 * 15 = 450 gives exactly 15, and the limit itself passes.
  lines.back().line = "fps=15";
  EXPECT_EQ(checkFps("a", lines).code, 1);
  EXPECT_THAT(
      textOf(checkFps("a", lines).log),
      HasSubstr("checkFps() 推流名称[a]: 帧率正常，平均帧率=15, [total fps=450] / [count=30]"));
  // Unreadable values are logged and skipped; huge ones never stop the rule.
  lines.push_back({kNow, "fps=N/A"});
  // The unreadable line must stay out of the count as well: 450 / 31 would be 14 and turn the pass
  // into a failure.
  EXPECT_EQ(checkFps("a", lines).code, 1);
  EXPECT_THAT(textOf(checkFps("a", lines).log),
              HasSubstr("ERROR checkFps() 推流名称[a]: parse fps error=no valid fps "
                        "value found, line=fps=N/A"));
  // The rules only return their lines.
  EXPECT_EQ(Captured::take(), "");
  // The sum of thirty such values does not fit into 64 bits. Only the fact that a verdict is
  // reached is checked, not which one.
  EXPECT_NE(checkFps("a", repeated(30, "fps=9223372036854775807")).code, 0);
}

TEST_F(MonitorTest, SpeedAverageOfExactlyPointEightPasses) {
  EXPECT_EQ(checkSpeed("a", repeated(29, "speed=0.1x")).code, 0);
  // Adding 0.8 thirty times gives 24.00000000000001 in doubles, as the logged total below shows,
  // and the average must still count as having reached 0.8.
  EXPECT_EQ(checkSpeed("a", repeated(30, "speed=0.8x")).code, 1);
  EXPECT_THAT(textOf(checkSpeed("a", repeated(30, "speed=0.8x")).log),
              HasSubstr("checkSpeed() 推流名称[a]: speed ok, avgSpeed=0.800000, "
                        "[total speed=24.00000000000001] / [count=30]"));
  // 0.75 and 22.5 are exact in binary, so the description shows them without rounding digits.
  auto slow = checkSpeed("a", repeated(30, "speed=0.75x"));
  EXPECT_EQ(slow.code, 2);
  EXPECT_EQ(slow.desc, "推流名称[a]: speed异常，平均值=0.75, [total speed=22.5] / [count=30]");
}

// The rule looks at two ages: that of the newest line and that of the newest line with progress
// figures. Either one over 20 s fails with its own message, and exactly 20 s passes. In the third
// case the newest line is 5 s old, but the newest useful one is 21 s old. Without any useful line
// its time is reported as 0.
TEST_F(MonitorTest, LogSilence) {
  struct Case {
    std::vector<lineInfo> lines;
    int code;
    const char* desc;
  } cases[] = {
      {{}, 2, "推流名称[a]: log timeout error for log is empty"},
      {linesOf({{21, "fps=25 speed=1x"}}), 2,
       "推流名称[a]: 推流日志超时，当前时间=1700000000, 上次接收时间=1699999979"},
      {linesOf({{21, "fps=25 speed=1x"}, {5, "some other line"}}), 2,
       "推流名称[a]: 推流有效日志超时，当前时间=1700000000, 上次接收有效日志时间=1699999979"},
      {linesOf({{5, "nothing useful"}}), 2,
       "推流名称[a]: 推流有效日志超时，当前时间=1700000000, 上次接收有效日志时间=0"},
      {linesOf({{20, "fps=25 speed=1x"}}), 1, ""},
  };
  for (const auto& c : cases) {
    // Both times are the same here, so the printed times match the ages.
    // WallClockStepsChangeNoVerdict covers clocks that differ.
    auto r = checkLogTimeout("a", c.lines, kNow, kNow);
    EXPECT_EQ(r.code, c.code) << c.desc;
    EXPECT_EQ(r.desc, c.desc);
  }
}

// The first argument of these rules is the time the frame rate last passed, with 0 for never. The
// last argument is the present time.
TEST_F(MonitorTest, ErrorLinesCountOnlyAfterTheFrameRateStoppedPassing) {
  auto dts = repeated(10, "[flv] Non-monotonous DTS in output stream 0:1");
  // Never passed the frame-rate rule: every line counts.
  auto r = checkNonMonotonousDTS(0, "a", dts, kNow);
  // Ten lines are exactly this rule's threshold, and the description quotes the count and one of
  // the lines.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.desc, "推流名称[a]: [count=10] for [flv] Non-monotonous DTS in output stream 0:1");
  // Passed within the last minute: nothing is counted.
  EXPECT_EQ(checkNonMonotonousDTS(kNow - 6, "a", dts, kNow).code, 1);
  // Passed 70 s ago: only lines filed after its 60 s mark count.
  auto mixed = repeated(9, "Non-monotonous DTS", 5);
  // The mark is kNow - 70 + 60 = kNow - 10. The nine lines at kNow - 5 lie after it and this one
  // at kNow - 15 before it, so nine count and the threshold of ten is missed.
  mixed.push_back({kNow - 15, "Non-monotonous DTS"});
  EXPECT_EQ(checkNonMonotonousDTS(kNow - 70, "a", mixed, kNow).code, 1);
  // With 0 the mark lies far in the past, so the same ten lines all count and the rule fails.
  EXPECT_EQ(checkNonMonotonousDTS(0, "a", mixed, kNow).code, 2);

  // An error line that echoes the push address keeps its signature out.
  auto echoed = checkErrorDuringDemuxingInputOutputError(
      0, "a",
      repeated(1,
               "rtmp://st/live/a?sign=0123abcd&t=1: Error during demuxing: "
               "Input/output error"),
      kNow);
  // Only the value of `sign` is removed. The key, the other parameter and the rest of the line
  // stay readable.
  EXPECT_EQ(echoed.desc,
            "推流名称[a]: [count=1] for rtmp://st/live/a?sign=&t=1: Error during "
            "demuxing: Input/output error");

  struct Case {
    // The error-line rules share one signature, so a function pointer lets a single loop test them
    // all.
    ruleResult (*rule)(std::int64_t, const std::string&, const std::vector<lineInfo>&,
                       std::int64_t);
    const char* text;
    int threshold;
  } cases[] = {
      {checkErrorWhileDecodingStream, "Error while decoding stream #0:0", 5},
      {checkErrorWhileDecodingStream, "error while decoding stream #0:1", 5},
      {checkDecodeSliceHeaderError, "[h264] decode_slice_header error", 5},
      {checkErrorDuringDemuxingInputOutputError, "Error during demuxing: Input/output error", 1},
      {checkNonMonotonousDTS, "Non-monotonous DTS", 10},
  };
  for (const auto& c : cases) {
    // One line fewer than the threshold must pass. For the threshold of 1 this is an empty list,
    // which also gives 1 and not "no verdict".
    EXPECT_EQ(c.rule(0, "a", repeated(c.threshold - 1, c.text), kNow).code, 1) << c.text;
    EXPECT_EQ(c.rule(0, "a", repeated(c.threshold, c.text), kNow).code, 2) << c.text;
  }
}

TEST_F(MonitorTest, OutsideTextCannotForgeLogLines) {
  StreamInfo s;
  // The name holds a real newline followed by text shaped like a log line of its own. Written out
  // raw, it would start a new line in the log.
  s.Name = "cam\n2026-01-01 00:00:00 INFO : syncLogScanRoutine() 总推流0个";
  s.StationURL = "rtmp://st/live/x\r";
  add2Lines("frame=1\x1b[31m", s);
  // A rule's line, written by the check pass: the silence rule fails.
  auto m = created(s.StationURL, s.Name, kNow - 40);
  addMonitorForTest(m);
  // One answer is returned for each station, in place of a search through real processes. An empty
  // answer means that the push was killed.
  setPushKillerForTest([](const std::vector<std::string>& stations) {
    return std::vector<std::string>(stations.size());
  });
  checkStream();
  std::string out = Captured::take();
  // The doubled backslashes expect a visible backslash followed by n or x1b, in place of the
  // control characters themselves.
  EXPECT_THAT(out, HasSubstr("INFO : [cam\\n2026-01-01 00:00:00 INFO : syncLogScanRoutine() "
                             "总推流0个] frame=1\\x1b[31m\n"));
  EXPECT_THAT(out, HasSubstr("推流名称[cam\\n2026-01-01"));
  EXPECT_THAT(out, Not(HasSubstr("\n2026-01-01 00:00:00 INFO : syncLogScanRoutine() 总推流0个")));
}

// A push log written at 50,000 lines a second for 25 s, filed as the
// follower loop files it (a batch a sweep): the monitor keeps its bound,
// the newest lines, and a judgement that sees them.
TEST_F(MonitorTest, AFloodedLogKeepsTheMonitorWithinItsBounds) {
  const std::string station = "rtmp://127.0.0.1:1/live/flood";
  addMonitorForTest(created(station, "flood", kNow));
  config::GConfig.MonitorMaxLines = 0;  // the defaults
  const lineBounds bounds = currentLineBounds();
  // Without settings the bounds are 20000 lines and 4 MiB, which is about 209 bytes a line. The
  // lines filed below are far shorter, so the line bound is the one they meet.
  EXPECT_EQ(bounds.lines, 20000u);
  EXPECT_EQ(bounds.bytes, 4u << 20);
  // The tally runs on across tests in the process, so only its growth from here on is compared.
  auto droppedBefore = tool::tally::total(tool::tally::Event::monitorLinesDropped);

  std::size_t filedCount = 0;
  std::string last;
  // Four sweeps a second for 25 s make 100 sweeps of 12500 lines, 1250000 in all.
  for (int sweep = 0; sweep < 25 * 4; ++sweep) {
    std::vector<filedLine> batch;
    for (int i = 0; i < 50000 / 4; ++i, ++filedCount) {
      // Mostly FFmpeg's chatter, now and then a progress or an error line.
      std::string line = filedCount % 100 == 0  ? "frame=1 fps=25 q=-1.0 speed=1.01x"
                         : filedCount % 50 == 0 ? "Non-monotonous DTS in output stream 0:1"
                                                : "[h264 @ 0x55] chatter " + std::to_string(i);
      // The entry holds a pointer to `station`, so that string must outlive the fileLines() call.
      // The whole-number division gives four sweeps the same second, running from kNow + 5 to kNow
      // + 29.
      batch.push_back({&station, line, kNow + 5 + sweep / 4, progressOf(line)});
      last = line;
    }
    fileLines(batch, bounds);
    auto m = monitorForTest(station);
    // The bounds must hold after each sweep, not just once the flood is over.
    ASSERT_LE(m->lines.size(), bounds.lines);
    ASSERT_LE(m->lineBytes, bounds.bytes);
  }
  auto m = *monitorForTest(station);
  EXPECT_EQ(m.lines.size(), bounds.lines);
  // The running byte total is kept apart from the lines, so it is compared with a fresh count. A
  // drift would make the byte bound drop too much or too little.
  EXPECT_EQ(m.lineBytes, lineBytesOf(m.lines));
  EXPECT_EQ(m.lines.back().line, last);
  // 1250000 filed less 20000 kept makes 1230000 lines counted as dropped.
  EXPECT_EQ(tool::tally::total(tool::tally::Event::monitorLinesDropped) - droppedBefore,
            filedCount - bounds.lines);

  // Judged on what is kept: healthy progress, fresh lines, and the 200
  // error lines among them still counted.
  auto v = judgeMonitor(m, kNow + 30, kNow + 30, {});
  EXPECT_EQ(v.alerts.size(), 1u) << textOf(v.log);
  // Each alert pairs a rule's number with its description; 7 is the rule for Non-monotonous DTS.
  // 20000 kept lines hold one such line in a hundred, hence the count of 200.
  EXPECT_EQ(v.alerts.at(0).first, 7);
  EXPECT_THAT(v.alerts.at(0).second, HasSubstr("[count=200]"));

  // Long lines meet the bytes' bound first; a setting replaces a default.
  config::GConfig.MonitorMaxLines = 2000;
  config::GConfig.MonitorMaxLineBytes = 1 << 20;
  const lineBounds small = currentLineBounds();
  std::vector<filedLine> more;
  // At 1024 bytes a line, 1 MiB is full after 1024 lines, well before the bound of 2000 lines.
  const std::string kb(1024, 'w');
  for (int i = 0; i < 3000; ++i) more.push_back({&station, kb, kNow + 31, {}});
  fileLines(more, small);
  m = *monitorForTest(station);
  EXPECT_EQ(m.lines.size(), 1024u);
  EXPECT_EQ(m.lineBytes, 1u << 20);
  // Now the line bound decides: 1500 new lines leave room for the newest 500 of the long ones,
  // which makes 500 * 1024 + 1500 = 513500 bytes.
  more.assign(1500, {&station, "x", kNow + 31, {}});
  fileLines(more, small);
  m = *monitorForTest(station);
  EXPECT_EQ(m.lines.size(), 2000u);
  EXPECT_EQ(m.lineBytes, 500u * 1024 + 1500);

  // Bounds too small for the rules to judge on are refused with the file.
  struct Case {
    std::int64_t lines, bytes;
    bool ok;
  };
  // 0 asks for the default and is accepted. Otherwise 100 lines and 1 MiB are the smallest values
  // allowed: 99 lines, one byte less than 1 MiB, or a negative count is refused.
  for (auto c : {Case{0, 0, true}, Case{100, 1 << 20, true}, Case{99, 0, false},
                 Case{0, (1 << 20) - 1, false}, Case{-1, 0, false}}) {
    config::configure conf;
    conf.MonitorMaxLines = c.lines;
    conf.MonitorMaxLineBytes = c.bytes;
    EXPECT_EQ(config::checkMonitorBounds(conf).empty(), c.ok) << c.lines << " " << c.bytes;
  }
}

TEST(ClearLines, KeepsTheLastMinute) {
  // A line exactly 60 s old stays and one of 61 s goes. The rest keep their order.
  auto kept = clearLines(linesOf({{61, "old"}, {60, "edge"}, {1, "new"}}), kNow);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].line, "edge");
  EXPECT_EQ(kept[1].line, "new");
}

// ---- the check pass ----

platform::http::Response call(platform::http::Handler h, bhttp::verb method,
                              const std::string& target) {
  // Boost.Beast writes HTTP/1.1 as 11. The handler is called directly, without a server or a
  // connection.
  platform::http::Request req{method, target, 11};
  platform::http::Response res{bhttp::status::ok, 11};
  h(req, res);
  return res;
}

std::vector<lineInfo> healthyLines(std::int64_t at, int n = 30) {
  std::vector<lineInfo> out;
  for (int i = 0; i < n; ++i) out.push_back({at, "frame=1 fps=25 q=-1.0 size=1kB speed=1.01x"});
  return out;
}

TEST_F(MonitorTest, JudgesAfterTheGraceAndAtMostEverySixSeconds) {
  const std::string station = "rtmp://127.0.0.1:1/live/judge-" + std::to_string(::getpid());
  auto m = created(station, "judged", kNow);
  addMonitorForTest(m);
  auto feed = [&] {
    // Works on a copy and puts it back under the same station, replacing the stored lines and
    // leaving the monitor's other fields as the pass left them.
    auto cur = *monitorForTest(station);
    cur.lines = healthyLines(now);
    addMonitorForTest(cur);
  };
  // One second short of the 30 s grace. The monitor has healthy lines, so only the grace can keep
  // it from being judged.
  now = kNow + 29;
  feed();
  checkStream();
  EXPECT_EQ(monitorForTest(station)->lastCheckTime, 0);
  now = kNow + 30;
  checkStream();
  auto judged = *monitorForTest(station);
  EXPECT_EQ(judged.lastCheckTime, kNow + 30);
  EXPECT_EQ(judged.status, 1);
  // A passing frame rate stores the time of the pass, from which the error-line rules then take
  // their mark.
  EXPECT_EQ(judged.streamingTime, kNow + 30);
  // These are 1 s and 5 s after the last judgement. The next one is due at 6 s, which is kNow +
  // 36.
  for (std::int64_t t : {31, 35}) {
    now = kNow + t;
    checkStream();
    EXPECT_EQ(monitorForTest(station)->lastCheckTime, kNow + 30) << t;
  }
  now = kNow + 36;
  feed();
  checkStream();
  EXPECT_EQ(monitorForTest(station)->lastCheckTime, kNow + 36);
  // Lines of the last minute only are kept after a pass without a fault.
  auto cur = *monitorForTest(station);
  // Goes to the front because lines are stored oldest first. It is 106 s old by the time of the
  // next pass.
  cur.lines.insert(cur.lines.begin(), lineInfo{now - 100, "stale fps=25 speed=1x"});
  addMonitorForTest(cur);
  // Six seconds after the last judgement again; without one the old line would not be cleared.
  now = kNow + 42;
  checkStream();
  EXPECT_EQ(monitorForTest(station)->lines.size(), 30u);
}

TEST_F(MonitorTest, TooFewValuesLeaveTheStateAsItIs) {
  const std::string station = "rtmp://127.0.0.1:1/live/few-" + std::to_string(::getpid());
  // Created exactly 30 s ago, so the grace is over and the missing verdict comes from the 29
  // values alone.
  auto m = created(station, "few", kNow - 30);
  m.lines = healthyLines(kNow, 29);
  addMonitorForTest(m);
  checkStream();
  auto after = *monitorForTest(station);
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.streamingTime, 0);
  EXPECT_EQ(after.errCount, 0);
}

TEST_F(MonitorTest, AFaultIsRecordedKilledAndAlertedOncePerFailingRule) {
  tool::tally::resetForTest();
  // No push killer is installed in this test, so the fault searches the real process table. The
  // process id in the address keeps it from matching an unrelated push.
  const std::string station = "rtmp://127.0.0.1:1/live/fault-" + std::to_string(::getpid());
  auto m = created(station, "slow", kNow - 40);
  // 5 is below 15 and 0.5 below 0.8, so two rules fail in one pass. They share a single fault
  // entry.
  m.lines = repeated(30, "frame=1 fps=5 q=-1.0 speed=0.5x", 0);
  addMonitorForTest(m);
  checkStream();
  auto after = *monitorForTest(station);
  EXPECT_EQ(after.status, 4);
  EXPECT_TRUE(after.lines.empty());
  // The monitor starts over: the grace counts again from the fault, and the emptied lines cannot
  // fail it a second time.
  EXPECT_EQ(after.startMonitorTime, kNow);
  EXPECT_EQ(after.lastCheckTime, 0);
  EXPECT_EQ(after.streamingTime, 0);
  EXPECT_EQ(after.errCount, 1);
  ASSERT_EQ(after.errInfos.size(), 1u);
  // One entry names both failed rules, joined by a space.
  EXPECT_EQ(after.errInfos[0].ErrorCode, "ffmpeg 帧率异常 ffmpeg speed异常");
  // Despite its name the field holds seconds.
  EXPECT_EQ(after.errInfos[0].ErrorTimeMs, kNow);
  EXPECT_EQ(after.errInfos[0].ErrorTime, tool::Cur());
  std::string out = Captured::take();
  EXPECT_THAT(out, HasSubstr("checkStream() kill error, streamName=slow, StationURL=" + station +
                             ", err=no process found containing: " + station));
  // Both failing rules are counted; no push was there to be killed.
  for (int rule = 1; rule <= tool::tally::kRules; ++rule) {
    // Numbers 1 and 2 are the two rules failing here. Failures are counted even though nothing was
    // killed, while the kill count stays at 0 because the search found no process.
    EXPECT_EQ(tool::tally::ruleFailures(rule), rule <= 2 ? 1u : 0u) << rule;
    EXPECT_EQ(tool::tally::pushesKilledByRule(rule), 0u) << rule;
  }
  // Judged again only after a new grace.
  now = kNow + 29;
  checkStream();
  EXPECT_EQ(monitorForTest(station)->lastCheckTime, 0);
}

TEST_F(MonitorTest, AFaultOfTheErrorLinesAloneEndsHealthy) {
  const std::string station = "rtmp://127.0.0.1:1/live/dts-" + std::to_string(::getpid());
  auto m = created(station, "dts", kNow - 40);
  m.lines = healthyLines(kNow);
  // Ten lines reach the threshold, next to thirty healthy progress lines that let the frame-rate
  // and speed rules pass.
  for (int i = 0; i < 10; ++i) m.lines.push_back({kNow, "Non-monotonous DTS in output stream"});
  addMonitorForTest(m);
  checkStream();
  auto after = *monitorForTest(station);
  // A fault by error lines alone is recorded and empties the lines, but the state becomes 1 and
  // not 4. The frame rate passed in this same pass, yet the error lines still counted, so they are
  // judged on the time stored before it.
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.errInfos.at(0).ErrorCode, " 发生:Non-monotonous DTS");
  EXPECT_EQ(after.streamingTime, kNow);
  EXPECT_TRUE(after.lines.empty());
}

TEST_F(MonitorTest, FaultListKeepsTheNewest1001) {
  const std::string station = "rtmp://127.0.0.1:1/live/many-" + std::to_string(::getpid());
  auto m = created(station, "many", kNow - 40);
  // Each old fault carries its index as its code, so the codes left at the end tell which ones
  // were dropped.
  for (int i = 0; i < 1500; ++i) m.errInfos.push_back({i, "t", std::to_string(i)});
  m.errCount = 1500;
  addMonitorForTest(m);
  checkStream();  // no lines: the silence rule fails
  auto after = *monitorForTest(station);
  // The counter keeps the full total while the list is cut. Of entries 0 to 1500 the last 1001
  // stay, so the front one is "500".
  EXPECT_EQ(after.errCount, 1501);
  ASSERT_EQ(after.errInfos.size(), 1001u);
  EXPECT_EQ(after.errInfos.front().ErrorCode, "500");
  EXPECT_EQ(after.errInfos.back().ErrorCode, " ffmpeg拉流失败，请检查节目源");
}

TEST_F(MonitorTest, WallClockStepsChangeNoVerdict) {
  // A healthy stream judged every 6 s while the wall clock jumps an hour
  // back, then 25 s forward: every judgement passes, and real silence still
  // fails.
  const std::string station = "rtmp://127.0.0.1:1/live/steps-" + std::to_string(::getpid());
  addMonitorForTest(created(station, "steps", kNow - 30));
  auto feed = [&] {
    auto cur = *monitorForTest(station);
    auto more = healthyLines(now);
    // Lines are added and not replaced, so those filed before a clock step are judged together
    // with those filed after it.
    cur.lines.insert(cur.lines.end(), more.begin(), more.end());
    addMonitorForTest(cur);
  };
  for (std::int64_t step : {0, -3600, -3600, 25, 25}) {
    wallStep = step;
    feed();
    checkStream();
    auto after = *monitorForTest(station);
    // The check time follows the steady clock. On the wall clock the second pass would lie nearly
    // an hour before the first.
    EXPECT_EQ(after.lastCheckTime, now) << step;
    EXPECT_EQ(after.status, 1) << step;
    EXPECT_EQ(after.errCount, 0) << step;
    // Six seconds is the shortest distance at which the next pass judges again.
    now += 6;
  }
  // The last lines came at kNow + 24 and the loop left `now` at kNow + 30, so this makes it kNow +
  // 50.
  now += 20;  // 26 s without a line
  checkStream();
  auto silent = *monitorForTest(station);
  EXPECT_EQ(silent.errCount, 1);
  // The fault is named in wall-clock time.
  EXPECT_EQ(silent.errInfos.at(0).ErrorTimeMs, now + 25);
  // The line's time was taken on the steady clock, 26 s ago. For the message it is moved by the
  // present distance of 25 s between the clocks.
  EXPECT_THAT(Captured::take(), HasSubstr("推流日志超时，当前时间=" + std::to_string(now + 25) +
                                          ", 上次接收时间=" + std::to_string(now - 26 + 25)));
}

TEST_F(MonitorTest, KillsWaitForNobody) {
  // The kill of a faulted push hangs; the table stays open meanwhile.
  std::promise<void> release;
  // Holds the killer back until the test releases it, which stands in for a kill that hangs.
  std::shared_future<void> gate = release.get_future().share();
  // Atomic because the test thread polls it while the pass thread is inside the killer. `killed`
  // needs no such care: it is read only after the join.
  std::atomic<int> killCalls{0};
  std::vector<std::string> killed;
  setPushKillerForTest([&](const std::vector<std::string>& stations) {
    killed = stations;
    ++killCalls;
    gate.wait();
    return std::vector<std::string>(stations.size());
  });
  std::vector<StreamInfo> list;
  for (int i = 0; i < 3; ++i) {
    auto m = created("rtmp://st/live/hang" + std::to_string(i), "hang" + std::to_string(i),
                     kNow - 40);  // no lines: the silence rule fails
    addMonitorForTest(m);
    list.push_back(m.stream);
  }
  setStreamsForTest(list);
  std::thread pass(checkStream);
  // Once the killer has been entered, the pass is known to be in the middle of its kill.
  ASSERT_TRUE(
      testutil::eventually([&] { return killCalls.load() == 1; }, std::chrono::seconds(10)));
  // Runs on a thread of its own, so calls that block on the table show up as a timeout below and
  // not as a hanging test.
  auto reply = std::async(std::launch::async, [&] {
    auto res = call(MonitorHandler, bhttp::verb::get, "/monitor");
    auto states = GetStreamStatus();
    add2Lines("frame=1 fps=25 speed=1x", list[0]);
    return std::make_pair(res.body(), states);
  });
  bool answered = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Releasing and joining come before the assertion: a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the process.
  release.set_value();
  pass.join();
  ASSERT_TRUE(answered);
  auto [body, states] = reply.get();
  // The fault is already visible while its kill still hangs, so it is stored before the kill
  // starts.
  EXPECT_THAT(body, HasSubstr("\"status\": 4"));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].Status, 4);
  // The line filed during the kill is still there after the pass, so finishing the kill does not
  // empty the lines again.
  EXPECT_EQ(monitorForTest(list[0].StationURL)->lines.size(), 1u);
  // One look at the process table for all three.
  EXPECT_EQ(killCalls.load(), 1);
  EXPECT_EQ(killed.size(), 3u);
  EXPECT_THAT(
      Captured::take(),
      HasSubstr("checkStream() kill success, streamName=hang1, StationURL=rtmp://st/live/hang1"));
}

// ---- endpoints ----

TEST_F(MonitorTest, MonitorReplyIsIndentedJson) {
  auto empty = call(MonitorHandler, bhttp::verb::get, "/monitor");
  // An empty table is answered with null, not with an empty array.
  EXPECT_EQ(empty.body(), "null");
  EXPECT_EQ(empty[bhttp::field::content_type], "application/json");

  auto m = created("rtmp://st/live/a", "a<&>", kNow - 75);
  m.status = 4;
  m.errCount = 2;
  m.recoveryCount = 1;
  m.errInfos = {{kNow - 70, "2023-11-14 22:12:10", "ffmpeg 帧率异常"},
                {kNow - 10, "2023-11-14 22:13:10", " 发生:Non-monotonous DTS"}};
  addMonitorForTest(m);
  addMonitorForTest(created("rtmp://st/live/b", "b", kNow - 5));
  auto res = call(MonitorHandler, bhttp::verb::get, "/monitor");
  // Indentation and key order are part of the reply. The recovery count is not in it, a monitor
  // without faults shows null for errInfos, and pushDuration is the time since startMonitorTime,
  // here 75 s and 5 s.
  EXPECT_EQ(res.body(), R"([
    {
        "id": 7,
        "status": 4,
        "sid": "sid-a\u003c\u0026\u003e",
        "name": "a\u003c\u0026\u003e",
        "source": "rtmp://src/live/a\u003c\u0026\u003e",
        "stationUrl": "rtmp://st/live/a",
        "errInfos": [
            {
                "ErrorTimeMs": 1699999930,
                "errorTime": "2023-11-14 22:12:10",
                "errorCode": "ffmpeg 帧率异常"
            },
            {
                "ErrorTimeMs": 1699999990,
                "errorTime": "2023-11-14 22:13:10",
                "errorCode": " 发生:Non-monotonous DTS"
            }
        ],
        "errCount": 2,
        "pushDuration": 75
    },
    {
        "id": 7,
        "status": 3,
        "sid": "sid-b",
        "name": "b",
        "source": "rtmp://src/live/b",
        "stationUrl": "rtmp://st/live/b",
        "errInfos": null,
        "errCount": 0,
        "pushDuration": 5
    }
])");
  auto post = call(MonitorHandler, bhttp::verb::post, "/monitor");
  EXPECT_EQ(post.result(), bhttp::status::method_not_allowed);
  EXPECT_EQ(post.body(), "MonitorHandler() Method not allowed\n");
}

TEST_F(MonitorTest, StreamReportBlocksAndSearch) {
  // 3725 s is 1 h, 2 min and 5 s, shown as 1:02:05 in the report.
  auto m = created("rtmp://st/live/a123", "news", kNow - 3725);
  m.errCount = 2;
  m.recoveryCount = 1;
  m.errInfos = {{kNow - 70, "2023-11-14 22:12:10", "ffmpeg 帧率异常"},
                {kNow - 10, "2023-11-14 22:13:10", " 发生:Non-monotonous DTS"}};
  addMonitorForTest(m);
  addMonitorForTest(created("rtmp://st/live/b", "sport", kNow - 5));
  // tool::Cur() gives the same text here and in the handler because the test clock stands still.
  std::string at = std::string(66, '@') + "\n服务器当前时间: " + tool::Cur() + "\n";
  std::string newsBlock =
      at +
      "节目: news\n源站: src-host\n源地址: rtmp://src/live/news\n"
      "推流地址: rtmp://st/live/a123\n推流ID: sid-news\n推流时长: 1:02:05\n"
      "报警总数: 2\n恢复总数: 1\n\n发现异常:\n2023-11-14 22:13:10  发生:Non-monotonous DTS\n"
      "2023-11-14 22:12:10 ffmpeg 帧率异常\n\n\n\n\n";
  std::string sportBlock = at +
                           "节目: sport\n源站: src-host\n源地址: rtmp://src/live/sport\n"
                           "推流地址: rtmp://st/live/b\n推流ID: sid-sport\n推流时长: 0:00:05\n"
                           "报警总数: 0\n恢复总数: 0\n\n未发现异常\n\n\n\n\n";
  // The query is looked for inside names, ids and addresses, and no match is a 200 with an empty
  // body. Only "all" and "ALL" select everything; "All" is searched for like other text. A leading
  // "vexa_" is cut off, so "vexa_123" finds a123 and "vexa_" alone finds both. Of repeated
  // parameters the first one counts, and %77 is a 'w'.
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/stream?query=news", newsBlock},
      {"/stream?query=sid-sp", sportBlock},
      {"/stream?query=all", newsBlock + sportBlock},
      {"/stream?query=ALL", newsBlock + sportBlock},
      {"/stream?query=All", ""},
      {"/stream?query=vexa_", newsBlock + sportBlock},
      {"/stream?query=vexa_123", newsBlock},
      {"/stream?query=%E2%80%A8%3Cscript%3E", ""},
      {"/stream?x=1&query=ne%77s&query=sport", newsBlock},
  };
  for (const auto& c : cases) {
    auto res = call(StreamHandler, bhttp::verb::get, c.target);
    EXPECT_EQ(res.result(), bhttp::status::ok) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain;charset=UTF-8");
  }
  // A missing, an empty and a wrongly escaped query all get the same error reply, with status 500.
  for (const char* target : {"/stream", "/stream?query=", "/stream?query=%zz"}) {
    auto res = call(StreamHandler, bhttp::verb::get, target);
    EXPECT_EQ(res.result(), bhttp::status::internal_server_error) << target;
    EXPECT_EQ(res.body(), "query param is null\n");
  }
  auto post = call(StreamHandler, bhttp::verb::post, "/stream?query=all");
  EXPECT_EQ(post.result(), bhttp::status::method_not_allowed);
  EXPECT_EQ(post.body(), "StreamHandler() Method not allowed\n");
  // The report sorts a copy: the stored order stays oldest first.
  EXPECT_EQ(monitorForTest("rtmp://st/live/a123")->errInfos[0].ErrorCode, "ffmpeg 帧率异常");
}

StreamInfo listed(std::int64_t id, const std::string& name, std::int64_t status,
                  const std::string& station) {
  StreamInfo s;
  s.ID = id;
  s.Name = name;
  s.Status = status;
  s.StationURL = station;
  return s;
}

TEST_F(MonitorTest, NodePushAndStreamStates) {
  EXPECT_EQ(call(NodePushHandler, bhttp::verb::get, "/nodePush").body(), "null");
  // Only states 1 and 3 are listed. The addresses come sorted by text and not by id, so the blank
  // one is first and "a" precedes "b".
  setStreamsForTest(std::vector<StreamInfo>{
      listed(1, "b", 1, "rtmp://st/live/b"), listed(2, "off", 0, "rtmp://st/live/off"),
      listed(3, "a", 3, "rtmp://st/live/a?x=<1>"), listed(4, "gone", 2, "rtmp://st/live/g"),
      listed(5, "blank", 1, "")});
  // The handler answers DELETE with the list as well, unlike the two handlers above, which refuse
  // POST.
  EXPECT_EQ(call(NodePushHandler, bhttp::verb::delete_, "/nodePush").body(),
            R"(["","rtmp://st/live/a?x=\u003c1\u003e","rtmp://st/live/b"])");
  auto m = created("rtmp://st/live/b", "b", kNow);
  m.status = 4;
  addMonitorForTest(m);
  auto states = GetStreamStatus();
  // The stream with a blank address is left out here, although /nodePush lists it.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].LiveStreamID, 1);
  // The id comes from the stream list, where it is 1, and not from the monitor's copy, where it is
  // 7. The state is the monitor's 4. Stream 3 has no monitor and keeps its listed state.
  EXPECT_EQ(states[0].Status, 4);
  EXPECT_EQ(states[1].LiveStreamID, 3);
  EXPECT_EQ(states[1].LiveStreamName, "a");
  EXPECT_EQ(states[1].Status, 3);
}

}  // namespace
