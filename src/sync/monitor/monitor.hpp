#pragma once
// What the rest of the agent sees of the monitors: the registry and check
// passes the tasks run, the stream states the status report and the metrics
// read, and the endpoints.

#include "platform/http_server.hpp"
#include "platform/record.hpp"
#include "sync/sync.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tavro::sync {

/// Makes the thread of the follower loop, which reads every followed push
/// log; false when no thread could be had. Called once at start, before the
/// first registry pass; later calls only say whether it runs.
bool startFollowing();

/// One pass of the monitor registry: a monitor for every pushed stream.
void syncLogScanRoutine();

/// One check pass over the monitor table: judged under the table lock,
/// lines, alerts and kills carried out after it is released.
void checkStream();

// ---- endpoints and stream states ----

/// One stream's state in the status report.
struct StreamStatus {
  std::int64_t LiveStreamID = 0;
  std::string LiveStreamName;
  std::int64_t Status = 0;

  static constexpr std::string_view typeName = "StreamStatus";
  static constexpr auto fields() {
    using platform::field;
    return std::make_tuple(field("liveStreamID", "LiveStreamID", &StreamStatus::LiveStreamID),
                           field("liveStreamName", "LiveStreamName", &StreamStatus::LiveStreamName),
                           field("status", "Status", &StreamStatus::Status));
  }
};

/// The state of every pushed stream with a station address, in list order:
/// its monitor's status, or 3 when it has none.
std::vector<StreamStatus> GetStreamStatus();

/// One monitor as the metrics show it.
struct monitorFigures {
  std::int64_t ID = 0;
  std::string Name;
  std::string SID;
  std::string StationURL;
  std::int64_t status = 0;
  std::int64_t pushDuration = 0;  ///< seconds since startMonitorTime
  std::int64_t errCount = 0;
  std::int64_t recoveries = 0;
  std::optional<double> fps;
  std::optional<double> speed;
};

/// Every monitor's figures, copied under the table lock and nothing more.
std::vector<monitorFigures> MonitorFigures();

void NodePushHandler(const platform::http::Request& req, platform::http::Response& res);
void MonitorHandler(const platform::http::Request& req, platform::http::Response& res);
void StreamHandler(const platform::http::Request& req, platform::http::Response& res);

/// The agent's endpoints in registration order, before the cross-origin wrapper.
std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes();

// ---- test hooks ----

/// Empties the monitor table and lets the follower loop drop every log.
void resetMonitorsForTest();
void dropFollowersForTest();
/// How long a followed log may stay silent before the follower looks at
/// whether it is missing or its stream dropped (10 s by default).
void setTailDeadlineForTest(std::chrono::milliseconds deadline);

}  // namespace tavro::sync
