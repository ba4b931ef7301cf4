/*
 * Works out the directory the program runs from, deletes old logs under a folder, posts JSON over
 * HTTP, and builds paths and shell words. SetProgramPath stores argv[0], and ExePath later hands
 * it to exePathFrom with PATH and the working directory, so an ExePath call made before it finds
 * an empty name and returns "". Log cleaning and posting write their failures to the log and do
 * not pass the reason back to the caller.
 */
#include "tool/tool.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tavro::tool {
namespace {

// Allocated once and not freed, so the string outlives static destruction. It has no lock: set it
// before other threads read it.
std::string& programPath() {
  static std::string& p = *new std::string;
  return p;
}

// stat follows symbolic links, so a link to a program passes. The regular-file check is needed
// because directories carry execute bits too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lexical clean of an absolute path: no ".", "..", or doubled "/".
std::string cleanAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound is <= so that the last part is handled like the others; after a trailing "/" that
  // part is empty and dropped. "/opt/x/../bin//t" leaves opt, bin, t and gives "/opt/bin/t".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // ".." at the root stays at the root, so "/../a" becomes "/a".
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
    // front() needs a non-empty name: argv0 was checked above, and a PATH candidate holds at least
    // "./".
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
    // An empty PATH still makes one pass, with an empty entry that stands for the working
    // directory. For "tavro" with PATH "/usr/bin::/opt" and cwd "/srv" the order is
    // /usr/bin/tavro, /srv/tavro, /opt/tavro, and the first executable file wins.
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
  // When getcwd fails, cwd is empty and only absolute names and PATH entries can still match.
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  return exePathFrom(programPath(), pathEnv ? pathEnv : "", cwd);
}

namespace {

using platform::files::errnoText;

bool hasLogExtension(const std::string& path) {
  // Searching for "/" as well keeps a dot in a folder name from counting: "a.log/b" stops at the
  // slash and is no log. "x.log.1" ends in ".1" and is kept.
  std::size_t dot = path.find_last_of("./");
  return dot != std::string::npos && path[dot] == '.' &&
         path.compare(dot, std::string::npos, ".log") == 0;
}

// Removes one expired log. Only a regular file goes, and its name is removed
// from the very folder the walk listed: links, FIFOs and the like are left.
void expireEntry(const platform::files::WalkEntry& e, std::int64_t cutoff) {
  const struct stat& st = *e.st;
  if (!S_ISREG(st.st_mode) || !hasLogExtension(e.path) || st.st_mtim.tv_sec >= cutoff) return;
  // Names of logs left by an earlier version may hold control bytes.
  std::string path = platform::logsafe::escape(e.path);
  if (::unlinkat(e.dirFd, e.name.c_str(), 0) != 0) {
    writeStdout("CleanExpiredLogFiles() 删除文件 " + path + " 失败: remove " + path + ": " +
                    errnoText(errno) + "\n",
                Severity::Error);
    return;
  }
  writeStdout("CleanExpiredLogFiles() 已删除过期文件: " + path +
              " (修改时间: " + timeText(st.st_mtim.tv_sec) + ")\n");
}

}  // namespace

std::string CleanExpiredLogFiles(const std::string& dir) {
  std::int64_t cutoff = platform::clock::unixNow() - 24 * 3600;
  platform::files::walkTree(dir, [&](const platform::files::WalkEntry& e) {
    // Must come before expireEntry, which dereferences e.st without a check.
    if (!e.error.empty()) {
      writeStdout("访问文件 " + platform::logsafe::escape(e.path) +
                      " 时出错: " + platform::logsafe::escape(e.error) + "\n",
                  Severity::Error);
      return true;
    }
    expireEntry(e, cutoff);
    return true;
  });
  return "";
}

std::pair<bool, std::string> Post(const std::string& url, const std::string& content,
                                  std::int64_t timeoutMs) {
  if (auto err = platform::http::checkUrl(url); !err.empty()) {
    EE("tool.Post() http.NewRequest error : {}", err);
    return {false, ""};
  }
  platform::http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(timeoutMs);
  auto resp = platform::http::post(url, "application/json", content, opts);
  if (!resp.error.empty()) {
    EE("tool.Post() client.Do error={}, post content={}", resp.error, content);
    return {false, ""};
  }
  // Headers that arrived with an unreadable body still count as a failure, so a caller never gets
  // part of a reply.
  if (!resp.bodyError.empty()) {
    EE("tool.Post() ioutil.ReadAll error : {}", resp.bodyError);
    return {false, ""};
  }
  return {true, std::move(resp.body)};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  std::size_t end = dir.find_last_not_of('/');
  // Only slashes, or nothing: "//" and "a" give "/a", while an empty dir leaves the name relative.
  if (end == std::string::npos) return dir.empty() ? name : "/" + name;
  return dir.substr(0, end + 1) + "/" + name;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so each quote closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tavro::tool
