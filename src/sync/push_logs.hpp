#pragma once
// The log each push was started with, by station address. A push keeps
// writing the log it was started with when its stream is renamed, so the
// follower must keep reading that one.

#include "sync/sync.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::sync {

/// Records the log a push was just started with: a monitor that follows
/// another log for the same station ends, and the next registry pass
/// follows this one.
void notePushLog(const std::string& station, const std::string& path);

/// The log a stream's push writes: the one it was started with, or, for a
/// push taken over from an earlier run, the one its record names.
std::string followedLogPath(const StreamInfo& s);

/// The push log of every listed stream to be pushed (by index of `streams`,
/// "" for the others): the one its push was started with, else the one its
/// record names. Forgets the logs of stations no longer listed.
std::vector<std::string> pushLogPaths(const std::vector<StreamInfo>& streams);

/// Changes whenever a push log is recorded or forgotten.
std::uint64_t pushLogsVersion();
/// The logs recorded for the pushes started, by station.
std::unordered_map<std::string, std::string> pushLogsCopy();

void resetPushLogsForTest();

}  // namespace tavro::sync
