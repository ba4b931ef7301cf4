#pragma once
// Killing pushes: by process id (the reconciliation pass) and by a text of
// the command line (the health checks, with a station address).

#include "platform/process.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::tool {

/// Sends signal 9 to `pid` with kill(1). "" on success (after the success
/// line), else "failed to kill process <pid>: <reason>, output: <output>".
std::string KillProcess(const std::string& pid);

/// Sends signal 9 to every process whose full command line contains `key`
/// (trimmed) as plain text. "" when at least one was signalled, else
/// "key is empty", "no process found containing: <key>" or
/// "pkill error for <key>".
std::string KillProcessByKey(const std::string& key);

/// Kills the push of one station address: every process whose command line
/// holds the (trimmed) address immediately followed by "?". Same results as
/// KillProcessByKey, naming the address.
std::string KillPushByStation(const std::string& station);

/// Kills the pushes of many station addresses with one look at the process
/// table: every process whose command line (as /proc shows it, arguments
/// joined by blanks) holds an address immediately followed by "?". One
/// result per address, in order, as KillPushByStation gives it.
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

/// `text` with every character that has a meaning in an extended regular
/// expression escaped by a backslash, so the pattern matches `text` only.
std::string escapeERE(std::string_view text);

}  // namespace tavro::tool
