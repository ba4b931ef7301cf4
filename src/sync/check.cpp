// The judgement of one monitor: its filed lines, the segment verdict and the
// two clocks' readings in; its new state and what must follow (log lines,
// alerts, a kill) out. No clock, no lock, no output, no outside program:
// the caller carries the verdict out.

#include "platform/format.hpp"
#include "sync/monitor.hpp"
#include "tool/logger.hpp"

#include <algorithm>

namespace tavro::sync {

bool dueForCheck(const streamMonitor& m, std::int64_t now) {
  return now >= m.startMonitorTime + 30 && now > m.lastCheckTime + 5;
}

checkVerdict judgeMonitor(streamMonitor& m, std::int64_t now, std::int64_t wallNow,
                          const segmentResult& segment) {
  checkVerdict v;
  v.name = m.stream.Name;
  v.station = m.stream.StationURL;
  m.lastCheckTime = now;
  const std::string& name = m.stream.Name;
  std::string codes;
  auto verdict = [&](int rule, ruleResult r, std::string_view code) {
    v.log.insert(v.log.end(), std::make_move_iterator(r.log.begin()),
                 std::make_move_iterator(r.log.end()));
    if (r.code == 2) {
      v.alerts.push_back({rule, r.desc});
      codes += code;
    }
    return r.code;
  };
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
  verdict(8, {segment.code, segment.desc, {}},
          " 发生:切片过大[" + platform::format::formatFixed(segment.extinf, 3) + "]秒");

  if (!codes.empty()) {
    v.faulted = true;
    m.lines.clear();
    m.startMonitorTime = now;
    m.streamingTime = 0;
    m.lastCheckTime = 0;
    m.status = 4;
    ++m.errCount;
    // The fault's time is for people: the wall clock.
    m.errInfos.push_back({wallNow, tool::timeText(wallNow), codes});
    if (m.errInfos.size() > 1500) m.errInfos.erase(m.errInfos.begin(), m.errInfos.begin() + 500);
  } else {
    m.lines = clearLines(std::move(m.lines), now);
  }
  if (!v.faulted && m.episodeStart && fps == 1 && speed == 1 && silence == 1) {
    // The first healthy judgement ends the episode; only an announced one
    // is announced as over.
    v.recoveryDue = m.episodeAnnounced;
    v.outageSeconds = now - *m.episodeStart;
    m.episodeStart.reset();
    m.episodeAnnounced = false;
    ++m.recoveryCount;
  }
  if (v.faulted && !m.episodeStart) m.episodeStart = now;
  if (fps == 1 && speed == 1 && silence == 1) m.status = 1;
  if (fps == 1) m.streamingTime = now;
  return v;
}

std::vector<lineInfo> clearLines(std::vector<lineInfo> lines, std::int64_t now) {
  std::erase_if(lines, [now](const lineInfo& l) { return l.recvTime + 60 < now; });
  return lines;
}

}  // namespace tavro::sync
