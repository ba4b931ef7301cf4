#include "sync/monitor.hpp"

namespace tavro::sync {

// Monitoring arrives with the log-following work; until then both passes are
// empty so the task schedule is already in place.
void syncLogScanRoutine() {}
void checkStream() {}

std::vector<StreamStatus> GetStreamStatus() {
  std::vector<StreamStatus> out;
  auto list = currentStreams();
  if (!list || !*list) return out;
  for (const auto& s : **list)
    if (isPushed(s) && !s.StationURL.empty()) out.push_back({s.ID, s.Name, 3});
  return out;
}

std::vector<std::pair<std::string, platform::http::Handler>> monitorRoutes() {
  return {};
}

}  // namespace tavro::sync
