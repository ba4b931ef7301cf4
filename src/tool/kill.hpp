#pragma once
// Killing pushes: by process id (the reconciliation pass) and by a text of
// the command line (the health checks, with a station address).

#include <string>
#include <string_view>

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

/// `text` with every character that has a meaning in an extended regular
/// expression escaped by a backslash, so the pattern matches `text` only.
std::string escapeERE(std::string_view text);

}  // namespace tavro::tool
