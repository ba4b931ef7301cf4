// The health rules that judge a monitor's filed push-log lines.

#include "platform/clock.hpp"
#include "platform/format.hpp"
#include "platform/text.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tavro::sync {

using platform::format::formatFixed;
using platform::format::formatFloat;

namespace {

// glibc's memmem outruns string_view::find on progress lines, where the
// first letters of the keys ("s", "f") are everywhere.
std::size_t findText(std::string_view s, std::string_view part) {
  const void* at = ::memmem(s.data(), s.size(), part.data(), part.size());
  // The pointer is turned into an offset into `s`, with npos for a miss, so callers can test and
  // slice as with string_view::find.
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - s.data())
            : std::string_view::npos;
}

bool contains(std::string_view s, std::string_view part) {
  return findText(s, part) != std::string_view::npos;
}

// The first character after `key` and the blanks that follow it, or npos.
std::size_t valueStart(std::string_view line, std::size_t keyAt, std::size_t keyLen) {
  // `keyLen` includes the "=". For "fps= 25 q=" with the key at 0, i starts at 4, skips one blank
  // and returns 5.
  std::size_t i = keyAt + keyLen;
  while (i < line.size() && line[i] == ' ') ++i;
  // A key with nothing but blanks after it gives npos, so a caller that gets a position can read
  // at least one character there.
  return i < line.size() ? i : std::string_view::npos;
}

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
        break;
      }
    }
  }
  if (count < threshold) return {1, "", {}};
  // The line may be FFmpeg's echo of its output address: no signature in an
  // alert or a log line.
  return failed(
      fmt::format("推流名称[{}]: [count={}] for {}", streamName, count, withoutSign(*last)));
}

// Takes the position of the key from the caller, which has already searched for it. Only the
// leading digits are read: "fps=29.97" gives 29, and "fps=N/A" is an error.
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

parsed<double> extractSpeedAt(std::string_view line, std::size_t at) {
  auto start = valueStart(line, at, 6);
  if (start == std::string_view::npos) return {0, "no speed value after speed="};
  auto x = line.find('x', start);
  if (x == std::string_view::npos) return {0, "'x' not found after speed value"};
  // Everything up to the next 'x' is taken, so a malformed line can put other text of the line
  // into the error. That is why checkSpeed runs the error through withoutSign too.
  std::string_view text = line.substr(start, x - start);
  auto r = platform::text::parseFloat(text);
  if (!r.error.empty()) return {0, fmt::format("failed to parse speed '{}': {}", text, r.error)};
  return {r.value, ""};
}

// A result with the lines its rule wrote before it.
ruleResult withEarlier(std::vector<logLine> earlier, ruleResult r) {
  earlier.insert(earlier.end(), std::make_move_iterator(r.log.begin()),
                 std::make_move_iterator(r.log.end()));
  r.log = std::move(earlier);
  return r;
}

}  // namespace

// A figure that is missing or unreadable stays unset, and add2Lines then keeps the monitor's
// previous one.
progressFigures progressOf(std::string_view line) {
  progressFigures out;
  if (auto at = findText(line, "fps="); at != std::string_view::npos) {
    // The rule drops the fraction; the figure shown keeps it (29.97).
    if (auto start = valueStart(line, at, 4); start != std::string_view::npos) {
      // `end` is npos when the number closes the line; the huge length that results is clamped by
      // substr. When no digit or dot follows, `end` equals `start` and the figure is dropped.
      auto end = line.find_first_not_of("0123456789.", start);
      auto r = platform::text::parseFloat(line.substr(start, end - start));
      if (end != start && r.error.empty() && std::isfinite(r.value)) out.fps = r.value;
    }
  }
  if (auto at = findText(line, "speed="); at != std::string_view::npos) {
    // Same parser as checkSpeed, so the figure shown is the value the rule averages.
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
      continue;
    }
    total += static_cast<std::uint64_t>(fps.value);
    ++count;
  }
  if (count < 30) return r;
  auto sum = static_cast<std::int64_t>(total);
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
  if (lines.empty())
    return failed(fmt::format("推流名称[{}]: log timeout error for log is empty", streamName));
  std::int64_t last = lines.back().recvTime;
  if (last + 20 < now)
    return failed(fmt::format("推流名称[{}]: 推流日志超时，当前时间={}, 上次接收时间={}",
                              streamName, wallOf(now), wallOf(last)));
  std::int64_t lastValid = 0;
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
  return checkErrorLines(streamingTime, streamName, lines, now,
                         {"Error during demuxing: Input/output error"}, 1);
}

ruleResult checkNonMonotonousDTS(std::int64_t streamingTime, const std::string& streamName,
                                 const std::vector<lineInfo>& lines, std::int64_t now) {
  return checkErrorLines(streamingTime, streamName, lines, now, {"Non-monotonous DTS"}, 10);
}

}  // namespace tavro::sync
