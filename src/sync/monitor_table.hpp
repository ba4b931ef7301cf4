#pragma once
// The monitor table, shared by the registry, the followers, the check pass
// and the endpoints. Only the sources of the monitors include this.

#include "sync/monitor.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tavro::sync {

// Lives until exit: monitor tasks are never joined.
extern std::mutex& mStreamMonitorsMutex;
extern std::map<std::string, streamMonitor>& mStreamMonitors;

/// The log recorded for the push last started for `station`, or "".
std::string recordedPushLog(const std::string& station);

/// Whether a listed stream to be pushed has this station address.
bool stillPushed(const std::string& stationURL);

}  // namespace tavro::sync
