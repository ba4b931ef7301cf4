#include "sync/log.hpp"

#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/stop.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace tavro::sync {

using platform::files::errnoText;
using platform::logsafe::safe;
using tool::EE;
using tool::II;

namespace {

double inMB(std::int64_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

// The last element of a matched path (which never ends in "/").
std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// One element of a bracket class: a character, or an escaped one; the
// position after it, or npos when the pattern ends or the element is bad.
std::size_t classElement(std::string_view p, std::size_t i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::string_view::npos;
  if (p[i] == '\\' && ++i >= p.size()) return std::string_view::npos;
  return ++i >= p.size() ? std::string_view::npos : i;
}

// Whether a glob pattern is well formed: every "[" class closed and not
// empty, ranges complete, no "\" at the end. glob(3) would take a malformed
// pattern literally; it is refused instead, so a bad directory text shows.
bool wellFormed(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
      continue;
    }
    if (p[i] != '[') {
      ++i;
      continue;
    }
    ++i;
    if (i < p.size() && p[i] == '^') ++i;
    for (int ranges = 0;; ++ranges) {
      if (i < p.size() && p[i] == ']' && ranges > 0) {
        ++i;
        break;
      }
      i = classElement(p, i);
      if (i == std::string_view::npos) return false;
      if (p[i] == '-') {
        i = classElement(p, i + 1);
        if (i == std::string_view::npos) return false;
      }
    }
  }
  return true;
}

// The paths matching `pattern`, in ascending order; a name with a leading dot
// matches "*" too. An unreadable directory yields no paths.
std::string globSorted(const std::string& pattern, std::vector<std::string>& out) {
  out.clear();
  if (!wellFormed(pattern)) return "syntax error in pattern";
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &g);
  std::unique_ptr<glob_t, decltype(&::globfree)> guard(&g, ::globfree);
  if (rc == GLOB_NOSPACE) return "out of memory";
  if (rc != 0) return "";
  for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  std::sort(out.begin(), out.end());
  return "";
}

std::string commandFailed(const std::string& err) {
  return "执行命令失败: " + err + ", 输出: ";
}

}  // namespace

std::string trimLogFileShell(const std::string& path, std::int64_t size, std::int64_t targetSize) {
  std::int64_t skip = size - targetSize;
  if (targetSize < 0 || skip < 0)
    return commandFailed(fmt::format("size {} below target {}", size, targetSize));
  // Only a push log of our own is cut: a link (to a file anywhere on the
  // machine) or a second name of a file elsewhere is refused.
  auto opened = platform::files::openOwnRegular(AT_FDCWD, path, O_RDWR, path);
  if (!opened.error.empty()) return commandFailed(opened.error);
  int fd = opened.fd.get();
  // Copies forward in large blocks: a block is read whole before it is
  // written, and every write lands before the next read's offset, so the
  // overlap of source and destination never reads a byte already moved.
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  std::int64_t done = 0;
  std::string err;
  while (done < targetSize && err.empty()) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, targetSize - done));
    ssize_t got = ::pread(fd, buf.get(), want, skip + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = "read " + path + ": " + errnoText(errno);
      break;
    }
    if (got == 0) break;  // the file shrank meanwhile; the cut below sets its length
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::pwrite(fd, buf.get() + put, static_cast<std::size_t>(got - put), done + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = "write " + path + ": " + errnoText(n < 0 ? errno : ENOSPC);
        break;
      }
      put += n;
    }
    done += got;
  }
  if (err.empty() && ::ftruncate(fd, targetSize) != 0)
    err = "truncate " + path + ": " + errnoText(errno);
  return err.empty() ? "" : commandFailed(err);
}

std::string CleanupLogFiles(const std::string& dir, std::int64_t maxSize, std::int64_t targetSize) {
  if (dir.empty()) return "日志目录不能为空";
  if (maxSize <= 0) return "最大大小必须大于0";
  if (targetSize <= 0) return "目标大小必须大于0";
  if (targetSize >= maxSize)
    return fmt::format("目标大小({})必须小于最大大小({})", targetSize, maxSize);

  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0 && errno == ENOENT) {
    II("CleanupLogFiles() 日志目录不存在: {}", safe(dir));
    return "";
  }
  II("CleanupLogFiles() 开始清理日志，目录: {}", safe(dir));
  II("限制: 超过 {:.2f}MB 的文件将缩减到 {:.2f}MB", inMB(maxSize), inMB(targetSize));

  std::vector<std::string> files;
  if (auto err = globSorted(tool::joinPath(dir, "*.log"), files); !err.empty())
    return "获取日志文件列表失败: " + err;
  if (files.empty()) {
    II("CleanupLogFiles() 没有找到日志文件");
    return "";
  }

  int processed = 0, trimmed = 0, skipped = 0, failed = 0;
  for (const auto& path : files) {
    ++processed;
    std::string name = baseName(path);
    struct stat st {};
    // The entry itself: a link is no push log of ours and is never followed.
    if (::lstat(path.c_str(), &st) != 0) {
      EE("CleanupLogFiles() 无法获取文件信息: {}, lstat {}: {}", safe(name), safe(path),
         errnoText(errno));
      ++failed;
      continue;
    }
    // A second name of a file elsewhere is no push log of ours either.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      II("CleanupLogFiles() 跳过非普通文件: {}", safe(name));
      ++skipped;
      continue;
    }
    if (st.st_size <= maxSize) {
      II("CleanupLogFiles() 跳过: {} ({:.2f}MB) 小于限制", safe(name), inMB(st.st_size));
      ++skipped;
      continue;
    }
    // A stop waits for a trim under way, and none starts once it began:
    // a cut half done would leave the log with a hole of copied bytes.
    tool::UncutWork ticket;
    if (!ticket) return "";
    II("CleanupLogFiles() 处理: {} ({:.2f}MB)", safe(name), inMB(st.st_size));
    if (auto err = trimLogFileShell(path, st.st_size, targetSize); !err.empty()) {
      EE("CleanupLogFiles() 裁剪失败: {}, {}", safe(name), safe(err));
      ++failed;
      continue;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      EE("CleanupLogFiles() 无法验证新大小: {}", safe(name));
      ++failed;
      continue;
    }
    II("CleanupLogFiles() 完成: {} -> {:.2f}MB", safe(name), inMB(st.st_size));
    ++trimmed;
  }
  II("CleanupLogFiles() 清理完成: 处理了 {} 个文件，裁剪了 {} 个，跳过了 {} 个，失败了 {} 个",
     processed, trimmed, skipped, failed);
  if (failed > 0) return fmt::format("有 {} 个文件处理失败", failed);
  return "";
}

}  // namespace tavro::sync
