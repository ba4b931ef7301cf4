#pragma once
// Every kill of a push goes through here, by kill(2): the stale pushes of
// the reconciliation by process id, and by station address the pushes of
// faulted streams (all of one check pass with one scan of /proc) and of
// streams whose log is lost (all of one registry pass with one scan).

#include "sync/ffmpeg.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavro::sync {

/// How long a listed stream's log may be missing before its push is killed.
inline constexpr std::int64_t kLostLogSeconds = 30;

/// Why a push is killed by its station address.
struct killRequest {
  std::string station;
  std::string name;     ///< the stream's name, for a fault
  int rule = 0;         ///< the first failing rule, for a fault
  std::string lostLog;  ///< the missing log, for a push writing a lost one
};

/// Kills the pushes of `requests` with one scan of /proc, then writes each
/// one's line and counts it.
void carryOutKills(const std::vector<killRequest>& requests);

/// Kills the pushes of many station addresses with one look at the process
/// table: every process whose command line (as /proc shows it, arguments
/// joined by blanks) holds an address immediately followed by "?". One
/// result per address, in order: "" when its push was signalled, else "key
/// is empty", "no process found containing: <address>" or "pkill error for
/// <address>".
std::vector<std::string> KillPushesByStation(const std::vector<std::string>& stations);

/// Test hook: replaces the process-table scan of KillPushesByStation; an
/// empty function restores it.
void setPushKillerForTest(
    std::function<std::vector<std::string>(const std::vector<std::string>&)> killer);

/// Kills one push that no listed stream accounts for; "" or the error.
std::string killStalePush(const pushInfo& push);

/// The bytes of a /proc/<pid>/cmdline as pkill -f reads them: arguments
/// joined by blanks, the final NULs dropped.
std::string commandLineText(std::string raw);

/// The station addresses a kill looks for (blanks around them dropped, empty
/// ones left out), and the test of one command line against them.
class stationMatch {
 public:
  explicit stationMatch(const std::vector<std::string>& stations);
  /// The address that `cmd` holds immediately followed by "?", if any.
  std::optional<std::string_view> in(std::string_view cmd) const;

 private:
  std::unordered_set<std::string_view> wanted_;
  std::unordered_set<std::size_t> lengths_;
};

}  // namespace tavro::sync
