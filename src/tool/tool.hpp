#pragma once
// Process-wide helpers of the agent.

#include <cstdint>
#include <string>
#include <utility>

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

/// POSTs `content` as application/json to `url`, the whole exchange limited
/// to `timeoutMs`. Returns true and the reply body whatever the status code,
/// or false and "" after logging why (request not built, no reply, body
/// unreadable).
std::pair<bool, std::string> Post(const std::string& url, const std::string& content,
                                  std::int64_t timeoutMs);

/// `name` joined to `dir` with one "/" between them, however many `dir` ends with.
std::string joinPath(const std::string& dir, const std::string& name);

/// Quotes a text for the shell: 'text' with each ' written as '\''.
std::string shellQuote(const std::string& s);

}  // namespace tavro::tool
