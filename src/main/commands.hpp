#pragma once
// The agent's commands for an operator: --version, --help and
// --check-config [PATH]. None of them opens a port, makes a folder or
// writes a file.

namespace tavro {

/// Runs the command that `argv` names and returns the exit status: 0, 1
/// for a configuration the agent would refuse or change, 2 (with the usage
/// on standard error) for arguments it does not know.
int runCommand(int argc, char** argv);

}  // namespace tavro
