#pragma once
// Per-stream monitors that follow the push logs and judge the pushes, and
// the endpoints that show what they know.

#include "platform/http_server.hpp"
#include "platform/record.hpp"
#include "sync/sync.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::sync {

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

/// One pass of the monitor registry: a monitor for every pushed stream.
void syncLogScanRoutine();

/// One pass of the health checks over the monitored streams.
void checkStream();

/// The state of every pushed stream with a station address, in list order:
/// its monitor's status, or 3 when it has none.
std::vector<StreamStatus> GetStreamStatus();

/// The agent's endpoints in registration order, before the cross-origin wrapper.
std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes();

}  // namespace tavro::sync
