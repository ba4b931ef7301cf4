// Push-log expiry: every push log untouched for a day goes.

#include "sync/logs/logs.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavro::tool {

namespace {

using platform::files::errnoText;

bool hasLogExtension(const std::string& path) {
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

}  // namespace tavro::tool
