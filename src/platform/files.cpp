/*
 * Opens, reads and walks files, reporting failures as texts such as "open <path>: <reason>" rather
 * than by exceptions of its own. Fd owns a descriptor and closes it once; the open helpers return
 * one together with its status. walkTree visits the root and hands it to walkDir, which recurses
 * depth first, a directory before its entries, working relative to the open parent. A visit that
 * returns false ends the whole walk.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::files {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, so the text reads on after a colon: "no such file or
  // directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // `other` is emptied before it is taken over, so just one object closes the descriptor.
  if (this != &other) reset(other.release());
  return *this;
}

Fd::~Fd() {
  reset();
}

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  // A negative value means nothing is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Opened openNoFollow(int dirFd, const std::string& name, int flags, std::string_view path) {
  Opened o;
  // The reason arrives by value, so the close in reset() cannot change it through errno.
  auto fail = [&](int err) {
    o.fd.reset();
    o.error = "open " + std::string(path) + ": " + errnoText(err);
    return std::move(o);
  };
  // O_NOFOLLOW refuses a symbolic link in the last path component only. O_NONBLOCK keeps the open
  // of a FIFO from waiting for its other end.
  o.fd.reset(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!o.fd) return fail(errno);
  if (::fstat(o.fd.get(), &o.st) != 0) return fail(errno);
  return o;
}

Opened openOwnRegular(int dirFd, const std::string& name, int flags, std::string_view path) {
  // A directory cannot be opened for writing; its status tells it apart.
  Opened o = openNoFollow(dirFd, name, flags, path);
  // A link count above 1 means the file has another name somewhere, so it is refused like a
  // non-regular one. An error from the open is passed on unchanged.
  if (!o.error.empty() || (S_ISREG(o.st.st_mode) && o.st.st_nlink <= 1)) return o;
  o.fd.reset();
  o.error = "open " + std::string(path) + ": not a regular file";
  return o;
}

namespace {

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Walks the open directory `fd` (owned here) known as `path`; false once a
// visit ended the walk.
bool walkDir(Fd fd, const std::string& path, const WalkVisit& visit, const struct stat& st) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) {
    std::string err = "open " + path + ": " + errnoText(errno);
    return visit({path, AT_FDCWD, path, &st, err});
  }
  // The DIR now owns the descriptor and closedir will close it; keeping it in `fd` would close it
  // twice. When fdopendir fails, `fd` still closes it.
  fd.release();
  struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> guard(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) {
    std::string err = "readdirent " + path + ": " + errnoText(errno);
    // Names read so far are dropped: a directory that cannot be listed completely has none of its
    // entries visited.
    return visit({path, AT_FDCWD, path, &st, err});
  }
  // Sorting makes the order repeatable. Since all names are collected first, a visit that removes
  // entries does not disturb the listing.
  std::sort(names.begin(), names.end());
  int dfd = ::dirfd(d);
  for (const auto& name : names) {
    std::string child = joined(path, name);
    struct stat cst {};
    // An entry may have vanished since the listing; it is reported with a null status, and the
    // walk goes on if the visit allows.
    if (::fstatat(dfd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      std::string err = "lstat " + child + ": " + errnoText(errno);
      if (!visit({child, dfd, name, nullptr, err})) return false;
      continue;
    }
    if (!visit({child, dfd, name, &cst, {}})) return false;
    if (!S_ISDIR(cst.st_mode)) continue;
    // If the directory was replaced by a symbolic link after its status was taken, this open fails
    // instead of leaving the tree.
    Fd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      std::string err = "open " + child + ": " + errnoText(errno);
      if (!visit({child, dfd, name, &cst, err})) return false;
      continue;
    }
    // This level's DIR stays open during the descent, so a walk holds one descriptor per level of
    // depth.
    if (!walkDir(std::move(sub), child, visit, cst)) return false;
  }
  return true;
}

}  // namespace

void walkTree(const std::string& root, const WalkVisit& visit) {
  struct stat st {};
  // lstat does not follow a link, so a root that is a symbolic link is visited but not entered.
  if (::lstat(root.c_str(), &st) != 0) {
    std::string err = "lstat " + root + ": " + errnoText(errno);
    visit({root, AT_FDCWD, root, nullptr, err});
    return;
  }
  if (!visit({root, AT_FDCWD, root, &st, {}}) || !S_ISDIR(st.st_mode)) return;
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    std::string err = "open " + root + ": " + errnoText(errno);
    visit({root, AT_FDCWD, root, &st, err});
    return;
  }
  walkDir(std::move(fd), root, visit, st);
}

ReadError readRegularFile(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  int fd = owned.get();
  if (fd < 0) return {"open " + path + ": " + errnoText(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string err = "open " + path + ": " +
                      (S_ISDIR(st.st_mode) ? errnoText(EISDIR) : std::string("not a regular file"));
    return {err};
  }
  auto tooLarge = [&] {
    out.clear();
    return ReadError{"read " + path + ": file is larger than " + std::to_string(limit) + " bytes",
                     true};
  };
  // Refuses a file already known to be too big before reading any of it.
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLarge();
  // The size is a hint only: the file may grow while it is read.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + path + ": " + errnoText(errno);
      out.clear();
      return {err};
    }
    if (n == 0) break;
    // `out` never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 are too many.
    if (static_cast<std::size_t>(n) > limit - out.size()) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

std::string readFile(const std::string& path, std::string& out) {
  // With the largest possible limit, size is in effect unchecked; the other refusals still apply.
  return readRegularFile(path, std::numeric_limits<std::size_t>::max(), out).error;
}

}  // namespace platform::files
