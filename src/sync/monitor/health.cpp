// The health checks: the eight rules that judge a monitor's filed push-log
// lines, the judgement of one monitor (pure: no clock, no lock, no output,
// no outside program) and the check pass, which judges the due monitors
// under the table lock and carries the verdicts out (lines, alerts, kills)
// after it.

#include "sync/monitor/health.hpp"
#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/format.hpp"
#include "platform/logsafe.hpp"
#include "platform/text.hpp"
#include "sync/alert/publish.hpp"
#include "sync/backoff.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/kills.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tavro::sync {

using platform::format::formatFixed;
using platform::format::formatFloat;
using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// glibc's memmem outruns string_view::find on progress lines, where the
// first letters of the keys ("s", "f") are everywhere.
std::size_t findText(std::string_view s, std::string_view part) {
  // Both lengths are passed, so neither view needs a terminating NUL. The pointer found is turned
  // back into an offset so that callers can compare it with npos, as they would with find.
  const void* at = ::memmem(s.data(), s.size(), part.data(), part.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - s.data())
            : std::string_view::npos;
}

bool contains(std::string_view s, std::string_view part) {
  return findText(s, part) != std::string_view::npos;
}

// The first character after `key` and the blanks that follow it, or npos.
std::size_t valueStart(std::string_view line, std::size_t keyAt, std::size_t keyLen) {
  // For "fps= 25" with the key at 0 and length 4, i starts at 4, steps over the blank and returns
  // 5. A key that ends the line, or has only blanks after it, gives npos.
  std::size_t i = keyAt + keyLen;
  while (i < line.size() && line[i] == ' ') ++i;
  return i < line.size() ? i : std::string_view::npos;
}

// The same text serves as the alert's reason and as an error line for the log. desc is copied into
// the result first and moved only afterwards; the other way round the alert would be empty.
ruleResult failed(std::string desc) {
  ruleResult r{2, desc, {}};
  r.log.push_back({true, std::move(desc)});
  return r;
}

// Rules 4 to 7: lines holding one of `texts`, filed more than 60 seconds
// after the last pass of the frame-rate rule, counted against `threshold`.
ruleResult checkErrorLines(std::int64_t streamingTime, const std::string& streamName,
                           const std::vector<lineInfo>& lines, std::int64_t now,
                           std::initializer_list<std::string_view> texts, int threshold) {
  // With streamingTime 1000 the boundary is 1060: at now 1050 the rule passes without looking at a
  // line, and later a line received at 1060 is skipped while one at 1061 counts. As long as the
  // frame-rate rule keeps passing, the boundary keeps moving ahead of now, so these rules bite
  // only once it has not passed for a minute.
  std::int64_t boundary = streamingTime + 60;
  if (boundary > now) return {1, "", {}};
  int count = 0;
  const std::string* last = nullptr;
  for (const auto& l : lines) {
    if (l.recvTime <= boundary) continue;
    for (auto text : texts) {
      if (contains(l.line, text)) {
        ++count;
        last = &l.line;
        // One line counts once, even if it holds several of the texts.
        break;
      }
    }
  }
  // threshold must be at least 1: only then does getting past this line prove that a line matched
  // and that last is not null.
  if (count < threshold) return {1, "", {}};
  // The line may be FFmpeg's echo of its output address: no signature in an
  // alert or a log line.
  return failed(
      fmt::format("推流名称[{}]: [count={}] for {}", streamName, count, withoutSign(*last)));
}

// Takes whole digits only, so "fps=29.97" yields 29. The 4 is the length of "fps=", and `at` must
// be where that key was found. A sign or a letter right after the blanks leaves an empty run and
// is reported as an error.
parsed<std::int64_t> extractFPSAt(std::string_view line, std::size_t at) {
  auto start = valueStart(line, at, 4);
  if (start == std::string_view::npos) return {0, "no fps value after fps="};
  auto end = start;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == start) return {0, "no valid fps value found"};
  std::string_view run = line.substr(start, end - start);
  auto r = platform::text::parseInt(run);
  if (!r.error.empty()) return {0, fmt::format("failed to parse fps '{}': {}", run, r.error)};
  return {r.value, ""};
}

// The value is whatever stands between the key (6 characters) and the next 'x': "speed=1.02x"
// gives "1.02". "speed=N/A" with no 'x' after it is an error. The text quoted in a parse error can
// run far into the line, so callers must treat it like the line itself when they log it.
parsed<double> extractSpeedAt(std::string_view line, std::size_t at) {
  auto start = valueStart(line, at, 6);
  if (start == std::string_view::npos) return {0, "no speed value after speed="};
  auto x = line.find('x', start);
  if (x == std::string_view::npos) return {0, "'x' not found after speed value"};
  std::string_view text = line.substr(start, x - start);
  auto r = platform::text::parseFloat(text);
  if (!r.error.empty()) return {0, fmt::format("failed to parse speed '{}': {}", text, r.error)};
  return {r.value, ""};
}

// A result with the lines its rule wrote before it.
ruleResult withEarlier(std::vector<logLine> earlier, ruleResult r) {
  // The rule's own lines go behind the earlier ones, so the log shows parse errors first and the
  // verdict they preceded last.
  earlier.insert(earlier.end(), std::make_move_iterator(r.log.begin()),
                 std::make_move_iterator(r.log.end()));
  r.log = std::move(earlier);
  return r;
}

}  // namespace

// Each figure is set only when its key is present and its value parses to a finite number;
// otherwise it keeps the default of progressFigures. One missing figure does not hold back the
// other.
progressFigures progressOf(std::string_view line) {
  progressFigures out;
  if (auto at = findText(line, "fps="); at != std::string_view::npos) {
    // The rule drops the fraction; the figure shown keeps it (29.97).
    if (auto start = valueStart(line, at, 4); start != std::string_view::npos) {
      // When the number runs to the end of the line, end is npos and the huge length is cut to the
      // line by substr. When no digit or dot follows, end equals start and the figure is left
      // unset.
      auto end = line.find_first_not_of("0123456789.", start);
      auto r = platform::text::parseFloat(line.substr(start, end - start));
      if (end != start && r.error.empty() && std::isfinite(r.value)) out.fps = r.value;
    }
  }
  if (auto at = findText(line, "speed="); at != std::string_view::npos) {
    auto r = extractSpeedAt(line, at);
    if (r.error.empty() && std::isfinite(r.value)) out.speed = r.value;
  }
  return out;
}

ruleResult checkFps(const std::string& streamName, const std::vector<lineInfo>& lines) {
  ruleResult r;
  // Wraps like the machine's own integers rather than overflowing: a line
  // with an absurd frame rate must not stop the pass.
  std::uint64_t total = 0;
  std::int64_t count = 0;
  for (const auto& l : lines) {
    auto at = findText(l.line, "fps=");
    if (at == std::string_view::npos) continue;
    auto fps = extractFPSAt(l.line, at);
    if (!fps.error.empty()) {
      r.log.push_back({true, fmt::format("checkFps() 推流名称[{}]: parse fps error={}, line={}",
                                         streamName, fps.error, withoutSign(l.line))});
      // An unreadable line is logged but left out of both sum and count, so it cannot pull the
      // average down.
      continue;
    }
    total += static_cast<std::uint64_t>(fps.value);
    ++count;
  }
  // Fewer than 30 readable values means not judged: code 0, which is neither a failure nor a sign
  // of health, though parse errors already gathered are still returned. It also keeps the division
  // below away from zero.
  if (count < 30) return r;
  auto sum = static_cast<std::int64_t>(total);
  // Integer division drops the fraction: a sum of 449 over 30 lines gives 14 and fails, 450 gives
  // 15 and passes.
  std::int64_t avg = sum / count;
  if (avg >= 15) {
    r.code = 1;
    r.log.push_back(
        {false,
         fmt::format("checkFps() 推流名称[{}]: 帧率正常，平均帧率={}, [total fps={}] / [count={}]",
                     streamName, avg, sum, count)});
    return r;
  }
  return withEarlier(
      std::move(r.log),
      failed(fmt::format("推流名称[{}]: 帧率异常，平均帧率={}, [total fps={}] / [count={}]",
                         streamName, avg, sum, count)));
}

ruleResult checkSpeed(const std::string& streamName, const std::vector<lineInfo>& lines) {
  ruleResult r;
  double total = 0;
  std::int64_t count = 0;
  for (const auto& l : lines) {
    auto at = findText(l.line, "speed=");
    if (at == std::string_view::npos) continue;
    auto speed = extractSpeedAt(l.line, at);
    if (!speed.error.empty()) {
      // The error text is stripped as well as the line, since it may quote a long piece of that
      // line.
      r.log.push_back(
          {true, fmt::format("checkSpeed() 推流名称[{}]: parse speed error={}, line={}", streamName,
                             withoutSign(speed.error), withoutSign(l.line))});
      continue;
    }
    total += speed.value;
    ++count;
  }
  if (count < 30) return r;
  double avg = total / static_cast<double>(count);
  // The average is not rounded before the comparison: 23.7 over 30 lines is 0.79 and fails, 24.3
  // is 0.81 and passes.
  if (avg < 0.8)
    return withEarlier(
        std::move(r.log),
        failed(fmt::format("推流名称[{}]: speed异常，平均值={}, [total speed={}] / [count={}]",
                           streamName, formatFloat(avg), formatFloat(total), count)));
  r.code = 1;
  r.log.push_back({false, fmt::format("checkSpeed() 推流名称[{}]: speed ok, avgSpeed={}, [total "
                                      "speed={}] / [count={}]",
                                      streamName, formatFixed(avg, 6), formatFloat(total), count)});
  return r;
}

ruleResult checkLogTimeout(const std::string& streamName, const std::vector<lineInfo>& lines,
                           std::int64_t now, std::int64_t wallNow) {
  // Judged on the monotonic clock; the texts name wall-clock seconds.
  auto wallOf = [&](std::int64_t mono) { return wallNow - (now - mono); };
  // Must come before back(), which is undefined on an empty vector. A monitor that is due but has
  // no lines at all therefore fails.
  if (lines.empty())
    return failed(fmt::format("推流名称[{}]: log timeout error for log is empty", streamName));
  std::int64_t last = lines.back().recvTime;
  // Exactly 20 seconds of silence still passes: last 100 with now 120 is fine, now 121 fails. With
  // wallNow 5000 that failure names 4979 as the last receipt, 21 seconds earlier.
  if (last + 20 < now)
    return failed(fmt::format("推流名称[{}]: 推流日志超时，当前时间={}, 上次接收时间={}",
                              streamName, wallOf(now), wallOf(last)));
  std::int64_t lastValid = 0;
  // Lines are in order of arrival, so searching from the back makes the first match the newest.
  // Only a line with both words counts as progress; a push that prints nothing but warnings gets
  // past the silence test above and is caught here.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (contains(it->line, "fps") && contains(it->line, "speed")) {
      lastValid = it->recvTime;
      break;
    }
  }
  if (lastValid + 20 >= now) return {1, "", {}};
  return failed(fmt::format("推流名称[{}]: 推流有效日志超时，当前时间={}, 上次接收有效日志时间={}",
                            streamName, wallOf(now), lastValid == 0 ? 0 : wallOf(lastValid)));
}

ruleResult checkErrorWhileDecodingStream(std::int64_t streamingTime, const std::string& streamName,
                                         const std::vector<lineInfo>& lines, std::int64_t now) {
  // The search is case-sensitive, hence the two spellings.
  return checkErrorLines(streamingTime, streamName, lines, now,
                         {"Error while decoding stream", "error while decoding stream"}, 5);
}

ruleResult checkDecodeSliceHeaderError(std::int64_t streamingTime, const std::string& streamName,
                                       const std::vector<lineInfo>& lines, std::int64_t now) {
  return checkErrorLines(streamingTime, streamName, lines, now, {"decode_slice_header error"}, 5);
}

ruleResult checkErrorDuringDemuxingInputOutputError(std::int64_t streamingTime,
                                                    const std::string& streamName,
                                                    const std::vector<lineInfo>& lines,
                                                    std::int64_t now) {
  // A single such line is enough to fail, unlike the other error rules, which tolerate a few.
  return checkErrorLines(streamingTime, streamName, lines, now,
                         {"Error during demuxing: Input/output error"}, 1);
}

ruleResult checkNonMonotonousDTS(std::int64_t streamingTime, const std::string& streamName,
                                 const std::vector<lineInfo>& lines, std::int64_t now) {
  return checkErrorLines(streamingTime, streamName, lines, now, {"Non-monotonous DTS"}, 10);
}

// ---- the judgement ----

bool dueForCheck(const streamMonitor& m, std::int64_t now) {
  // The first bound is inclusive, the second strict. A monitor started at 1000 is first due at
  // 1030, and if judged then, next at 1036.
  return now >= m.startMonitorTime + 30 && now > m.lastCheckTime + 5;
}

// All eight rules run on the same lines before any state is changed, so one failure does not hide
// another. Rules 4 to 7 thus see the streamingTime left by an earlier judgement, not one set by
// this one. The caller must have exclusive use of m.
checkVerdict judgeMonitor(streamMonitor& m, std::int64_t now, std::int64_t wallNow,
                          const segmentResult& segment) {
  checkVerdict v;
  v.name = m.stream.Name;
  v.station = m.stream.StationURL;
  m.lastCheckTime = now;
  const std::string& name = m.stream.Name;
  std::string codes;
  // Files one rule's outcome: its lines are always kept, but only code 2 adds an alert and a piece
  // of the fault text. Codes 0 and -1 leave no alert. The code is handed back for the recovery
  // test further down.
  auto verdict = [&](int rule, ruleResult r, std::string_view code) {
    v.log.insert(v.log.end(), std::make_move_iterator(r.log.begin()),
                 std::make_move_iterator(r.log.end()));
    if (r.code == 2) {
      v.alerts.push_back({rule, r.desc});
      codes += code;
    }
    return r.code;
  };
  // The order of these calls fixes the order of log lines, alerts and fault text, and makes the
  // first alert the lowest failing rule, which checkStream gives as the rule behind the kill.
  int fps = verdict(1, checkFps(name, m.lines), "ffmpeg 帧率异常");
  int speed = verdict(2, checkSpeed(name, m.lines), " ffmpeg speed异常");
  int silence =
      verdict(3, checkLogTimeout(name, m.lines, now, wallNow), " ffmpeg拉流失败，请检查节目源");
  verdict(4, checkErrorWhileDecodingStream(m.streamingTime, name, m.lines, now),
          " 发生:Error while decoding stream");
  verdict(5, checkDecodeSliceHeaderError(m.streamingTime, name, m.lines, now),
          " 发生:decode_slice_header error");
  verdict(6, checkErrorDuringDemuxingInputOutputError(m.streamingTime, name, m.lines, now),
          " 发生:Error during demuxing: Input/output error");
  verdict(7, checkNonMonotonousDTS(m.streamingTime, name, m.lines, now),
          " 发生:Non-monotonous DTS");
  // The segment rule was evaluated by the caller, since it reads files. It brings no log lines, so
  // its reason travels only in the alert.
  verdict(8, {segment.code, segment.desc, {}},
          " 发生:切片过大[" + platform::format::formatFixed(segment.extinf, 3) + "]秒");

  // Each rule's piece of text is non-empty, so this holds exactly when at least one rule failed.
  if (!codes.empty()) {
    v.faulted = true;
    // Old lines must go, or the next judgement would fail the monitor again for the same evidence.
    // The new start time gives a 30-second grace: after a fault at 1000 the monitor is next due at
    // 1030.
    m.lines.clear();
    m.startMonitorTime = now;
    m.streamingTime = 0;
    m.lastCheckTime = 0;
    m.status = 4;
    ++m.errCount;
    // The fault's time is for people: the wall clock.
    m.errInfos.push_back({wallNow, tool::timeText(wallNow), codes});
    // The oldest 500 go at once when the list reaches 1501, leaving 1001, so the costly erase at
    // the front is rare.
    if (m.errInfos.size() > 1500) m.errInfos.erase(m.errInfos.begin(), m.errInfos.begin() + 500);
  } else {
    m.lines = clearLines(std::move(m.lines), now);
  }
  // Both branches change the lines, so the byte count is taken again here to stay in step with
  // them.
  m.lineBytes = lineBytesOf(m.lines);
  // All three codes must be 1. A restarted push with fewer than 30 progress lines gets code 0 from
  // the rate rules and so does not close the episode yet.
  if (!v.faulted && m.episodeStart && fps == 1 && speed == 1 && silence == 1) {
    // The first healthy judgement ends the episode; only an announced one
    // is announced as over.
    v.recoveryDue = m.episodeAnnounced;
    // Read before the reset below. Faults at 1000 and 1045 followed by health at 1110 give 110
    // seconds, counted from the first fault.
    v.outageSeconds = now - *m.episodeStart;
    m.episodeStart.reset();
    m.episodeAnnounced = false;
    ++m.recoveryCount;
  }
  // Only the first fault opens an episode; later ones keep its start, so the outage covers them
  // all.
  if (v.faulted && !m.episodeStart) m.episodeStart = now;
  if (fps == 1 && speed == 1 && silence == 1) m.status = 1;
  // Moves the boundary of rules 4 to 7 for the next judgement. It runs after the fault branch, so
  // a passing frame rate leaves now here even when another rule failed.
  if (fps == 1) m.streamingTime = now;
  return v;
}

std::size_t lineBytesOf(const std::vector<lineInfo>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.line.size();
  return n;
}

std::vector<lineInfo> clearLines(std::vector<lineInfo> lines, std::int64_t now) {
  // A line received at 1000 is kept at 1060 and dropped at 1061. The order of the rest is
  // preserved, which checkLogTimeout relies on.
  std::erase_if(lines, [now](const lineInfo& l) { return l.recvTime + 60 < now; });
  return lines;
}

// ---- the check pass ----

namespace {

void writeLines(const std::vector<logLine>& lines) {
  for (const auto& l : lines) {
    // The text is passed as an argument, never as the format string, so braces in a stream name or
    // an FFmpeg line are printed as they are.
    if (l.error)
      EE("{}", safe(l.text));
    else
      II("{}", safe(l.text));
  }
}

}  // namespace

// One monotonic reading serves the whole pass, so the list of due monitors for the segment rule
// and the judgement itself use the same instant.
void checkStream() {
  std::int64_t now = platform::clock::monoNow();
  // Segment files are read outside the table lock: a slow disk must not
  // hold the follower loop and the endpoints.
  bool segments = !config::Current().SegmentPath.empty();
  // Keyed by station, which is how the judgement finds its result. With no segment path configured
  // nothing is read, and a null pointer is passed instead of an empty map.
  std::unordered_map<std::string, segmentResult> segmentOf;
  if (segments)
    for (const auto& [station, name] : dueMonitors(now))
      segmentOf[station] = checkEXTINFTooBig(name, station);

  std::vector<checkVerdict> verdicts =
      judgeDueMonitors(now, platform::clock::unixNow(), segments ? &segmentOf : nullptr);
  // The lock is released: lines, alerts and kills wait for nobody's reply.
  for (const auto& v : verdicts) writeLines(v.log);
  const std::string host = config::Current().Host;
  for (const auto& v : verdicts)
    if (!v.faulted && v.recoveryDue) TgRecovery(v.name, host, v.outageSeconds);

  std::vector<killRequest> kills;
  std::vector<std::string> announced;
  for (const auto& v : verdicts) {
    if (!v.faulted) continue;
    bool sent = false;
    for (const auto& [rule, desc] : v.alerts) {
      // The call stands left of the || on purpose: the other way round, the first alert sent would
      // suppress the remaining ones.
      sent = TgMessage(v.name, host, desc) || sent;
      tool::tally::noteRuleFailure(rule);
    }
    // One alert that got out is enough to announce the episode. If none did, the station stays
    // unmarked and, unless a later fault is announced, its recovery will be silent too.
    if (sent) announced.push_back(v.station);
    // front() is valid because a faulted verdict holds at least one alert. Each faulted station
    // gets one kill request, however many rules failed.
    kills.push_back({v.station, v.name, v.alerts.front().first, ""});
  }
  // A fault restarts the monitor's grace, so no judgement of it can come
  // between the pass above and this mark.
  if (!announced.empty()) markAnnounced(announced);
  carryOutKills(kills);
  // Noted for every faulted station, whether or not its alerts went out.
  for (const auto& v : verdicts)
    if (v.faulted) noteBackoffFault(v.station, v.name);
}

}  // namespace tavro::sync
