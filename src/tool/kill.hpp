#pragma once
// Killing pushes: by process id (the reconciliation pass) and by station
// address with one scan of /proc (the check pass), both by kill(2).

#include "platform/process.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::tool {

/// Sends signal 9 to the process `pid` (a decimal text). "" on success
/// (after the success line), else "failed to kill process <pid>: <reason>,
/// output: ".
std::string KillProcess(const std::string& pid);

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

/// How long the agent waits for an outside program before it kills it.
inline constexpr std::chrono::seconds kProgramTimeout{10};

/// Runs an outside program with the time-out above; one error line when it
/// had to be killed. `who` names the caller in that line.
platform::process::Result runBounded(std::string_view who, const std::vector<std::string>& argv,
                                     platform::process::Options options);

}  // namespace tavro::tool
