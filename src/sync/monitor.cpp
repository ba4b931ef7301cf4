#include "sync/monitor.hpp"

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/logsafe.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/publish.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

// The monitor table. Lives until exit: monitor tasks are never joined.
std::mutex& mStreamMonitorsMutex = *new std::mutex;
std::map<std::string, streamMonitor>& mStreamMonitors = *new std::map<std::string, streamMonitor>;

std::atomic<long long> gTailDeadlineMs{10000};

bool stillPushed(const std::string& stationURL) {
  auto list = currentStreams();
  if (!list || !*list) return false;
  for (const auto& s : **list)
    if (isPushed(s) && s.StationURL == stationURL) return true;
  return false;
}

/// One element of the /monitor reply.
struct monitor {
  std::int64_t ID = 0;
  std::int64_t Status = 0;
  std::string SID;
  std::string Name;
  std::string Source;
  std::string StationURL;
  std::optional<std::vector<ErrInfo>> ErrInfos;
  std::int64_t ErrCount = 0;
  std::int64_t PushDuration = 0;

  static constexpr std::string_view typeName = "monitor";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(
        field("id", "ID", &monitor::ID), field("status", "Status", &monitor::Status),
        field("sid", "SID", &monitor::SID), field("name", "Name", &monitor::Name),
        field("source", "Source", &monitor::Source),
        field("stationUrl", "StationURL", &monitor::StationURL),
        field("errInfos", "ErrInfos", &monitor::ErrInfos),
        field("errCount", "ErrCount", &monitor::ErrCount),
        field("pushDuration", "PushDuration", &monitor::PushDuration));
  }
};

void judge(streamMonitor& m, std::int64_t now);

}  // namespace

void sortErrInfoNewestFirst(sortErrInfo& list) {
  std::stable_sort(list.begin(), list.end(), [](const ErrInfo& i, const ErrInfo& j) {
    return i.ErrorTimeMs > j.ErrorTimeMs;
  });
}

// ---- registry and log following ----

void syncLogScanRoutine() {
  auto list = currentStreams();
  std::lock_guard lock(mStreamMonitorsMutex);
  std::int64_t total = 0;
  if (list && *list) {
    for (const auto& s : **list) {
      if (!isPushed(s)) continue;
      ++total;
      if (mStreamMonitors.count(s.StationURL)) continue;
      streamMonitor m;
      m.stream = s;
      m.startMonitorTime = platform::clock::unixNow();
      m.status = 3;
      mStreamMonitors.emplace(s.StationURL, std::move(m));
      try {
        std::thread(scanStreamLog, s).detach();
      } catch (const std::system_error& e) {
        // Out of threads: no monitor now, a later pass tries again.
        mStreamMonitors.erase(s.StationURL);
        EE("syncLogScanRoutine() 启动监测失败: {}, StationURL={}", e.what(), safe(s.StationURL));
      }
    }
  }
  II("syncLogScanRoutine() 总推流{}个，被监测推流{}个", total, mStreamMonitors.size());
}

void scanStreamLog(StreamInfo s) {
  II("@@@@@@@ scanStreamLog() will start stream monitor, StationURL={}", safe(s.StationURL));
  std::string logPath = pushLogPath(s);
  auto err = tailWithTimeout(logPath, s);
  if (!err.empty())
    EE("scanStreamLog() 监控错误={}, StationURL={}", safe(err.text), safe(s.StationURL));
  std::lock_guard lock(mStreamMonitorsMutex);
  mStreamMonitors.erase(s.StationURL);
  II("scanStreamLog() 退出, StationURL={}", safe(s.StationURL));
}

bool isTimeoutError(const monitorError& err) {
  if (err.empty()) return false;
  if (err.timeout) return true;
  return err.text.find("timeout") != std::string::npos ||
         err.text.find("deadline") != std::string::npos;
}

monitorError tailWithTimeout(const std::string& logPath, const StreamInfo& s) {
  // The follower is owned here: killed and reaped on every way out.
  platform::process::Child follower;
  if (auto err = follower.start({"tail", "-F", logPath}, /*mergeStderr=*/false); !err.empty()) {
    if (err.starts_with("pipe: ")) return {"tailWithTimeout() 创建管道失败: " + err};
    return {"tailWithTimeout() 启动命令失败: " + err};
  }
  II("tailWithTimeout() 开始监控日志文件: {}", safe(logPath));
  for (;;) {
    auto line = follower.readLine(std::chrono::milliseconds(gTailDeadlineMs.load()));
    if (!line) {
      // End of output means tail was ended from outside: end like a read
      // error, so a registry pass starts a fresh follower.
      monitorError readErr =
          follower.eof() ? monitorError{"EOF", false} : monitorError{"i/o timeout", true};
      if (!isTimeoutError(readErr)) return {"tailWithTimeout() 读取失败: " + readErr.text};
      struct stat st {};
      if (::stat(logPath.c_str(), &st) != 0 && errno == ENOENT) {
        EE("tailWithTimeout() 日志文件不存在: {}", safe(logPath));
        return {"stat " + logPath + ": " + platform::files::errnoText(ENOENT)};
      }
      if (stillPushed(s.StationURL)) continue;
      II("tailWithTimeout() 推流已过期，退出监测, StationURL={}", safe(s.StationURL));
      return {};
    }
    std::string_view trimmed = platform::text::trimSpace(*line);
    if (!trimmed.empty()) add2Lines(std::string(trimmed), s);
  }
}

void add2Lines(const std::string& line, const StreamInfo& s) {
  // FFmpeg echoes its output address; the agent's log never holds a signature.
  II("[{}] {}", safe(s.Name), safe(withoutSign(line)));
  std::int64_t now = platform::clock::unixNow();
  // Read here, before the lock, so neither the check pass nor a scrape has
  // to parse lines to know the latest figures.
  progressFigures progress = progressOf(line);
  std::lock_guard lock(mStreamMonitorsMutex);
  auto it = mStreamMonitors.find(s.StationURL);
  if (it == mStreamMonitors.end()) return;
  streamMonitor& m = it->second;
  m.lines.push_back({now, line});
  if (progress.fps) m.lastFps = progress.fps;
  if (progress.speed) m.lastSpeed = progress.speed;
}

std::vector<lineInfo> clearLines(std::vector<lineInfo> lines) {
  std::int64_t now = platform::clock::unixNow();
  std::erase_if(lines, [now](const lineInfo& l) { return l.recvTime + 60 < now; });
  return lines;
}

// ---- health checks ----

void checkStream() {
  std::lock_guard lock(mStreamMonitorsMutex);
  std::int64_t now = platform::clock::unixNow();
  for (auto& [station, m] : mStreamMonitors) {
    if (now < m.startMonitorTime + 30 || now <= m.lastCheckTime + 5) continue;
    judge(m, now);
  }
}

namespace {

void judge(streamMonitor& m, std::int64_t now) {
  m.lastCheckTime = now;
  const std::string& name = m.stream.Name;
  std::string codes;
  int firstFailed = 0;
  auto verdict = [&](int rule, const ruleResult& r, std::string_view code) {
    if (r.code == 2) {
      TgMessage(name, config::GConfig.Host, r.desc);
      codes += code;
      tool::tally::noteRuleFailure(rule);
      if (firstFailed == 0) firstFailed = rule;
    }
    return r.code;
  };
  int fps = verdict(1, checkFps(name, m.lines), "ffmpeg 帧率异常");
  int speed = verdict(2, checkSpeed(name, m.lines), " ffmpeg speed异常");
  int silence = verdict(3, checkLogTimeout(name, m.lines), " ffmpeg拉流失败，请检查节目源");
  verdict(4, checkErrorWhileDecodingStream(m.streamingTime, name, m.lines),
          " 发生:Error while decoding stream");
  verdict(5, checkDecodeSliceHeaderError(m.streamingTime, name, m.lines),
          " 发生:decode_slice_header error");
  verdict(6, checkErrorDuringDemuxingInputOutputError(m.streamingTime, name, m.lines),
          " 发生:Error during demuxing: Input/output error");
  verdict(7, checkNonMonotonousDTS(m.streamingTime, name, m.lines), " 发生:Non-monotonous DTS");
  auto segment = checkEXTINFTooBig(name, m.stream.StationURL);
  verdict(8, {segment.code, segment.desc},
          " 发生:切片过大[" + platform::format::formatFixed(segment.extinf, 3) + "]秒");

  if (!codes.empty()) {
    m.lines.clear();
    m.startMonitorTime = now;
    m.streamingTime = 0;
    m.lastCheckTime = 0;
    m.status = 4;
    const std::string& station = m.stream.StationURL;
    if (auto err = tool::KillPushByStation(station); !err.empty()) {
      EE("checkStream() kill error, streamName={}, StationURL={}, err={}", safe(name),
         safe(station), safe(err));
    } else {
      II("checkStream() kill success, streamName={}, StationURL={}", safe(name), safe(station));
      tool::tally::notePushKilledByRule(firstFailed);
    }
    ++m.errCount;
    m.errInfos.push_back({platform::clock::unixNow(), tool::Cur(), codes});
    if (m.errInfos.size() > 1500) m.errInfos.erase(m.errInfos.begin(), m.errInfos.begin() + 500);
  } else {
    m.lines = clearLines(std::move(m.lines));
  }
  if (fps == 1 && speed == 1 && silence == 1) m.status = 1;
  if (fps == 1) m.streamingTime = platform::clock::unixNow();
}

}  // namespace

// ---- endpoints and stream states ----

std::vector<StreamStatus> GetStreamStatus() {
  auto list = currentStreams();
  std::vector<StreamStatus> out;
  if (!list || !*list) return out;
  std::lock_guard lock(mStreamMonitorsMutex);
  for (const auto& s : **list) {
    if (!isPushed(s) || s.StationURL.empty()) continue;
    auto it = mStreamMonitors.find(s.StationURL);
    out.push_back({s.ID, s.Name, it == mStreamMonitors.end() ? 3 : it->second.status});
  }
  return out;
}

void NodePushHandler(const platform::http::Request&, platform::http::Response& res) {
  auto list = currentStreams();
  std::vector<std::string> urls;
  if (list && *list)
    for (const auto& s : **list)
      if (isPushed(s)) urls.push_back(s.StationURL);
  std::sort(urls.begin(), urls.end());
  res.body() = urls.empty() ? "null" : platform::json::encode(urls);
}

void MonitorHandler(const platform::http::Request& req, platform::http::Response& res) {
  if (req.method() != platform::http::bhttp::verb::get) {
    platform::http::writeError(res, platform::http::bhttp::status::method_not_allowed,
                               "MonitorHandler() Method not allowed");
    return;
  }
  std::optional<std::vector<monitor>> list;
  {
    std::lock_guard lock(mStreamMonitorsMutex);
    for (const auto& [station, m] : mStreamMonitors) {
      if (!list) list.emplace();
      monitor v{m.stream.ID,   m.status,        m.stream.SID,
                m.stream.Name, m.stream.Source, m.stream.StationURL,
                std::nullopt,  m.errCount,      platform::clock::unixNow() - m.startMonitorTime};
      if (!m.errInfos.empty()) v.ErrInfos = m.errInfos;
      list->push_back(std::move(v));
    }
  }
  res.set(platform::http::bhttp::field::content_type, "application/json");
  res.body() = platform::json::encodeIndent(list, "", "    ");
}

void StreamHandler(const platform::http::Request& req, platform::http::Response& res) {
  namespace http = platform::http;
  if (req.method() != http::bhttp::verb::get) {
    http::writeError(res, http::bhttp::status::method_not_allowed,
                     "StreamHandler() Method not allowed");
    return;
  }
  std::string query = http::queryValue(req.target(), "query").value_or("");
  if (query.empty()) {
    http::writeError(res, http::bhttp::status::internal_server_error, "query param is null");
    return;
  }
  std::string_view addressSearch = query;
  if (addressSearch.size() >= 5 && addressSearch.starts_with("vexa_"))
    addressSearch.remove_prefix(5);
  bool all = query == "all" || query == "ALL";
  std::string body;
  std::lock_guard lock(mStreamMonitorsMutex);
  for (const auto& [station, m] : mStreamMonitors) {
    const StreamInfo& s = m.stream;
    if (!all && s.Name.find(query) == std::string::npos && s.SID.find(query) == std::string::npos &&
        s.StationURL.find(addressSearch) == std::string::npos)
      continue;
    body += std::string(66, '@') + "\n";
    body += "服务器当前时间: " + tool::Cur() + "\n";
    body += "节目: " + s.Name + "\n";
    body += "源站: " + s.Host + "\n";
    body += "源地址: " + s.Source + "\n";
    body += "推流地址: " + s.StationURL + "\n";
    body += "推流ID: " + s.SID + "\n";
    body += "推流时长: " + tool::HHMMSSS(platform::clock::unixNow() - m.startMonitorTime) + "\n";
    body += "报警总数: " + std::to_string(m.errCount) + "\n";
    if (m.errInfos.empty()) {
      body += "\n未发现异常\n";
    } else {
      body += "\n发现异常:\n";
      sortErrInfo newestFirst = m.errInfos;
      sortErrInfoNewestFirst(newestFirst);
      for (const auto& e : newestFirst) body += e.ErrorTime + " " + e.ErrorCode + "\n";
    }
    body += "\n\n\n\n";
  }
  res.set(http::bhttp::field::content_type, "text/plain;charset=UTF-8");
  res.body() = std::move(body);
}

std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes() {
  return {{"/nodePush", NodePushHandler}, {"/monitor", MonitorHandler}, {"/stream", StreamHandler}};
}

std::vector<monitorFigures> MonitorFigures() {
  std::int64_t now = platform::clock::unixNow();
  std::vector<monitorFigures> out;
  std::lock_guard lock(mStreamMonitorsMutex);
  out.reserve(mStreamMonitors.size());
  for (const auto& [station, m] : mStreamMonitors)
    out.push_back({m.stream.ID, m.stream.Name, m.stream.SID, m.stream.StationURL, m.status,
                   now - m.startMonitorTime, m.errCount, m.lastFps, m.lastSpeed});
  return out;
}

// ---- test hooks ----

void resetMonitorsForTest() {
  std::lock_guard lock(mStreamMonitorsMutex);
  mStreamMonitors.clear();
}

void addMonitorForTest(const streamMonitor& m) {
  std::lock_guard lock(mStreamMonitorsMutex);
  mStreamMonitors[m.stream.StationURL] = m;
}

std::optional<streamMonitor> monitorForTest(const std::string& stationURL) {
  std::lock_guard lock(mStreamMonitorsMutex);
  auto it = mStreamMonitors.find(stationURL);
  if (it == mStreamMonitors.end()) return std::nullopt;
  return it->second;
}

void setTailDeadlineForTest(std::chrono::milliseconds deadline) {
  gTailDeadlineMs = deadline.count();
}

}  // namespace tavro::sync
