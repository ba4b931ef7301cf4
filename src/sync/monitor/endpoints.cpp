// The monitoring endpoints and the stream states of the status report: each
// copies what it shows out of the monitor table, then sorts and formats the
// copy with no lock held.

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "sync/ffmpeg.hpp"
#include "sync/monitor/monitor.hpp"
#include "sync/monitor/table.hpp"
#include "sync/push_logs.hpp"
#include "tool/logger.hpp"

#include <algorithm>

namespace tavro::sync {

namespace {

/// One element of the /monitor reply.
struct monitor {
  std::int64_t ID = 0;
  std::int64_t Status = 0;
  std::string SID;
  std::string Name;
  std::string Source;
  std::string StationURL;
  // Unset for a monitor with no recorded faults, so it never holds an empty list.
  std::optional<std::vector<ErrInfo>> ErrInfos;
  std::int64_t ErrCount = 0;
  // Seconds on the monotonic clock, worked out when the request is answered.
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

}  // namespace

// Builds the report in two steps: the listed streams that qualify give the rows, then one table
// lookup for all their stations fills in the states. A station listed twice gets two rows.
std::vector<StreamStatus> GetStreamStatus() {
  auto list = currentStreams();
  std::vector<StreamStatus> out;
  // Either level may be empty, the optional result or the list it points to; both give an empty
  // report.
  if (!list || !*list) return out;
  std::vector<std::string> stations;
  for (const auto& s : **list) {
    // Skipping here, before both push_back calls, keeps stations[i] and out[i] about the same
    // stream, which the index loop below relies on.
    if (!isPushed(s) || s.StationURL.empty()) continue;
    stations.push_back(s.StationURL);
    out.push_back({s.ID, s.Name, 3});
  }
  auto statuses = statusesOf(stations);
  // Needs one status per station, in the order asked.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Status = statuses[i];
  return out;
}

// Reads the stream list, not the monitor table, so a pushed stream shows up before it has a
// monitor. Duplicate and empty addresses are kept.
void NodePushHandler(const platform::http::Request&, platform::http::Response& res) {
  auto list = currentStreams();
  std::vector<std::string> urls;
  if (list && *list)
    for (const auto& s : **list)
      if (isPushed(s)) urls.push_back(s.StationURL);
  std::sort(urls.begin(), urls.end());
  // With no pushed stream the body is the JSON null, not an empty array.
  res.body() = urls.empty() ? "null" : platform::json::encode(urls);
}

void MonitorHandler(const platform::http::Request& req, platform::http::Response& res) {
  if (req.method() != platform::http::bhttp::verb::get) {
    platform::http::writeError(res, platform::http::bhttp::status::method_not_allowed,
                               "MonitorHandler() Method not allowed");
    return;
  }
  std::int64_t now = platform::clock::monoNow();
  // Created by the first monitor, so an empty table leaves it unset instead of holding an empty
  // list.
  std::optional<std::vector<monitor>> list;
  for (auto& m : monitorCopies()) {
    if (!list) list.emplace();
    // Filled by position: the order must follow the fields of monitor, since swapping two
    // neighbours of the same type would still compile. With now at 1000 and a start at 940, the
    // duration is 60.
    monitor v{m.stream.ID,   m.status,        m.stream.SID,
              m.stream.Name, m.stream.Source, m.stream.StationURL,
              std::nullopt,  m.errCount,      now - m.startMonitorTime};
    // Faults stay in recorded order here; StreamHandler sorts its own.
    if (!m.errInfos.empty()) v.ErrInfos = std::move(m.errInfos);
    list->push_back(std::move(v));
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
  // A missing parameter and an empty one end in the same error.
  std::string query = http::queryValue(req.target(), "query").value_or("");
  if (query.empty()) {
    http::writeError(res, http::bhttp::status::internal_server_error, "query param is null");
    return;
  }
  // A view into query, which must stay alive and unchanged while the search runs.
  std::string_view addressSearch = query;
  // Only the address search drops the prefix: "vexa_news" looks for "news" in addresses, but for
  // the whole "vexa_news" in names and SIDs.
  if (addressSearch.size() >= 5 && addressSearch.starts_with("vexa_"))
    addressSearch.remove_prefix(5);
  // Just these two spellings select everything; "All" is searched for as ordinary text.
  bool all = query == "all" || query == "ALL";
  std::string body;
  std::int64_t now = platform::clock::monoNow();
  // Taken once, so every block of the reply shows the same time; durations use the monotonic now
  // instead.
  std::string cur = tool::Cur();
  auto matches = [&](const StreamInfo& s) {
    return all || s.Name.find(query) != std::string::npos ||
           s.SID.find(query) != std::string::npos ||
           s.StationURL.find(addressSearch) != std::string::npos;
  };
  for (auto& m : monitorCopies(/*withFaults=*/true, matches)) {
    const StreamInfo& s = m.stream;
    body += std::string(66, '@') + "\n";
    body += "服务器当前时间: " + cur + "\n";
    body += "节目: " + s.Name + "\n";
    body += "源站: " + s.Host + "\n";
    body += "源地址: " + s.Source + "\n";
    body += "推流地址: " + s.StationURL + "\n";
    body += "推流ID: " + s.SID + "\n";
    body += "推流时长: " + tool::HHMMSSS(now - m.startMonitorTime) + "\n";
    body += "报警总数: " + std::to_string(m.errCount) + "\n";
    body += "恢复总数: " + std::to_string(m.recoveryCount) + "\n";
    if (m.errInfos.empty()) {
      body += "\n未发现异常\n";
    } else {
      body += "\n发现异常:\n";
      // Sorts the copy in place. The sort is stable, so faults at 100, 160 and 160 print as the
      // two from 160 in recorded order, then 100.
      sortErrInfoNewestFirst(m.errInfos);
      for (const auto& e : m.errInfos) body += e.ErrorTime + " " + e.ErrorCode + "\n";
    }
    body += "\n\n\n\n";
  }
  res.set(http::bhttp::field::content_type, "text/plain;charset=UTF-8");
  // When nothing matches, the reply is an empty text.
  res.body() = std::move(body);
}

std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes() {
  return {{"/nodePush", NodePushHandler}, {"/monitor", MonitorHandler}, {"/stream", StreamHandler}};
}

std::vector<monitorFigures> MonitorFigures() {
  std::int64_t now = platform::clock::monoNow();
  std::vector<monitorFigures> out;
  // The figures need only errCount, so the fault lists are not asked for.
  auto copies = monitorCopies(/*withFaults=*/false);
  out.reserve(copies.size());
  // The strings can be moved out because the copies are dropped on return.
  for (auto& m : copies)
    out.push_back({m.stream.ID, std::move(m.stream.Name), std::move(m.stream.SID),
                   std::move(m.stream.StationURL), m.status, now - m.startMonitorTime, m.errCount,
                   m.recoveryCount, m.lastFps, m.lastSpeed});
  return out;
}

}  // namespace tavro::sync
