#include "tool/tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace tavro::tool {
namespace {

std::string& programPath() {
  static std::string& p = *new std::string;
  return p;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lexical clean of an absolute path: no ".", "..", or doubled "/".
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

void SetProgramPath(const std::string& argv0) {
  programPath() = argv0;
}

std::string exePathFrom(const std::string& argv0, const std::string& pathEnv,
                        const std::string& cwd) {
  if (argv0.empty()) return "";
  // Relative names are taken against the given working directory, so the
  // check for an executable file looks at the same file the result names.
  auto absolute = [&](std::string p) {
    if (p.front() == '/') return cleanAbsolute(p);
    if (cwd.empty()) return std::string();
    p.insert(0, 1, '/');
    p.insert(0, cwd);
    return cleanAbsolute(p);
  };
  std::string found;
  if (argv0.find('/') != std::string::npos) {
    found = absolute(argv0);
    if (found.empty() || !isExecutableFile(found)) return "";
  } else {
    std::size_t i = 0;
    while (i <= pathEnv.size()) {
      std::size_t j = pathEnv.find(':', i);
      if (j == std::string::npos) j = pathEnv.size();
      std::string candidate = pathEnv.substr(i, j - i);
      if (candidate.empty()) candidate = ".";
      candidate += '/';
      candidate += argv0;
      candidate = absolute(candidate);
      if (!candidate.empty() && isExecutableFile(candidate)) {
        found = candidate;
        break;
      }
      i = j + 1;
    }
    if (found.empty()) return "";
  }
  auto slash = found.rfind('/');
  if (slash == std::string::npos) slash = found.rfind('\\');
  if (slash == std::string::npos) return "";
  return found.substr(0, slash + 1);
}

std::string ExePath() {
  const char* pathEnv = std::getenv("PATH");
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  return exePathFrom(programPath(), pathEnv ? pathEnv : "", cwd);
}

// Log expiry arrives with the housekeeping work; the task already runs it.
void CleanExpiredLogFiles(const std::string&) {}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tavro::tool
