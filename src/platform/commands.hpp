#pragma once
// The operator's commands both daemons answer instead of running:
// --version, --help and --check-config [PATH]. Any other argument gets the
// usage on standard error and status 2.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace platform::commands {

struct Commands {
  std::string_view usage;  ///< "usage: name [...]\n"
  std::string_view version;
  std::function<std::string()> help;
  /// The file the daemon reads when no PATH is given.
  std::function<std::string()> defaultConfig;
  /// Checks the file: its lines (one per problem) and the exit status.
  std::function<int(const std::string& path, std::string& out)> checkConfig;
};

/// Answers the command `argv` names and returns the exit status.
int run(int argc, char** argv, const Commands& c);

}  // namespace platform::commands
