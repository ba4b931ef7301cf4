#include "sync/logs/logs.hpp"

#include "platform/files.hpp"
#include "platform/logsafe.hpp"
#include "tool/logger.hpp"
#include "tool/stop.hpp"
#include "tool/tool.hpp"

#include <fcntl.h>
#include <glob.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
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

namespace {

// The head cuts made by the trim, by file: what a follower needs to tell
// the trim from any other shrink and to keep its place across it.
struct cutKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const cutKey&) const = default;
};
struct cutKeyHash {
  std::size_t operator()(const cutKey& k) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^
                                      static_cast<std::uint64_t>(k.dev));
  }
};
std::mutex& gCutsMutex = *new std::mutex;
std::unordered_map<cutKey, HeadCuts, cutKeyHash>& gCuts =
    *new std::unordered_map<cutKey, HeadCuts, cutKeyHash>;
std::atomic<std::uint64_t> gCutEpoch{0};

void beginCut(const struct stat& st) {
  std::lock_guard lock(gCutsMutex);
  ++gCuts[{st.st_dev, st.st_ino}].seq;
  ++gCutEpoch;
}

void endCut(const struct stat& st, std::int64_t removed) {
  std::lock_guard lock(gCutsMutex);
  HeadCuts& c = gCuts[{st.st_dev, st.st_ino}];
  c.removed += removed;
  ++c.seq;
  ++gCutEpoch;
}

std::string readBytes(int fd, std::int64_t from, std::size_t len, std::string& out) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, from + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return "";
}

std::string writeBytes(int fd, const char* data, std::size_t len, std::int64_t at) {
  for (std::size_t put = 0; put < len;) {
    ssize_t n = ::pwrite(fd, data + put, len - put, at + static_cast<std::int64_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoText(n < 0 ? errno : ENOSPC);
    put += static_cast<std::size_t>(n);
  }
  return "";
}

// Removes the head in place: the kernel drops whole blocks under the file's
// own lock, so a writer appending meanwhile loses nothing. The torn line at
// the new start is blanked, so the file holds whole lines only. Returns the
// bytes removed, 0 when the file system cannot do it.
std::int64_t collapseHead(int fd, const struct stat& st, std::int64_t skip, std::string& err) {
  std::int64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  // Rounded up, so what remains is at most the target; the range must end
  // before the end of the file.
  std::int64_t cut = (skip + block - 1) / block * block;
  if (cut >= st.st_size) cut = skip / block * block;
  if (cut <= 0) return 0;
  // Whether the new start begins a line, seen before the bytes before it go.
  std::string before;
  if (!readBytes(fd, cut - 1, 1, before).empty() || before.size() != 1) return 0;
  if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, cut) != 0) return 0;
  if (before[0] == '\n') return cut;
  std::string head;
  constexpr std::size_t kLook = 64 * 1024;
  if (auto e = readBytes(fd, 0, kLook, head); !e.empty()) {
    err = "read: " + e;
    return cut;
  }
  std::size_t nl = head.find('\n');
  if (nl == std::string::npos || nl == 0) return cut;
  std::string blanks(nl, ' ');
  if (auto e = writeBytes(fd, blanks.data(), blanks.size(), 0); !e.empty()) err = "write: " + e;
  return cut;
}

// Copies everything from `skip` on to the start, again and again until the
// file stops growing, then cuts it there: for file systems that cannot drop
// blocks. A line appended between the last read and the cut (microseconds)
// is the only one that can be lost.
std::string copyHead(int fd, const std::string& path, std::int64_t skip, std::int64_t& kept) {
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  std::int64_t done = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buf.get(), kBlock, skip + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "read " + path + ": " + errnoText(errno);
    if (got == 0) break;
    // A block is read whole before it is written, and every write lands
    // before the next read's offset: the overlap never reads a moved byte.
    if (auto e = writeBytes(fd, buf.get(), static_cast<std::size_t>(got), done); !e.empty())
      return "write " + path + ": " + e;
    done += got;
  }
  if (::ftruncate(fd, done) != 0) return "truncate " + path + ": " + errnoText(errno);
  kept = done;
  return "";
}

}  // namespace

HeadCuts headCutsOf(dev_t dev, ino_t ino) {
  std::lock_guard lock(gCutsMutex);
  auto it = gCuts.find({dev, ino});
  return it == gCuts.end() ? HeadCuts{} : it->second;
}

std::uint64_t headCutEpoch() {
  return gCutEpoch.load();
}

std::string trimLogFileShell(const std::string& path, std::int64_t size, std::int64_t targetSize) {
  std::int64_t skip = size - targetSize;
  if (targetSize < 0 || skip < 0)
    return commandFailed(fmt::format("size {} below target {}", size, targetSize));
  // Only a push log of our own is cut: a link (to a file anywhere on the
  // machine) or a second name of a file elsewhere is refused.
  auto opened = platform::files::openOwnRegular(AT_FDCWD, path, O_RDWR, path);
  if (!opened.error.empty()) return commandFailed(opened.error);
  int fd = opened.fd.get();
  struct stat st = opened.st;
  // The push kept writing since `size` was read, or someone cut the file:
  // the last target bytes are those of the file as it is now.
  skip = st.st_size - targetSize;
  if (skip <= 0) return "";

  beginCut(st);
  std::string err;
  std::int64_t removed = collapseHead(fd, st, skip, err);
  if (removed == 0) {
    // Without block removal: the kept part starts at a line, so it holds
    // whole lines only.
    std::string look;
    if (readBytes(fd, skip - 1, 64 * 1024, look).empty() && !look.empty() && look[0] != '\n')
      if (auto nl = look.find('\n'); nl != std::string::npos && nl + 1 < look.size())
        skip += static_cast<std::int64_t>(nl);
    std::int64_t kept = 0;
    err = copyHead(fd, path, skip, kept);
    if (err.empty()) removed = skip;
  }
  endCut(st, removed);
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
