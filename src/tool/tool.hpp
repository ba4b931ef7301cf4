#pragma once
// Process-wide helpers of the agent.

#include <string>

namespace tavro::tool {

/// Records the program path (argv[0]); the entry calls it first of all.
void SetProgramPath(const std::string& argv0);

/// The absolute directory of the executable, ending with "/", found from the
/// program path as a shell would find the command (PATH for a bare name),
/// normalised, symbolic links kept. Empty when it cannot be determined.
std::string ExePath();

/// The same computation for a given program path, PATH and working directory.
std::string exePathFrom(const std::string& argv0, const std::string& pathEnv,
                        const std::string& cwd);

/// Deletes push logs in `dir` untouched for a day.
void CleanExpiredLogFiles(const std::string& dir);

/// Quotes a text for the shell: 'text' with each ' written as '\''.
std::string shellQuote(const std::string& s);

}  // namespace tavro::tool
