#pragma once
// seatcap's commands for an operator: --version, --help and
// --check-config [PATH]. None of them opens a port or writes a file.

#include <string_view>

namespace seatcap {

/// The version of the package seatcap ships in.
inline constexpr std::string_view kVersion = "0.0.5";

/// Runs the command that `argv` names and returns the exit status: 0, 1
/// for a configuration the service would refuse or change, 2 (with the
/// usage on standard error) for arguments it does not know.
int runCommand(int argc, char** argv);

}  // namespace seatcap
