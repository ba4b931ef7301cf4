#include "sync/kills.hpp"

#include "platform/logsafe.hpp"
#include "tool/kill.hpp"
#include "tool/logger.hpp"
#include "tool/tally.hpp"

namespace tavro::sync {

using platform::logsafe::safe;
using tool::EE;
using tool::II;

void carryOutKills(const std::vector<killRequest>& requests) {
  if (requests.empty()) return;
  std::vector<std::string> stations;
  stations.reserve(requests.size());
  for (const auto& r : requests) stations.push_back(r.station);
  auto results = tool::KillPushesByStation(stations);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (!r.lostLog.empty()) {
      if (results[i].empty())
        II("syncLogScanRoutine() 推流日志文件已丢失{}秒, 停掉推流以便重新开启, log={}, "
           "StationURL={}",
           kLostLogSeconds, safe(r.lostLog), safe(r.station));
      continue;
    }
    if (!results[i].empty()) {
      EE("checkStream() kill error, streamName={}, StationURL={}, err={}", safe(r.name),
         safe(r.station), safe(results[i]));
    } else {
      II("checkStream() kill success, streamName={}, StationURL={}", safe(r.name), safe(r.station));
      tool::tally::notePushKilledByRule(r.rule);
    }
  }
}

std::string killStalePush(const pushInfo& push) {
  return tool::KillProcess(push.pid);
}

}  // namespace tavro::sync
