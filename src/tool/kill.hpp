#pragma once
// Killing a process by its id with kill(2), and running outside programs
// with a time-out.

#include "platform/process.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavro::tool {

/// Sends signal 9 to the process `pid` (a decimal text). "" on success
/// (after the success line), else "failed to kill process <pid>: <reason>,
/// output: ".
std::string KillProcess(const std::string& pid);

/// How long the agent waits for an outside program before it kills it.
inline constexpr std::chrono::seconds kProgramTimeout{10};

/// Runs an outside program with the time-out above; one error line when it
/// had to be killed. `who` names the caller in that line.
platform::process::Result runBounded(std::string_view who, const std::vector<std::string>& argv,
                                     platform::process::Options options);

}  // namespace tavro::tool
